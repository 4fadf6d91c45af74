#!/usr/bin/env python3
"""Checks the receiver's announcement with a real Avahi daemon.

  avahi_loopback_check.py PROBE

Runs itself again inside new network and mount namespaces, where it brings up
the loopback interface and one more (where the record must not appear), starts a private D-Bus and an avahi-daemon that uses
only the loopback interface, lets PROBE (dnssd_probe) announce the receiver
through the system layer, and checks the record with avahi-browse and with a
plain mDNS query (which shows the TXT record in its wire order). Then PROBE
withdraws it and avahi-browse must lose it. Every daemon is stopped at the end.
Exits 0 on success, 1 on a failed check, 77 when namespaces are not allowed.
"""
import os
import pwd
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

MAC = "8c:85:90:1a:2b:3c"
PORT = 47000
TXT_ORDER = [b"deviceid=00:85:90:1a:2b:3c", b"features=0x4A7FFFF0", b"model=AppleTV3,1", b"vv=2", b"flags=0x4",
             b"srcvers=220.68", b"pk=363b2258f6e58225315109a20c248e0509717fa2c30d2418aaa8b47fa4cc50f5",
             b"pi=2e388006-13ba-4041-9a67-25dd4a43d536"]
ATTEMPTS = 40  # times 0.25 s: how long anything may take to appear or go

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={bus}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

AVAHI_CONFIG = """[server]
host-name=nuvari-test
use-ipv4=yes
use-ipv6=yes
allow-interfaces=lo,veth0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


def fail(why):
    print("FAILED:", why)
    sys.exit(1)


def outer(probe):
    env = dict(os.environ, NUVARI_IN_NAMESPACE="1")
    try:
        allowed = subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True, text=True, timeout=20)
    except FileNotFoundError:
        print("SKIPPED: no unshare program")
        return 77
    if allowed.returncode != 0:
        print("SKIPPED: network and mount namespaces are not allowed here:", allowed.stderr.strip())
        return 77
    try:
        result = subprocess.run(["unshare", "-n", "-m", "--propagation", "private", sys.executable, __file__, probe],
                                env=env, timeout=100)
    except FileNotFoundError:
        print("SKIPPED: no unshare program")
        return 77
    return result.returncode


def wait_for(what, check):
    for _ in range(ATTEMPTS):
        value = check()
        if value:
            return value
        time.sleep(0.25)
    fail(f"{what} did not happen in {ATTEMPTS * 0.25} s")


def browse(env):
    result = subprocess.run(["avahi-browse", "-rpt", "_airplay._tcp"], env=env, capture_output=True, text=True,
                            timeout=20)
    return [line.split(";") for line in result.stdout.splitlines() if line.startswith("=")]


def dns_name(name):
    return b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"


def skip_name(packet, i):
    for _ in range(128):
        length = packet[i]
        if length == 0:
            return i + 1
        if length & 0xC0 == 0xC0:
            return i + 2
        i += 1 + length
    fail("mDNS name without an end")


def query_txt():
    """The TXT record's strings as the daemon sends them, by a one-shot (legacy unicast) mDNS query."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        s.settimeout(2)
        query = struct.pack(">HHHHHH", 0x4E56, 0, 1, 0, 0, 0) + dns_name("NuvariDisplay._airplay._tcp.local")
        s.sendto(query + struct.pack(">HH", 16, 1), ("224.0.0.251", 5353))
        try:
            packet, _ = s.recvfrom(9000)
        except socket.timeout:
            return None
    _, _, questions, answers, authority, additional = struct.unpack(">HHHHHH", packet[:12])
    i = 12
    for _ in range(questions):
        i = skip_name(packet, i) + 4
    for _ in range(answers + authority + additional):
        i = skip_name(packet, i)
        rtype, _, _, length = struct.unpack(">HHIH", packet[i:i + 10])
        i += 10
        if rtype == 16:
            data, j, strings = packet[i:i + length], 0, []
            while j < len(data):
                strings.append(data[j + 1:j + 1 + data[j]])
                j += 1 + data[j]
            return strings
        i += length
    return None


def stop(process):
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)


def mapped(ident, table):
    """Whether an id of this user namespace stands for one outside it."""
    with open(table) as f:
        for line in f:
            inside, outside, count = (int(v) for v in line.split())
            if inside <= ident < inside + count:
                return True
    return False


