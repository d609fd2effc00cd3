#!/usr/bin/env python3
"""Starts the real program with each way of choosing how its connections reach the kernel, and
checks the path its log names, that it serves on it, and that it stops cleanly.

    tests/io_path.py BINARY DENY_IO_URING

DENY_IO_URING runs a program under a seccomp filter that refuses io_uring, as container
runtimes' default profiles do: asked for io_uring there, the program must serve on epoll and
say why.
"""
import os
import signal
import socket
import subprocess
import sys
import time

binary, deny = sys.argv[1], sys.argv[2]


def uring_allowed():
    try:
        with open("/proc/sys/kernel/io_uring_disabled") as f:
            return f.read().strip() == "0"
    except OSError:
        return True  # kernels before the switch allow it


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port):
    deadline = time.time() + 20
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)


def get(port, path):
    with connect(port) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.split(b"\r\n", 1)[0].decode()


def run(setting, wrapped):
    port = free_port()
    env = dict(os.environ, EV_HTTP=f"127.0.0.1:{port}")
    env.pop("EV_HTTP_IO", None)
    if setting is not None:
        env["EV_HTTP_IO"] = setting
    cmd = ([deny] if wrapped else []) + [binary]
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    line = ""
    deadline = time.time() + 20
    while time.time() < deadline:
        got = proc.stderr.readline()
        if not got:
            break
        if "http: connections through" in got:
            line = got.strip()[len("YYYY/MM/DD HH:MM:SS "):]  # less the logger's time stamp
            break
    statuses = [get(port, p) for p in ("/", "/mailadm/", "/nothing")] if line else []
    proc.send_signal(signal.SIGINT)
    try:
        proc.stderr.read()
        code = proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = "hung"
    return line, statuses, code


uring = "http: connections through io_uring"
epoll = "http: connections through epoll"
cases = [
    # setting, under the seccomp filter, the line the log must hold (and end with)
    (None, False, epoll),
    ("epoll", False, epoll),
    ("io_uring", False, uring if uring_allowed() else epoll + " (io_uring refused: "),
    ("io_uring", True, epoll + " (io_uring refused: io_uring_setup: Operation not permitted)"),
    ("epoll", True, epoll),
    ("uring", False, epoll),  # not a value it knows: warned of, and the default
]
failed = 0
for setting, wrapped, want in cases:
    line, statuses, code = run(setting, wrapped)
    name = f"EV_HTTP_IO={setting}" + (" under seccomp" if wrapped else "")
    ok = (line == want or (want.endswith(": ") and line.startswith(want))) and statuses == [
        "HTTP/1.1 200 OK", "HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found"] and code == 0
    print(f"{name}: log {line!r}; answers {statuses}; exit {code}: {'ok' if ok else 'FAILED'}")
    failed += not ok
print(f"{len(cases) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
