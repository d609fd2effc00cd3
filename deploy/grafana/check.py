"""Every query of the Grafana dashboard, and every rule, against a real Prometheus.

usage: check.py path/to/quorvel

Starts the service with tracing on (every span sampled, exported to the OTLP receiver
stand-in of deploy/scaleout), Prometheus scraping it every second with the rules of
deploy/prometheus loaded, and clients that keep it busy: keep-alive and fresh connections,
pages, files and paths no route has. Once Prometheus has scraped the service under load for a
few seconds, evaluates each query of quorvel.json as Grafana would send it ($instance as all
replicas, $__rate_interval as 5s) and checks that it returns data: at least one series, and a
number that is not NaN. Then checks that Prometheus evaluated every rule without error and
that every recording rule returns data. Passes (exit status 0) only when all do; prints one
line per query either way.
"""
import http.client
import json
import math
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import proclib  # noqa: E402

PATHS = ["/", "/mailadm/", "/pure-min@3.0.0.css", "/nothing/here", "/mailadm/clicked?times=3"]


class Load(proclib.Load):
    """Half the clients keep their connection, the other half open one per request."""

    def __init__(self, port, threads):
        super().__init__(threads)
        self.port = port
        self.answered = 0

    def client(self, i):
        conn = None
        n = i
        while self.running:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            try:
                conn.request("GET", PATHS[n % len(PATHS)])
                conn.getresponse().read()
                with self.lock:
                    self.answered += 1
            except (OSError, http.client.HTTPException):
                conn.close()
                conn = None
            if i % 2 and conn is not None:
                conn.close()
                conn = None
            n += 1
            time.sleep(0.002)


def panel_queries(dashboard):
    for panel in dashboard["panels"]:
        for target in panel.get("targets", []):
            expr = target["expr"].replace("$__rate_interval", "5s").replace("$instance", ".*")
            yield f'{panel["title"]} [{target["refId"]}]', expr


def has_data(result):
    return any(not math.isnan(float(s["value"][1])) for s in result)


def check(binary, dashboard, rules, run, problems):
    sink_port, port, prom_port = (proclib.free_port() for _ in range(3))
    receiver = os.path.join(os.path.dirname(HERE), "scaleout", "otlp_sink.py")
    run.add(subprocess.Popen([sys.executable, receiver, str(sink_port)]), term=True)
    env = dict(os.environ, EV_HTTP=f"127.0.0.1:{port}",
               EV_TRACE_ENDPOINT=f"127.0.0.1:{sink_port}", EV_TRACE_SAMPLE="always",
               OTEL_BSP_SCHEDULE_DELAY="200")
    with open(os.path.join(run.work, "quorvel.log"), "wb") as log:
        run.add(subprocess.Popen([binary], env=env, stdout=log, stderr=log))
    load = run.load = Load(port, 4)
    prom = proclib.Prometheus(run.work, prom_port, {"q1": port}, [rules])
    run.add(prom.proc)
    end = time.monotonic() + 20
    while True:
        try:
            if prom.api("query", query='up{job="quorvel"}')["result"]:
                break
        except OSError:
            pass
        if time.monotonic() > end:
            raise RuntimeError("Prometheus scraped nothing within 20 s")
        time.sleep(0.2)
    load.start()
    time.sleep(6)

    # Each query, retried for a few seconds while the load goes on: a rate needs two
    # scrapes that saw it change.
    for name, expr in panel_queries(dashboard):
        end = time.monotonic() + 10
        while True:
            result = prom.api("query", query=expr)["result"]
            if has_data(result) or time.monotonic() > end:
                break
            time.sleep(0.5)
        ok = has_data(result)
        print(f"{'ok  ' if ok else 'FAIL'} {name}: {len(result)} series")
        if not ok:
            problems.append(f"no data for {name}: {expr}")

    groups = prom.api("rules")["groups"]
    for group in groups:
        for rule in group["rules"]:
            name = rule["name"]
            if rule["health"] != "ok":
                problems.append(f"rule {name}: {rule['health']} {rule.get('lastError')}")
            if rule["type"] == "recording":
                result = prom.api("query", query=name)["result"]
                ok = has_data(result)
                print(f"{'ok  ' if ok else 'FAIL'} recording rule {name}: {len(result)} series")
                if not ok:
                    problems.append(f"no data for recording rule {name}")
    if sum(len(g["rules"]) for g in groups) == 0:
        problems.append("Prometheus loaded no rule")
    print(f"load: {load.answered} answers")


def main():
    binary = os.path.abspath(sys.argv[1])
    with open(os.path.join(HERE, "quorvel.json")) as f:
        dashboard = json.load(f)
    rules = os.path.join(os.path.dirname(HERE), "prometheus", "quorvel.rules.yml")
    problems = []
    with proclib.Scratch("dashboard.") as run:
        try:
            check(binary, dashboard, rules, run, problems)
        except (RuntimeError, OSError) as e:
            problems.append(f"{e}; logs in {run.keep()}")
    for p in problems:
        print("FAIL: " + p)
    print("dashboard: " + ("FAILED" if problems else "passed"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
