#!/usr/bin/env python3
"""A sender of the local AirPlay display's control protocol, for tests.

Written apart from the receiver, on Python's standard library (plistlib for
the binary property lists) and the cryptography package (OpenSSL-backed
Ed25519, X25519 and AES-CTR), so the receiver's replies and its pairing are
checked by a second implementation.

  airplay_sender.py info PORT [--mac MAC | --no-mac]   asks for /info and checks every value
  airplay_sender.py session PORT [--mac MAC]           info, pairing, setup, stream, teardown

Prints one line per step and exits 0 when every check passed, 1 otherwise.
"""
import argparse
import hashlib
import os
import plistlib
import socket
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

TIMEOUT = 10  # seconds per socket operation: a missing reply fails, never hangs
RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)
ANNOUNCED_PK = "363b2258f6e58225315109a20c248e0509717fa2c30d2418aaa8b47fa4cc50f5"


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


class Connection:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buffer = b""
        self.cseq = 0

    def request(self, line, body=None, content_type=None, headers=()):
        self.cseq += 1
        head = f"{line}\r\nCSeq: {self.cseq}\r\n"
        for h in headers:
            head += h + "\r\n"
        if body is not None:
            head += f"Content-Length: {len(body)}\r\n"
            if content_type:
                head += f"Content-Type: {content_type}\r\n"
        self.sock.sendall(head.encode() + b"\r\n" + (body or b""))
        return self.cseq

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise Failed("connection closed by the receiver")
        self.buffer += chunk

    def reply(self):
        """The next reply: (status line, headers, body)."""
        for _ in range(10000):
            if b"\r\n\r\n" in self.buffer:
                break
            self._fill()
        head, _, rest = self.buffer.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name] = value.strip()
        length = int(headers.get("Content-Length", "0"))
        for _ in range(10000):
            if len(rest) >= length:
                break
            self._fill()
            head, _, rest = self.buffer.partition(b"\r\n\r\n")
        self.buffer = rest[length:]
        return lines[0], headers, rest[:length]

    def expect(self, cseq, content_type=None):
        status, headers, body = self.reply()
        check(status == "RTSP/1.0 200 OK", f"status line {status!r}")
        check(headers.get("CSeq") == str(cseq), f"CSeq {headers.get('CSeq')!r}, wanted {cseq}")
        check(headers.get("Content-Type") == content_type, f"Content-Type {headers.get('Content-Type')!r}")
        return body

    def expect_no_reply_to_last(self):
        """The last request went unanswered: the next reply is for a probe sent now."""
        probe = self.request("GET_PARAMETER rtsp://127.0.0.1/x RTSP/1.0", b"volume\r\n", "text/parameters")
        self.expect(probe, "text/parameters")


def check_info(info, mac):
    expected = {
        "name": "NuvariDisplay", "features": 0x1E5A7FFFF7, "model": "AppleTV3,2",
        "pi": "2e388006-13ba-4041-9a67-25dd4a43d536", "pk": ANNOUNCED_PK, "vv": 2, "statusFlags": 68,
        "keepAliveLowPower": 1, "sourceVersion": "230.33", "keepAliveSendStatsAsBody": 1,
    }
    if mac:
        expected.update(deviceid=mac, macAddress=mac)
    for key, value in expected.items():
        check(info.get(key) == value and type(info.get(key)) is type(value), f"/info {key}: {info.get(key)!r}")
    if not mac:
        check("deviceid" not in info and "macAddress" not in info, "/info carries a MAC address")
    display = {"width": 1920, "widthPixels": 1920, "widthPhysical": 0, "height": 1080, "heightPixels": 1080,
               "heightPhysical": 0, "rotation": True, "refreshRate": 60, "features": 14, "overscanned": 0,
               "uuid": "e5f7a68d-7b0f-4305-984b-974f677a150b"}
    check(info.get("displays") == [display], f"/info displays: {info.get('displays')!r}")
    check(info["displays"][0]["rotation"] is True, "/info rotation is not a boolean")
    formats = [{"type": t, "audioInputFormats": 0x3FFFFFC, "audioOutputFormats": 0x3FFFFFC} for t in (100, 101)]
    check(info.get("audioFormats") == formats, f"/info audioFormats: {info.get('audioFormats')!r}")
    latencies = [{"type": t, "outputLatencyMicros": 0, "inputLatencyMicros": 0, "audioTypes": "default"}
                 for t in (100, 101)]
    check(info.get("audioLatencies") == latencies, f"/info audioLatencies: {info.get('audioLatencies')!r}")
    check(len(info) == len(expected) + 3, f"/info keys: {sorted(info)}")


def get_info(conn, mac):
    body = conn.expect(conn.request("GET /info RTSP/1.0"), "application/x-apple-binary-plist")
    check(body.startswith(b"bplist00"), "/info is not a binary property list")
    check_info(plistlib.loads(body, fmt=plistlib.FMT_BINARY), mac)
    print("info: ok")


def keystream_cipher(secret):
    key = hashlib.sha512(b"Pair-Verify-AES-Key" + secret).digest()[:16]
    iv = hashlib.sha512(b"Pair-Verify-AES-IV" + secret).digest()[:16]
    return Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()


