#!/usr/bin/env python3
"""What a hostile request costs the server, for one or more builds side by side.

    bench/wire/run.py BINARY [BINARY ...] [--seconds N]

accept:  process CPU per /metrics request with a 900 KB Accept header against a plain one.
ranges:  under `prlimit --nofile=256`, 300 distinct 32 KiB ranges of the 42,819-byte script,
         the descriptors the server holds before and after, then 30 keep-alive clients asking
         for pages for N seconds (default 30): how many requests went unanswered.
"""
import argparse
import os
import socket
import subprocess
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(binary, nofile=None):
    port = free_port()
    cmd = [binary] if not nofile else ["prlimit", f"--nofile={nofile}", "--", binary]
    p = subprocess.Popen(cmd, env=dict(os.environ, EV_HTTP=f"127.0.0.1:{port}"),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p, port
        except OSError:
            time.sleep(0.05)
    raise SystemExit("program did not listen")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def read_answer(s, buf=b""):
    """Reads one answer off s; gives (status, rest of buf) or (0, b"") when the connection failed."""
    while b"\r\n\r\n" not in buf:
        d = s.recv(65536)
        if not d:
            return 0, b""
        buf += d
    head, _, buf = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    while len(buf) < length:
        d = s.recv(65536)
        if not d:
            return 0, b""
        buf += d
    return int(head.split()[1]), buf[length:]


def accept_cost(binary, n=1000):
    p, port = start(binary)
    accept = ", ".join(f"text/x-{i:06d};q=0.{i % 10}" for i in range(900_000 // 24))[:900_000]
    out = {}
    for name, extra in (("plain", ""), ("900 KB Accept", f"Accept: {accept}\r\n")):
        req = f"GET /metrics HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode()
        s = socket.create_connection(("127.0.0.1", port))
        before = cpu_seconds(p.pid)
        rest = b""
        for _ in range(n):
            s.sendall(req)
            status, rest = read_answer(s, rest)
            assert status == 200, status
        out[name] = (cpu_seconds(p.pid) - before) / n * 1000
        s.close()
    p.send_signal(2)
    p.wait(timeout=10)
    plain, big = out["plain"], out["900 KB Accept"]
    print(f"  /metrics CPU per request: plain {plain:.2f} ms, 900 KB Accept {big:.2f} ms, "
          f"ratio {big / plain if plain else float('inf'):.1f}x ({n} requests each)")


def ranges_then_clients(binary, seconds):
    p, port = start(binary, nofile=256)
    time.sleep(0.5)
    fd_before = fds(p.pid)
    s = socket.create_connection(("127.0.0.1", port))
    rest = b""
    got = 0
    for i in range(300):
        s.sendall(f"GET /htmx@1.9.2.js HTTP/1.1\r\nHost: x\r\nRange: bytes={i}-{i + 32767}\r\n\r\n".encode())
        status, rest = read_answer(s, rest)
        got += status == 206
    s.close()
    time.sleep(0.5)
    fd_after = fds(p.pid)
    print(f"  300 distinct 32 KiB ranges: {got} answered 206; descriptors before {fd_before}, after {fd_after}")

    sent = [0] * 30
    answered = [0] * 30
    stop = time.time() + seconds

    def client(k):
        path = ("/", "/mailadm/", "/htmx@1.9.2.js")[k % 3]
        req = f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
        conn, buf = None, b""
        while time.time() < stop:
            try:
                if conn is None:
                    conn, buf = socket.create_connection(("127.0.0.1", port), timeout=5), b""
                sent[k] += 1
                conn.sendall(req)
                status, buf = read_answer(conn, buf)
                if status == 200:
                    answered[k] += 1
                else:
                    conn.close()
                    conn = None
            except OSError:
                if conn is not None:
                    conn.close()
                conn = None
                time.sleep(0.01)

    threads = [threading.Thread(target=client, args=(k,)) for k in range(30)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    alive = p.poll() is None
    p.send_signal(2)
    rc = p.wait(timeout=15)
    print(f"  then 30 keep-alive clients for {seconds} s: {sum(sent)} requests, {sum(answered)} answered, "
          f"{sum(sent) - sum(answered)} lost; alive {alive}, exit {rc}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--seconds", type=int, default=30)
    a = ap.parse_args()
    for b in a.binaries:
        print(b)
        accept_cost(b)
        ranges_then_clients(b, a.seconds)


if __name__ == "__main__":
    main()
