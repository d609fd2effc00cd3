"""Three replicas behind HAProxy on loopback, restarted one by one under load.

usage: run.py path/to/quorvel [--no-drain] [--settle SECONDS]

Starts three replicas of the service on free loopback ports, an OTLP/HTTP receiver stand-in
(otlp_sink.py, one port per replica) that all three export their spans to, HAProxy in front
with health checks on "/" and its runtime API on a local socket, and Prometheus scraping the
three replicas. A load client sends a mix of GET and POST requests through HAProxy over
keep-alive connections from several threads and checks every answer (status, content type and
body, byte for byte) against the answers fetched directly from the replicas before the load.

Each replica in turn is drained through the runtime API until HAProxy holds no session on it,
put in maintenance, stopped with SIGINT, started again, and put back once it answers. With
--no-drain the replica is stopped with SIGINT while it is still in rotation, and put back the
same way: that is what a restart without a drain does to the clients.

Passes (exit status 0) only with no failed, cut or wrong answer, every replica exiting with
status 0 at each stop, every restarted replica serving again through HAProxy, Prometheus
reporting all three targets up after the last restart, and spans of every replica, before and
after its restart, at the receiver. Prints its figures either way.
"""
import argparse
import calendar
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import proclib  # noqa: E402
from proclib import free_port  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPLICAS = ("r1", "r2", "r3")
BODY = b"note=scale-out&n=1"
# What the load client asks for: static assets, rendered pages and fragments, GET and POST.
REQUESTS = [
    ("GET", "/"),
    ("GET", "/mailadm/"),
    ("GET", "/pure-min@3.0.0.css"),
    ("GET", "/htmx@1.9.2.js"),
    ("GET", "/mailadm/clicked?times=41"),
    ("POST", "/mailadm/clicked?times=7"),
    ("POST", "/mailadm/"),
    ("POST", "/"),
    ("GET", "/nothing/here"),
]


def fetch(port, method, path, conn=None):
    """(status, content type, body) of one request; raises on a cut connection."""
    own = conn is None
    if own:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=BODY if method == "POST" else None,
                     headers={"Content-Type": "application/x-www-form-urlencoded"}
                     if method == "POST" else {})
        r = conn.getresponse()
        return r.status, r.getheader("Content-Type"), r.read()
    finally:
        if own:
            conn.close()


