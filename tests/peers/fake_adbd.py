#!/usr/bin/env python3
"""A small stand-in for the device daemon of an Android device, for tests.

It listens on a TCP port of the loopback interface, which the real adb server
reaches with `adb connect 127.0.0.1:PORT`, and speaks the adb transport to it:
CNXN, then OPEN/OKAY/WRTE/CLSE streams. Each stream opened to "tcp:N" is
bridged to 127.0.0.1:(N + offset), where a simulated device listens. With
--unauthorized it answers the connection with AUTH tokens only, so the adb
server lists the device as "unauthorized".

Prints "listening PORT" once it accepts connections; runs until killed.
"""
import argparse
import os
import socket
import struct
import sys
import threading

A_CNXN = 0x4E584E43
A_OPEN = 0x4E45504F
A_OKAY = 0x59414B4F
A_CLSE = 0x45534C43
A_WRTE = 0x45545257
A_AUTH = 0x48545541
VERSION = 0x01000001
MAX_PAYLOAD = 256 * 1024
AUTH_TOKEN, AUTH_SIGNATURE, AUTH_RSAPUBLICKEY = 1, 2, 3
# The largest payload this daemon takes from the server; anything larger ends the transport.
MAX_INCOMING = 1024 * 1024


def pack(command, arg0, arg1, data=b""):
    return struct.pack("<6I", command, arg0, arg1, len(data), sum(data) & 0xFFFFFFFF,
                       command ^ 0xFFFFFFFF) + data


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


class Stream:
    def __init__(self, transport, local_id, remote_id, sock):
        self.transport = transport
        self.local_id = local_id      # ours
        self.remote_id = remote_id    # the server's
        self.sock = sock
        self.acked = threading.Event()
        self.acked.set()
        self.closed = False

    def pump(self):
        """Device to server: one WRTE at a time, each waiting for its OKAY."""
        try:
            while not self.closed:
                data = self.sock.recv(self.transport.max_payload)
                if not data:
                    break
                self.acked.wait()
                if self.closed:
                    break
                self.acked.clear()
                self.transport.send(A_WRTE, self.local_id, self.remote_id, data)
        except OSError:
            pass
        self.transport.close_stream(self, tell_server=True)


class Transport:
    def __init__(self, conn, args):
        self.conn = conn
        self.args = args
        self.lock = threading.Lock()
        self.streams = {}
        self.next_id = 1
        self.max_payload = 4096

    def send(self, command, arg0, arg1, data=b""):
        with self.lock:
            self.conn.sendall(pack(command, arg0, arg1, data))

    def close_stream(self, stream, tell_server):
        with self.lock:
            if stream.closed:
                return
            stream.closed = True
            self.streams.pop(stream.local_id, None)
        stream.acked.set()
        try:
            stream.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        stream.sock.close()
        if tell_server:
            try:
                self.send(A_CLSE, stream.local_id, stream.remote_id)
            except OSError:
                pass

    def open(self, remote_id, destination):
        text = destination.rstrip(b"\0").decode("latin-1")
        if not text.startswith("tcp:"):
            self.send(A_CLSE, 0, remote_id)
            return
        try:
            port = int(text[4:]) + self.args.offset
            if not 0 < port < 65536:
                raise ValueError(text)
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            sock.settimeout(None)
        except (OSError, ValueError):
            self.send(A_CLSE, 0, remote_id)
            return
        with self.lock:
            local_id = self.next_id
            self.next_id += 1
            stream = Stream(self, local_id, remote_id, sock)
            self.streams[local_id] = stream
        self.send(A_OKAY, local_id, remote_id)
        threading.Thread(target=stream.pump, daemon=True).start()

    def run(self):
        banner = b"device::ro.product.name=sim;ro.product.model=Sim_Tablet;ro.product.device=sim;features=shell_v2"
        while True:
            header = read_exact(self.conn, 24)
            if header is None:
                break
            command, arg0, arg1, length, _check, magic = struct.unpack("<6I", header)
            if magic != command ^ 0xFFFFFFFF or length > MAX_INCOMING:
                break
            data = read_exact(self.conn, length) if length else b""
            if data is None:
                break
            if command == A_CNXN:
                self.max_payload = max(1024, min(arg1, MAX_PAYLOAD))
                if self.args.unauthorized:
                    self.send(A_AUTH, AUTH_TOKEN, 0, os.urandom(20))
                else:
                    self.send(A_CNXN, VERSION, MAX_PAYLOAD, banner)
            elif command == A_AUTH:
                # No key is ever accepted: the server keeps the device unauthorized.
                if arg0 == AUTH_SIGNATURE:
                    self.send(A_AUTH, AUTH_TOKEN, 0, os.urandom(20))
            elif command == A_OPEN:
                threading.Thread(target=self.open, args=(arg0, data), daemon=True).start()
            elif command == A_OKAY:
                stream = self.streams.get(arg1)
                if stream:
                    stream.acked.set()
            elif command == A_WRTE:
                stream = self.streams.get(arg1)
                if stream is None:
                    self.send(A_CLSE, 0, arg0)
                    continue
                try:
                    stream.sock.sendall(data)
                except OSError:
                    self.close_stream(stream, tell_server=True)
                    continue
                self.send(A_OKAY, arg1, arg0)
            elif command == A_CLSE:
                stream = self.streams.get(arg1)
                if stream:
                    self.close_stream(stream, tell_server=False)
        for stream in list(self.streams.values()):
            self.close_stream(stream, tell_server=False)
        self.conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--offset", type=int, default=0,
                        help="added to the port of every tcp:N stream")
    parser.add_argument("--unauthorized", action="store_true")
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", args.port))
    server.listen(4)
    print("listening", server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=Transport(conn, args).run, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