def pair(conn):
    body = conn.expect(conn.request("POST /pair-setup RTSP/1.0", os.urandom(32), "application/octet-stream"),
                       "application/octet-stream")
    check(len(body) == 32, f"pair-setup reply of {len(body)} bytes")
    check(body.hex() != ANNOUNCED_PK, "pair-setup handed out the announced key")
    receiver_ed = ed25519.Ed25519PublicKey.from_public_bytes(body)

    own_ed = ed25519.Ed25519PrivateKey.generate()
    own_x = x25519.X25519PrivateKey.generate()
    own_x_pub = own_x.public_key().public_bytes(**RAW)
    step1 = b"\x01\x00\x00\x00" + own_x_pub + own_ed.public_key().public_bytes(**RAW)
    body = conn.expect(conn.request("POST /pair-verify RTSP/1.0", step1, "application/octet-stream"),
                       "application/octet-stream")
    check(len(body) == 96, f"pair-verify reply of {len(body)} bytes")
    receiver_x_pub = body[:32]
    secret = own_x.exchange(x25519.X25519PublicKey.from_public_bytes(receiver_x_pub))
    cipher = keystream_cipher(secret)
    signature = cipher.update(body[32:])  # keystream bytes 0 to 63
    receiver_ed.verify(signature, receiver_x_pub + own_x_pub)  # raises when invalid
    print("pair-verify step 1: ok")

    own_signature = cipher.update(own_ed.sign(own_x_pub + receiver_x_pub))  # keystream bytes 64 to 127
    bad = bytearray(own_signature)
    bad[5] ^= 0x01
    conn.request("POST /pair-verify RTSP/1.0", b"\x00\x00\x00\x00" + bytes(bad), "application/octet-stream")
    conn.expect_no_reply_to_last()
    print("pair-verify with a changed signature: no reply")
    # The failed verify used up the agreement: start over, as a sender does.
    return pair_again(conn, receiver_ed, own_ed)


def pair_again(conn, receiver_ed, own_ed):
    own_x = x25519.X25519PrivateKey.generate()
    own_x_pub = own_x.public_key().public_bytes(**RAW)
    step1 = b"\x01\x00\x00\x00" + own_x_pub + own_ed.public_key().public_bytes(**RAW)
    body = conn.expect(conn.request("POST /pair-verify RTSP/1.0", step1, "application/octet-stream"),
                       "application/octet-stream")
    receiver_x_pub = body[:32]
    cipher = keystream_cipher(own_x.exchange(x25519.X25519PublicKey.from_public_bytes(receiver_x_pub)))
    receiver_ed.verify(cipher.update(body[32:]), receiver_x_pub + own_x_pub)
    step2 = b"\x00\x00\x00\x00" + cipher.update(own_ed.sign(own_x_pub + receiver_x_pub))
    body = conn.expect(conn.request("POST /pair-verify RTSP/1.0", step2, "application/octet-stream"))
    check(body == b"", "pair-verify step 2 reply has a body")
    print("pair-verify step 2: ok")


def bplist(value):
    return plistlib.dumps(value, fmt=plistlib.FMT_BINARY)


def session(conn, mac):
    get_info(conn, mac)
    pair(conn)
    body = conn.expect(conn.request("SETUP rtsp://127.0.0.1/1 RTSP/1.0",
                                    bplist({"deviceID": "11:22:33:44:55:66", "sessionUUID": "x", "timingPort": 0}),
                                    "application/x-apple-binary-plist"))
    check(body == b"", "SETUP with deviceID has a body")
    body = conn.expect(conn.request("SETUP rtsp://127.0.0.1/1 RTSP/1.0", bplist({"streams": [{"type": 110}]}),
                                    "application/x-apple-binary-plist"), "application/x-apple-binary-plist")
    streams = plistlib.loads(body, fmt=plistlib.FMT_BINARY)
    check(list(streams) == ["streams"] and len(streams["streams"]) == 1, f"SETUP reply {streams!r}")
    stream = streams["streams"][0]
    check(stream.get("type") == 110 and 0 < stream.get("dataPort", 0) < 65536, f"SETUP stream {stream!r}")
    print(f"setup: data port {stream['dataPort']}")
    with socket.create_connection(("127.0.0.1", stream["dataPort"]), timeout=TIMEOUT) as data:
        data.sendall(os.urandom(1 << 20))
        check(conn.expect(conn.request("RECORD rtsp://127.0.0.1/1 RTSP/1.0")) == b"", "RECORD reply has a body")
        volume = conn.expect(conn.request("GET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0", b"volume\r\n",
                                          "text/parameters"), "text/parameters")
        check(volume == b"volume: -0.000000\r\n\x00", f"volume reply {volume!r}")
        check(conn.expect(conn.request("SET_PARAMETER rtsp://127.0.0.1/1 RTSP/1.0", b"volume: -20.0\r\n",
                                       "text/parameters")) == b"", "SET_PARAMETER reply has a body")
        check(conn.expect(conn.request("POST /feedback RTSP/1.0")) == b"", "feedback reply has a body")
        print("stream: 1048576 bytes sent")
    check(conn.expect(conn.request("TEARDOWN rtsp://127.0.0.1/1 RTSP/1.0")) == b"", "TEARDOWN reply has a body")
    print("teardown: ok")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=["info", "session"])
    parser.add_argument("port", type=int)
    parser.add_argument("--mac")
    parser.add_argument("--no-mac", action="store_true")
    args = parser.parse_args()
    try:
        conn = Connection(args.port)
        if args.what == "info":
            get_info(conn, None if args.no_mac else args.mac)
        else:
            session(conn, args.mac)
    except Exception as e:  # a failed check, a refused signature, a timeout
        print(f"FAILED: {type(e).__name__}: {e}")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