def wait_until(what, check, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            if check():
                return
        except (OSError, http.client.HTTPException, ValueError):
            pass
        time.sleep(0.02)
    raise RuntimeError(f"timed out after {timeout} s waiting for {what}")


class Replica:
    def __init__(self, name, binary, work, sink_port):
        self.name, self.binary, self.work = name, binary, work
        self.port = free_port()
        self.sink_port = sink_port
        self.proc = None
        self.lives = 0

    def start(self):
        self.lives += 1
        env = dict(os.environ, EV_HTTP=f"127.0.0.1:{self.port}",
                   EV_TRACE_ENDPOINT=f"127.0.0.1:{self.sink_port}", EV_TRACE_SAMPLE="always",
                   OTEL_BSP_SCHEDULE_DELAY="500")
        log = open(os.path.join(self.work, f"{self.name}.{self.lives}.log"), "wb")
        self.proc = subprocess.Popen([self.binary], env=env, stdout=log, stderr=log)
        log.close()

    def answers(self):
        return fetch(self.port, "GET", "/")[0] == 200

    def stop(self):
        """SIGINT, then the exit status (a replica that has not stopped within 10 s is killed)."""
        return proclib.stop(self.proc)


class HAProxy:
    """HAProxy in the foreground; its runtime API through a local socket."""

    def __init__(self, work, port, replicas):
        self.sock = os.path.join(work, "haproxy.sock")
        self.port = port
        cfg = os.path.join(work, "haproxy.cfg")
        servers = "\n".join(f"  server {r.name} 127.0.0.1:{r.port}" for r in replicas)
        # What an operator would run: health checks on "/", retries only of connections that
        # could not be made (the request never reached a replica, so resending it is safe) and
        # redispatch of those to another replica. Requests that reached a replica are never
        # replayed: retry-on stays at its default, so a cut or failed answer reaches the client.
        with open(cfg, "w") as f:
            f.write(f"""global
  stats socket {self.sock} mode 600 level admin
  maxconn 2000
  log stdout format raw local0
defaults
  mode http
  log global
  option httplog
  option dontlog-normal
  timeout connect 2s
  timeout client 30s
  timeout server 30s
  timeout http-keep-alive 10s
  retries 2
  option redispatch
frontend web
  bind 127.0.0.1:{port}
  default_backend quorvel
backend quorvel
  balance roundrobin
  option httpchk
  http-check send meth GET uri / ver HTTP/1.1 hdr Host localhost
  http-check expect status 200
  default-server check inter 300ms fall 2 rise 2
{servers}
""")
        # Only requests that ended abnormally are logged (dontlog-normal), with HAProxy's
        # termination state: read back by abnormal().
        self.log = os.path.join(work, "haproxy.log")
        log = open(self.log, "wb")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdout=log, stderr=log)
        log.close()

    def command(self, line):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.sock)
            s.sendall(line.encode() + b"\n")
            out = b""
            while chunk := s.recv(65536):
                out += chunk
        return out.decode()

    def server_stats(self):
        """{server name: {"scur": current sessions, "status": ..., "stot": total sessions}}."""
        lines = self.command("show stat -1 4 -1").splitlines()
        head = lines[0].lstrip("# ").split(",")
        stats = {}
        for line in lines[1:]:
            if not line:
                continue
            row = dict(zip(head, line.split(",")))
            stats[row["svname"]] = {"scur": int(row["scur"]), "stot": int(row["stot"]),
                                    "status": row["status"]}
        return stats

    def abnormal(self):
        """(requests retried after a connection that could not be made, the log lines of
        requests that ended abnormally: termination state other than "----")."""
        redispatched, ended = 0, []
        with open(self.log, errors="replace") as f:
            for line in f:
                fields = line.split()
                if len(fields) < 12 or not fields[4].count("/") == 4:
                    continue
                # The last of actconn/feconn/beconn/srvconn/retries; "+" marks a redispatch.
                if fields[10].rsplit("/", 1)[-1].lstrip("+") != "0":
                    redispatched += 1
                if fields[9] != "----":
                    ended.append(line.strip())
        return redispatched, ended

    def set_state(self, name, state):
        out = self.command(f"set server quorvel/{name} state {state}").strip()
        if out:
            raise RuntimeError(f"set server {name} state {state}: {out}")


class Prometheus(proclib.Prometheus):
    def __init__(self, work, port, replicas):
        super().__init__(work, port, {r.name: r.port for r in replicas})

    def targets(self):
        """{instance: (health, last scrape as Unix time)} of the active targets."""
        data = self.api("targets")["activeTargets"]
        out = {}
        for t in data:
            last = t["lastScrape"]
            # RFC 3339 with nanoseconds; the seconds are enough here.
            stamp = calendar.timegm(time.strptime(last[:19], "%Y-%m-%dT%H:%M:%S"))
            out[t["labels"]["instance"]] = (t["health"], stamp)
        return out