def own_daemon_user(work):
    """In a user namespace that leaves the daemon's user unmapped (a private
    network made without root), avahi-daemon cannot give its runtime folder to
    that user and stops. Inside this mount namespace the daemon's user becomes
    the one the check runs as."""
    daemon = pwd.getpwnam("avahi")
    if mapped(daemon.pw_uid, "/proc/self/uid_map") and mapped(daemon.pw_gid, "/proc/self/gid_map"):
        return
    for table, ident in (("/etc/passwd", os.getuid()), ("/etc/group", os.getgid())):
        lines = []
        with open(table) as f:
            for line in f:
                fields = line.rstrip("\n").split(":")
                if fields[0] == "avahi":
                    fields[2] = str(ident)
                    if table == "/etc/passwd":
                        fields[3] = str(os.getgid())
                lines.append(":".join(fields) + "\n")
        copy = os.path.join(work, os.path.basename(table))
        with open(copy, "w") as f:
            f.writelines(lines)
        if subprocess.run(["mount", "--bind", copy, table]).returncode != 0:
            fail(f"mount --bind {copy} {table}")


def inner(probe):
    work = tempfile.mkdtemp(prefix="nuvari-avahi-")
    run = os.path.join(work, "run")
    os.mkdir(run)
    bus = os.path.join(work, "bus")
    with open(os.path.join(work, "bus.conf"), "w") as f:
        f.write(BUS_CONFIG.format(bus=bus))
    with open(os.path.join(work, "avahi.conf"), "w") as f:
        f.write(AVAHI_CONFIG)
    # Besides loopback a second interface, where a local-only record must not show.
    for command in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                    ["ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"],
                    ["ip", "addr", "add", "10.77.0.1/24", "dev", "veth0"], ["ip", "link", "set", "veth1", "up"],
                    ["ip", "link", "set", "veth0", "up"],
                    ["mount", "--bind", run, "/run"]):  # a /run of its own: the daemon's pid file and socket
        if subprocess.run(command).returncode != 0:
            fail(" ".join(command))
    own_daemon_user(work)
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + bus, AVAHI_COMPAT_NOWARN="1", HOME=work)
    dbus = avahi = announcer = None
    try:
        dbus = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + os.path.join(work, "bus.conf")],
                                stderr=subprocess.DEVNULL)
        wait_for("the private bus", lambda: os.path.exists(bus))
        avahi_log = open(os.path.join(work, "avahi.log"), "w")
        avahi = subprocess.Popen(["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                                  "-f", os.path.join(work, "avahi.conf")], env=env, stdout=avahi_log, stderr=avahi_log)

        def started():
            with open(os.path.join(work, "avahi.log")) as log:
                said = log.read()
            if avahi.poll() is not None:
                fail(f"avahi-daemon stopped: {said.strip()}")
            return "Server startup complete" in said

        wait_for("avahi-daemon start-up", started)

        announcer = subprocess.Popen([probe, str(PORT), MAC], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        line = announcer.stdout.readline().strip()
        if line != "registered":
            fail(f"the announcement was refused: {line!r}")

        found = wait_for("the record in avahi-browse", lambda: browse(env))
        time.sleep(1)  # let a record on the other interface show up too, if there is one
        found = browse(env)
        if len(found) != 1:
            fail(f"expected one record, avahi-browse saw {found}")
        record = found[0]
        # =;interface;protocol;name;type;domain;host;address;port;txt
        if record[1] != "lo" or record[3] != "NuvariDisplay" or record[5] != "local" or record[7] != "127.0.0.1":
            fail(f"record {record}")
        if record[8] != str(PORT):
            fail(f"port {record[8]}, announced {PORT}")
        txt = sorted(record[9].strip('"').split('" "'))
        if txt != sorted(t.decode() for t in TXT_ORDER):
            fail(f"TXT {txt}")
        print("avahi-browse:", ";".join(record[:9]))

        wire = wait_for("an mDNS answer", query_txt)
        if wire != TXT_ORDER:
            fail(f"TXT on the wire {wire}")
        print("mDNS TXT in order:", b" ".join(wire).decode())

        announcer.stdin.close()
        if announcer.stdout.readline().strip() != "withdrawn" or announcer.wait(timeout=10) != 0:
            fail("the probe did not withdraw")
        wait_for("the record's withdrawal", lambda: not browse(env))
        print("withdrawn: avahi-browse sees no record")
    finally:
        stop(announcer)
        stop(avahi)
        stop(dbus)
        shutil.rmtree(work, ignore_errors=True)
    print("all checks passed")
    return 0


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if os.environ.get("NUVARI_IN_NAMESPACE") != "1":
        return outer(sys.argv[1])
    return inner(sys.argv[1])


if __name__ == "__main__":
    sys.exit(main())
