#!/usr/bin/env python3
"""A scripted XMPP server for one client connection, written from RFC 6120:
it offers what its mode says and records every byte the client sends (after
TLS, the plaintext), so a test can tell what the client gave away.

Modes:
  no-starttls  plain stream features with X-OAUTH2 and no STARTTLS
  no-oauth2    STARTTLS, then only the PLAIN mechanism
  tls          STARTTLS with --cert/--key, X-OAUTH2 taken, the resource bound,
               then the stream kept open (what the client sends is recorded)
  silent       the connection is taken and nothing is ever answered
  unread       as tls, then nothing more is read: requests the client does
               not handle, 100 KiB each, come until the client goes

It prints "listening" once it accepts connections.
"""
import argparse
import re
import socket
import ssl
import sys
import time

NS_STREAM = "http://etherx.jabber.org/streams"


def header(domain):
    return ("<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='%s' "
            "id='s1' from='%s' version='1.0'>" % (NS_STREAM, domain)).encode()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=5222)
    p.add_argument("--mode", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--record", required=True)
    p.add_argument("--domain", default="nuvari.test")
    a = p.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if a.mode == "unread":
        # Little room for what the client sends: its own queue fills soon.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    listener.bind(("127.0.0.1", a.port))
    listener.listen(1)
    print("listening", flush=True)
    conn, _ = listener.accept()
    record = open(a.record, "ab", buffering=0)
    sock = conn
    seen = b""

    def until(pattern, limit=64 * 1024):
        nonlocal seen
        while not re.search(pattern, seen):
            data = sock.recv(4096)
            if not data:
                return False
            record.write(data)
            seen += data
            if len(seen) > limit:
                return False
        seen = b""
        return True

    def drain():
        # Records what comes until the client goes.
        while True:
            data = sock.recv(4096)
            if not data:
                return
            record.write(data)

    def send(text):
        sock.sendall(text if isinstance(text, bytes) else text.encode())

    def offer(mechanism):
        send("<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
             "<mechanism>%s</mechanism></mechanisms></stream:features>" % mechanism)

    if a.mode == "silent":
        drain()
        return 0
    if not until(rb"<stream:stream[^>]*>"):
        return 1
    send(header(a.domain))
    if a.mode == "no-starttls":
        offer("X-OAUTH2")
        drain()
        return 0
    send("<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
         "</stream:features>")
    if not until(rb"<starttls[^>]*/>|</starttls>"):
        return 1
    send("<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(a.cert, a.key)
    try:
        sock = context.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        return 0  # the client refused the certificate
    if not until(rb"<stream:stream[^>]*>"):
        return 0
    send(header(a.domain))
    if a.mode == "no-oauth2":
        offer("PLAIN")
        drain()
        return 0
    offer("X-OAUTH2")
    if not until(rb"</auth>"):
        return 0
    send("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>")
    if not until(rb"<stream:stream[^>]*>"):
        return 0
    send(header(a.domain))
    send("<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>")
    if not until(rb"</iq>"):
        return 0
    send("<iq type='result' id='nv1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
         "<jid>tester@%s/nuvari</jid></bind></iq>" % a.domain)
    if a.mode == "unread":
        payload = "x" * (100 * 1024)
        for i in range(640):
            send("<iq type='get' id='q%d' from='intruder@%s/x' to='tester@%s/nuvari'>"
                 "<query xmlns='urn:example:unknown'>%s</query></iq>" % (i, a.domain, a.domain, payload))
        for _ in range(600):
            time.sleep(0.1)
        return 0
    drain()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (ConnectionError, ssl.SSLError, OSError):
        sys.exit(0)