class Load(proclib.Load):
    """Keep-alive clients sending the request mix through HAProxy and checking every answer."""

    def __init__(self, port, expected, threads):
        super().__init__(threads)
        self.port, self.expected = port, expected
        self.checked = self.failed = self.cut = self.wrong = 0
        self.examples = []

    def client(self, i):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        n = i
        while self.running:
            method, path = REQUESTS[n % len(REQUESTS)]
            n += 1
            try:
                got = fetch(self.port, method, path, conn)
                kind = None
                if got[0] != self.expected[(method, path)][0]:
                    kind = "failed"
                elif got != self.expected[(method, path)]:
                    kind = "wrong"
                detail = f"{method} {path}: {got[0]} {len(got[2])} bytes"
            except (OSError, http.client.HTTPException) as e:
                kind = "cut"
                detail = f"{method} {path}: {type(e).__name__} {e}"
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            with self.lock:
                self.checked += 1
                if kind:
                    setattr(self, kind, getattr(self, kind) + 1)
                    if len(self.examples) < 10:
                        self.examples.append(f"{kind}: {detail}")
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--no-drain", action="store_true",
                    help="stop each replica while it is still in rotation")
    ap.add_argument("--settle", type=float, default=1.5,
                    help="seconds of load before the first and after each restart")
    ap.add_argument("--threads", type=int, default=6)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="scaleout.")
    procs = []
    sink = None
    load = None
    problems = []
    try:
        sink_ports = [free_port() for _ in REPLICAS]
        sink = subprocess.Popen([sys.executable, os.path.join(HERE, "otlp_sink.py"),
                                 *map(str, sink_ports)])
        procs.append(sink)
        replicas = [Replica(n, args.binary, work, p) for n, p in zip(REPLICAS, sink_ports)]
        for r in replicas:
            r.start()
            procs.append(r.proc)
        for r in replicas:
            wait_until(f"{r.name} to answer", r.answers, 10)
        wait_until("the receiver", lambda: spans_by_replica(sink_ports, replicas) is not None, 10)

        # The answers every check compares with: fetched directly, the same from every replica.
        expected = {}
        for method, path in REQUESTS:
            answers = {r.name: fetch(r.port, method, path) for r in replicas}
            if len(set(answers.values())) != 1:
                raise RuntimeError(f"replicas differ on {method} {path}")
            expected[(method, path)] = answers["r1"]
        post = [k for k in expected if k[0] == "POST" and expected[k][0] == 200]
        if not post:
            raise RuntimeError("no POST request answered 200: the mix would check no POST")

        lb = HAProxy(work, free_port(), replicas)
        procs.append(lb.proc)
        prom = Prometheus(work, free_port(), replicas)
        procs.append(prom.proc)
        wait_until("HAProxy to see every replica up",
                   lambda: all(s["status"] == "UP" for s in lb.server_stats().values()), 15)
        wait_until("Prometheus to scrape every replica",
                   lambda: all(h == "up" for h, _ in prom.targets().values())
                   and len(prom.targets()) == 3, 20)

        load = Load(lb.port, expected, args.threads)
        load.start()
        t_load = time.monotonic()
        time.sleep(args.settle)
        figures = []
        spans_first = {}
        for r in replicas:
            f = {"replica": r.name}
            if not args.no_drain:
                t0 = time.monotonic()
                lb.set_state(r.name, "drain")
                # Zero on two reads 50 ms apart, not at one passing instant.
                wait_until(f"HAProxy to hold no session on {r.name}",
                           lambda: lb.server_stats()[r.name]["scur"] == 0
                           and not time.sleep(0.05)
                           and lb.server_stats()[r.name]["scur"] == 0, 10)
                f["drain_s"] = time.monotonic() - t0
                lb.set_state(r.name, "maint")
            t0 = time.monotonic()
            status = r.stop()
            f["stop_s"] = time.monotonic() - t0
            if status != 0:
                problems.append(f"{r.name} exited with {status} at its stop")
            spans_first[r.name] = spans_by_replica(sink_ports, replicas)[r.name]
            t1 = time.monotonic()
            r.start()
            procs.append(r.proc)
            wait_until(f"{r.name} to answer again", r.answers, 10)
            f["start_s"] = time.monotonic() - t1
            served_before = lb.server_stats()[r.name]["stot"]
            if not args.no_drain:
                lb.set_state(r.name, "ready")
            wait_until(f"HAProxy to see {r.name} up again",
                       lambda: lb.server_stats()[r.name]["status"] == "UP", 15)
            f["back_s"] = time.monotonic() - t1
            time.sleep(args.settle)
            served = lb.server_stats()[r.name]["stot"] - served_before
            f["served_after"] = served
            if served == 0:
                problems.append(f"{r.name} served nothing through HAProxy after its restart")
            figures.append(f)
        t_last = time.time()

        # Prometheus has scraped every replica, restarted ones included, since the last restart.
        try:
            wait_until("Prometheus to scrape all three since the last restart",
                       lambda: all(h == "up" and last > t_last
                                   for h, last in prom.targets().values()), 10)
        except RuntimeError as e:
            problems.append(f"{e}: {prom.targets()}")
        targets = prom.targets()

        load.stop()
        load_s = time.monotonic() - t_load
        served_total = {n: s["stot"] for n, s in lb.server_stats().items()}

        # A last orderly stop flushes the spans still queued in every replica.
        for r in replicas:
            status = r.stop()
            if status != 0:
                problems.append(f"{r.name} exited with {status} at the end")
        spans = spans_by_replica(sink_ports, replicas)
        for r in replicas:
            if spans_first[r.name] <= 0:
                problems.append(f"no span of {r.name} reached the receiver before its restart")
            if spans[r.name] - spans_first[r.name] <= 0:
                problems.append(f"no span of {r.name} reached the receiver after its restart")
        counts = json.loads(get_text(sink_ports[0], "/counts"))
        for port, c in counts.items():
            if c["bad"] or c["services"] not in ([], ["quorvel"]):
                problems.append(f"receiver port {port}: {c}")

        mode = "without drain" if args.no_drain else "with drain"
        print(f"scale-out, three replicas behind HAProxy, restarted one by one {mode}")
        print(f"load: {args.threads} keep-alive clients for {load_s:.1f} s, "
              f"{load.checked} answers checked ({load.checked / load_s:.0f}/s), "
              f"{load.failed} failed, {load.cut} cut, {load.wrong} wrong")
        for line in load.examples:
            print("  " + line)
        redispatched, abnormal = lb.abnormal()
        print(f"HAProxy: {redispatched} requests retried after a connection that could not be "
              f"made, {len(abnormal)} ended abnormally")
        for line in abnormal[:10]:
            print("  " + line)
        for f in figures:
            drain = f"drain {f['drain_s']:.3f} s, " if "drain_s" in f else ""
            print(f"{f['replica']}: {drain}stop {f['stop_s']:.3f} s, answering again after "
                  f"{f['start_s']:.3f} s, back in HAProxy after {f['back_s']:.3f} s, "
                  f"{f['served_after']} requests served in the {args.settle} s after")
        print("served through HAProxy: " + ", ".join(f"{n} {v}" for n, v in
                                                     sorted(served_total.items())))
        print("Prometheus targets: " + ", ".join(f"{n} {h}" for n, (h, _) in
                                                 sorted(targets.items())))
        print("spans at the receiver (before restart / in all): " + ", ".join(
            f"{r.name} {spans_first[r.name]}/{spans[r.name]}" for r in replicas))
        if load.failed or load.cut or load.wrong:
            problems.append("the clients saw failed, cut or wrong answers")
        for p in problems:
            print("FAIL: " + p)
        print("scale-out: " + ("FAILED" if problems else "passed"))
        return 1 if problems else 0
    except (RuntimeError, OSError) as e:
        print(f"FAIL: {e}; logs in {work}")
        work = None
        return 1
    finally:
        if load:
            load.stop()
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGINT if p is not sink else signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if work:
            subprocess.run(["rm", "-rf", work])


def get_text(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
        return r.read().decode()


def spans_by_replica(sink_ports, replicas):
    counts = json.loads(get_text(sink_ports[0], "/counts"))
    return {r.name: counts[str(p)]["spans"] for r, p in zip(replicas, sink_ports)}


if __name__ == "__main__":
    sys.exit(main())
