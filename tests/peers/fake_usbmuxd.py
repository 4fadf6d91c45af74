#!/usr/bin/env python3
"""A stand-in for the USB multiplexing service, for tests.

Listens on a local stream socket and speaks the service's framing: a 16-byte
little-endian header (length, version, message, tag) and an XML property-list
body, written here with Python's plistlib, apart from the engine's own code.

  Listen   answered with Result 0, then Attached for every attached device
  Connect  answered with Result (0, or the number set by "refuse"), then the
           connection is spliced to TCP 127.0.0.1:<port + --offset> (or --port-map)

Commands on standard input, one a line:
  attach ID | detach ID   a device comes or goes (told to every listener)
  flap N ID               device ID goes and comes back N times in a row, its
                          Detached and Attached written back to back
  garbage N               N bytes of garbage on every listen connection
  refuse N                the next Connect answers Number N
  hold | answer           the next Connect is answered only when told "answer"
                          (its device port is connected meanwhile)
  drop                    closes every listen connection
  slam | stall | serve    from now on every connection is closed as soon as it
                          is accepted | is left unaccepted, so that the queue of
                          the listening socket fills | served again
  quit
At the end of its input it goes on serving until killed, so that it can run in
the background of a shell. Prints one line per event ("ready", "listen",
"connect ID PORT", ...) so a test can wait for it. Every socket operation has
a time limit.
"""
import argparse
import os
import plistlib
import random
import select
import socket
import struct
import sys
import threading

TIMEOUT = 10
MESSAGE_PLIST = 8
lock = threading.Lock()
write_lock = threading.Lock()  # one message at a time on the wire, whichever thread writes
listeners = []
attached = []
refuse_next = [None]
holding = [False]
answer_now = threading.Event()
slamming = [False]
stalling = [False]
accepting = threading.Condition()
options = None


def say(line):
    with lock:
        print(line, flush=True)


def message(body, tag=0):
    data = plistlib.dumps(body, fmt=plistlib.FMT_XML)
    return struct.pack("<IIII", 16 + len(data), 1, MESSAGE_PLIST, tag) + data


def send(sock, data):
    """Writes data whole, as the options say: stray bytes first, in small pieces."""
    if options.stray:
        data = bytes([0x41, 0x42, 0x43]) + data
    with write_lock:
        if not options.split:
            sock.sendall(data)
            return
        for i in range(0, len(data), 7):
            sock.sendall(data[i:i + 7])


def attached_message(device):
    return message({"MessageType": "Attached", "DeviceID": device,
                    "Properties": {"ConnectionType": "USB", "DeviceID": device, "LocationID": 0x14100000 + device,
                                   "ProductID": 0x12A8, "SerialNumber": "fake-serial-%d" % device}})


def read_message(sock):
    head = b""
    while len(head) < 16:
        chunk = sock.recv(16 - len(head))
        if not chunk:
            return None
        head += chunk
    length, _version, _message, _tag = struct.unpack("<IIII", head)
    if length < 16 or length > 1 << 20:
        return None
    body = b""
    while len(body) < length - 16:
        chunk = sock.recv(length - 16 - len(body))
        if not chunk:
            return None
        body += chunk
    return plistlib.loads(body)


def splice(a, b):
    """Copies bytes both ways until either side ends."""
    try:
        while True:
            ready, _, _ = select.select([a, b], [], [], 60)
            if not ready:
                return
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                (b if s is a else a).sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.close()
            except OSError:
                pass


