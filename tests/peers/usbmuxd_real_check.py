#!/usr/bin/env python3
"""Checks the engine's multiplexing-service client against the real daemon.

  usbmuxd_real_check.py PROBE

Runs itself again inside a new mount namespace with a private /run, starts
Debian's usbmuxd there (no hot-plug, no USB access needed), lets PROBE
(usbmux_probe) send a Listen and a Connect to a device the daemon does not
have, and checks the answers: Listen gives 0, the Connect is refused (-134).
The daemon is stopped by its process id. Exits 0 on success, 1 on a failed
check, 77 when namespaces or the daemon are not available.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

ATTEMPTS = 40  # times 0.25 s for the daemon's socket to appear


def outer(probe):
    if shutil.which("usbmuxd") is None:
        print("SKIPPED: no usbmuxd program")
        return 77
    try:
        allowed = subprocess.run(["unshare", "-m", "true"], capture_output=True, text=True, timeout=20)
    except FileNotFoundError:
        print("SKIPPED: no unshare program")
        return 77
    if allowed.returncode != 0:
        print("SKIPPED: mount namespaces are not allowed here:", allowed.stderr.strip())
        return 77
    env = dict(os.environ, NUVARI_IN_NAMESPACE="1")
    result = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, __file__, probe],
                            env=env, timeout=100)
    return result.returncode


def inner(probe):
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    daemon = subprocess.Popen([shutil.which("usbmuxd"), "-f", "-n", "-p", "-U", "root"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(ATTEMPTS):
            if os.path.exists("/run/usbmuxd") or daemon.poll() is not None:
                break
            time.sleep(0.25)
        if not os.path.exists("/run/usbmuxd"):
            print("SKIPPED: usbmuxd did not start here")
            return 77
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "var"))
            os.symlink("/run", os.path.join(root, "var", "run"))
            out = subprocess.run([probe, root], capture_output=True, text=True, timeout=30)
        print(out.stdout, end="")
        lines = out.stdout.split("\n")
        if out.returncode != 0 or "listen 0" not in lines or "connect -134" not in lines:
            print("FAILED: expected 'listen 0' and 'connect -134'; stderr:", out.stderr[-2000:])
            return 1
        print("passed")
        return 0
    finally:
        daemon.terminate()
        try:
            daemon.wait(10)
        except subprocess.TimeoutExpired:
            daemon.kill()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(inner(sys.argv[1]) if os.environ.get("NUVARI_IN_NAMESPACE") else outer(sys.argv[1]))
