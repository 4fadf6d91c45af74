#!/usr/bin/env python3
"""A web server for the tests: HTTPS on 127.0.0.1 with the certificate it is
given, serving the files of one folder, plus a few misbehaving paths:

  /slow/<ms>/<path>     the file after a pause
  /redirect?to=<url>    302 to that address
  /status/<code>        that status with a small body
  /truncated/<path>     announces the file's length, sends half, closes
  /drip/<path>          the file in small pieces with pauses
  /stall/<n>/<path>     announces the file's length, sends n bytes, then
                        waits (up to a minute) for the client to go; with
                        ?after=<name>, only once the folder holds that file

Prints "port N" once listening and every request as "GET <path>".
"""
import http.server
import os
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, length=None, headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def file(self, path):
        full = os.path.join(self.server.root, path.lstrip("/"))
        if os.path.isfile(full):
            with open(full, "rb") as f:
                return f.read()
        return None

    def do_GET(self):
        print("GET " + self.path, flush=True)
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")
        if url.path == "/redirect":
            to = urllib.parse.parse_qs(url.query).get("to", [""])[0]
            return self.send_body(302, b"", headers=[("Location", to)])
        if len(parts) > 2 and parts[1] == "status":
            return self.send_body(int(parts[2]), b"error page body")
        if len(parts) > 3 and parts[1] in ("slow", "stall"):
            if parts[1] == "slow":
                time.sleep(int(parts[2]) / 1000.0)
            url_path = "/" + "/".join(parts[3:])
        elif len(parts) > 2 and parts[1] in ("truncated", "drip"):
            url_path = "/" + "/".join(parts[2:])
        else:
            url_path = url.path
        body = self.file(url_path)
        if body is None:
            return self.send_body(404, b"not found")
        if parts[1] == "truncated":
            self.send_body(200, body[: len(body) // 2], length=len(body))
            self.close_connection = True
            return
        if parts[1] == "stall":
            after = urllib.parse.parse_qs(url.query).get("after", [""])[0]
            for _ in range(600):
                if not after or os.path.exists(os.path.join(self.server.root, os.path.basename(after))):
                    break
                time.sleep(0.1)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: int(parts[2])])
            self.wfile.flush()
            self.connection.settimeout(60)
            try:
                self.rfile.read(1)
            except OSError:
                pass
            self.close_connection = True
            return
        if parts[1] == "drip":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            step = max(1, len(body) // 8)
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                time.sleep(0.05)
            return
        self.send_body(200, body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up early are what several tests do.
        pass


def serve(handler, cert, key, **state):
    """Serves handler over HTTPS on 127.0.0.1 until killed; state becomes
    attributes of the server for the handler to read."""
    server = Server(("127.0.0.1", 0), handler)
    for name, value in state.items():
        setattr(server, name, value)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


def main():
    cert, key, root = sys.argv[1:4]
    serve(Handler, cert, key, root=root)


if __name__ == "__main__":
    main()