def serve(conn):
    conn.settimeout(TIMEOUT)
    try:
        request = read_message(conn)
    except (OSError, plistlib.InvalidFileException, ValueError):
        request = None
    if not isinstance(request, dict):
        say("bad request")
        conn.close()
        return
    kind = request.get("MessageType")
    if kind == "Listen":
        conn.settimeout(None)
        with lock:
            devices = list(attached)
        send(conn, message({"MessageType": "Result", "Number": 0}))
        for device in devices:
            send(conn, attached_message(device))
        with lock:
            listeners.append(conn)
        say("listen")
        return  # kept open; the command loop writes events to it
    if kind == "Connect":
        device = request.get("DeviceID")
        wire_port = request.get("PortNumber", 0)
        port = ((wire_port & 0xFF) << 8) | (wire_port >> 8)
        say("connect %s %d" % (device, port))
        with lock:
            number, refuse_next[0] = refuse_next[0], None
        if number is None and device not in attached:
            number = 2  # no such device
        if number is None:
            target_port = options.port_map.get(port, port + options.offset)
            try:
                target = socket.create_connection(("127.0.0.1", target_port), timeout=TIMEOUT)
            except OSError:
                number = 3  # the device refused the port
        with lock:
            hold, holding[0] = holding[0], False
        if hold:
            say("held %s %d" % (device, port))
            answer_now.wait(60)
            answer_now.clear()
        send(conn, message({"MessageType": "Result", "Number": number or 0}))
        if number:
            conn.close()
            return
        conn.settimeout(None)
        target.settimeout(None)
        threading.Thread(target=splice, args=(conn, target), daemon=True).start()
        return
    say("unknown %s" % kind)
    conn.close()


def broadcast(data, raw=False):
    with lock:
        targets = list(listeners)
    for conn in targets:
        try:
            if raw:
                with write_lock:
                    conn.sendall(data)
            else:
                send(conn, data)
        except OSError:
            with lock:
                if conn in listeners:
                    listeners.remove(conn)


def commands():
    """Carries out the commands on standard input; true when told to quit."""
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "attach":
            device = int(words[1])
            with lock:
                attached.append(device)
            broadcast(attached_message(device))
        elif words[0] == "detach":
            device = int(words[1])
            with lock:
                if device in attached:
                    attached.remove(device)
            broadcast(message({"MessageType": "Detached", "DeviceID": device}))
        elif words[0] == "flap":
            count, device = int(words[1]), int(words[2])
            with lock:
                if device not in attached:
                    attached.append(device)
            burst = (message({"MessageType": "Detached", "DeviceID": device}) + attached_message(device)) * count
            broadcast(burst)
        elif words[0] == "garbage":
            broadcast(bytes(random.getrandbits(8) for _ in range(int(words[1]))), raw=True)
        elif words[0] == "refuse":
            with lock:
                refuse_next[0] = int(words[1])
        elif words[0] == "hold":
            with lock:
                holding[0] = True
        elif words[0] == "answer":
            answer_now.set()
        elif words[0] in ("slam", "stall", "serve"):
            with lock:
                slamming[0] = words[0] == "slam"
            with accepting:
                stalling[0] = words[0] == "stall"
                accepting.notify_all()
        elif words[0] == "drop":
            with lock:
                targets, listeners[:] = list(listeners), []
            for conn in targets:
                conn.close()
        elif words[0] == "quit":
            return True
        say("done " + words[0])
    return False


def main():
    global options
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--attach", type=int, action="append", default=[])
    parser.add_argument("--port-map", action="append", default=[], help="DEVICEPORT=LOCALPORT")
    parser.add_argument("--offset", type=int, default=0, help="a device port P is reached at 127.0.0.1:P+OFFSET")
    parser.add_argument("--split", action="store_true", help="write every message in 7-byte pieces")
    parser.add_argument("--stray", action="store_true", help="three stray bytes before every message")
    options = parser.parse_args()
    options.port_map = {int(a): int(b) for a, b in (m.split("=") for m in options.port_map)}
    attached.extend(options.attach)
    if os.path.exists(options.socket):
        os.unlink(options.socket)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(options.socket)
    server.listen(16)

    def accept():
        while True:
            with accepting:
                accepting.wait_for(lambda: not stalling[0])
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with lock:
                slam = slamming[0]
            if slam:
                conn.close()
                say("slammed")
                continue
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    say("ready")
    if not commands():
        threading.Event().wait()
    server.close()
    os.unlink(options.socket)


if __name__ == "__main__":
    main()
