#!/usr/bin/env python3
"""Drives the real program with what ordinary and hostile clients do to a connection layer, and
checks that it lives through it: many keep-alive connections closed at once after the parking
delay, steady arrivals under a low descriptor limit, bodies that stall, large uploads.

    tests/conn_pressure.py BINARY [--check NAME ...] [--seconds N]

Each check starts the program on a free port (under `prlimit --nofile=256` where it says so),
prints its figures, and fails (exit 1) when the program died, stopped answering, or stopped
with another status than 0.
"""
import argparse
import os
import resource
import signal
import socket
import subprocess
import sys
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    def __init__(self, binary, nofile=None):
        self.port = free_port()
        env = dict(os.environ, EV_HTTP=f"127.0.0.1:{self.port}")
        cmd = [binary]
        if nofile:
            cmd = ["prlimit", f"--nofile={nofile}", "--"] + cmd
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("program did not listen")

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def alive(self):
        return self.proc.poll() is None

    def answers(self, timeout=1.0):
        """Whether a new client gets a whole answer within timeout."""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
                s.sendall(b"GET /mailadm/ HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
                data = b""
                while True:
                    d = s.recv(65536)
                    if not d:
                        break
                    data += d
                return data.startswith(b"HTTP/1.1 200")
        except OSError:
            return False

    def stop(self):
        """Stops the program as an operator does; its exit status."""
        if self.alive():
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return "hung"


def request(s, path="/mailadm/"):
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: h\r\n\r\n".encode())


def read_answer(s):
    """Reads one answer with Content-Length; True when it came whole."""
    data = b""
    while b"\r\n\r\n" not in data:
        d = s.recv(65536)
        if not d:
            return False
        data += d
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(rest) < length:
        d = s.recv(65536)
        if not d:
            return False
        rest += d
    return head.startswith(b"HTTP/1.1 200")


def connect_many(port, n):
    socks = []
    for _ in range(n):
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        except OSError:
            break
    return socks


def check_idle_close(binary, seconds):
    """Keep-alive connections, one request each, idle past the parking delay, closed at once."""
    p = Program(binary)
    ok = True
    for rnd in range(3):
        socks = connect_many(p.port, 4000)
        whole = 0
        for s in socks:
            request(s)
        for s in socks:
            whole += read_answer(s)
        time.sleep(1.5)
        for s in socks:
            s.close()
        time.sleep(0.5)
        alive, answering = p.alive(), p.answers()
        print(f"idle-close round {rnd + 1}: {len(socks)} connections, {whole} whole answers, "
              f"closed at once after 1.5 s; alive {alive}, answering {answering}")
        ok &= alive and answering and whole == len(socks) == 4000
    status = p.stop()
    print(f"idle-close: stop exit status {status}")
    return ok and status == 0


def check_descriptor_limit(binary, seconds):
    """Under 256 descriptors: clients that make one keep-alive request and wait, 120 more every
    1.3 s."""
    p = Program(binary, nofile=256)
    socks, whole, sent, rounds = [], 0, 0, 0
    worst = 0.0
    end = time.time() + seconds
    while time.time() < end and p.alive():
        for _ in range(120):
            try:
                s = socket.create_connection(("127.0.0.1", p.port), timeout=5)
                request(s)
                sent += 1
                whole += read_answer(s)
                socks.append(s)
            except OSError:
                pass
        t0 = time.time()
        if not p.answers(timeout=5):
            worst = float("inf")
        worst = max(worst, time.time() - t0)
        rounds += 1
        time.sleep(1.3)
    alive = p.alive()
    for s in socks:
        s.close()
    status = p.stop()
    print(f"descriptor-limit: {rounds} rounds in {seconds} s, {sent} requests, {whole} whole "
          f"answers, slowest new client {worst:.3f} s; alive {alive}, stop exit status {status}")
    return alive and status == 0 and worst < 1.0


def stalled_bodies(port, n, size):
    socks = []
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(f"POST /mailadm/ HTTP/1.1\r\nHost: h\r\nContent-Length: {size}\r\n\r\n"
                      .encode())
            chunk = b"x" * (1 << 20)
            left = size - 1
            s.settimeout(0.2)
            while left > 0:
                try:
                    left -= s.send(chunk[:min(left, len(chunk))])
                except (socket.timeout, OSError):
                    break  # refused: the server answered and closed
            socks.append(s)
        except OSError:
            pass
    return socks


def check_stalled_memory(binary, seconds):
    """40 bodies stalled one byte short of 10 MiB: growth stays within the request budget."""
    p = Program(binary)
    before = p.rss_kib()
    socks = stalled_bodies(p.port, 40, 10 << 20)
    time.sleep(1)
    peak = p.rss_kib()
    answering = p.answers()
    for s in socks:
        s.close()
    status = p.stop()
    grown = (peak - before) / 1024
    print(f"stalled-memory: RSS {before} KiB before, {peak} KiB with 40 stalled 10 MiB bodies "
          f"(+{grown:.0f} MiB; budget 128 MiB); answering {answering}; stop exit status {status}")
    # The budget, and what the allocator keeps beside it.
    return answering and status == 0 and grown < 128 + 16


def check_stalled_descriptors(binary, seconds):
    """260 stalled bodies under 256 descriptors: a new client is still answered within 1 s."""
    p = Program(binary, nofile=256)
    socks = []
    for _ in range(260):
        try:
            s = socket.create_connection(("127.0.0.1", p.port), timeout=5)
            s.sendall(b"POST /mailadm/ HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nxx")
            socks.append(s)
        except OSError:
            pass
    time.sleep(0.5)
    t0 = time.time()
    answering = p.answers(timeout=1.0)
    took = time.time() - t0
    for s in socks:
        s.close()
    status = p.stop()
    print(f"stalled-descriptors: {len(socks)} stalled bodies; new client answered {answering} "
          f"in {took:.3f} s; stop exit status {status}")
    return answering and took < 1.0 and status == 0


def check_uploads(binary, seconds):
    """After four 9 MB uploads the memory goes back to where it was."""
    p = Program(binary)
    p.answers()
    time.sleep(0.5)
    before = p.rss_kib()
    body = b"y" * (9 * 1000 * 1000)
    for _ in range(4):
        with socket.create_connection(("127.0.0.1", p.port), timeout=10) as s:
            s.sendall(f"POST /mailadm/ HTTP/1.1\r\nHost: h\r\nContent-Length: {len(body)}\r\n"
                      "Connection: close\r\n\r\n".encode() + body)
            while s.recv(65536):
                pass
    time.sleep(2.5)  # the watchdog trims at most once a second
    after = p.rss_kib()
    status = p.stop()
    print(f"uploads: RSS {before} KiB before four 9 MB uploads, {after} KiB after "
          f"({(after - before) / 1024:+.1f} MiB); stop exit status {status}")
    return after - before < 2048 and status == 0


CHECKS = {
    "idle-close": check_idle_close,
    "descriptor-limit": check_descriptor_limit,
    "stalled-memory": check_stalled_memory,
    "stalled-descriptors": check_stalled_descriptors,
    "uploads": check_uploads,
}


def main():
    # The clients need a descriptor each: as many as this process may have.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--check", action="append", choices=sorted(CHECKS))
    ap.add_argument("--seconds", type=int, default=60)
    args = ap.parse_args()
    failed = []
    for name in args.check or list(CHECKS):
        if not CHECKS[name](args.binary, args.seconds):
            failed.append(name)
    print(f"{len(args.check or CHECKS) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
