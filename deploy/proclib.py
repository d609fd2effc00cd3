"""What the scripts under deploy/ share: free loopback ports and the service's orderly stop."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import urllib.parse
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc, timeout=10):
    """SIGINT, then the exit status (a process that has not stopped within timeout seconds is
    killed, and the text says so)."""
    proc.send_signal(signal.SIGINT)
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return f"killed after {timeout} s"


class Load:
    """Client threads that each run self.client() until stop(); subclasses write client()."""

    def __init__(self, threads):
        self.lock = threading.Lock()
        self.running = True
        self.threads = [threading.Thread(target=self.client, args=(i,)) for i in range(threads)]

    def client(self, i):
        raise NotImplementedError

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.running = False
        for t in self.threads:
            if t.is_alive():
                t.join()


class Prometheus:
    """A real Prometheus scraping targets ({instance label: port} on loopback) every second
    as job "quorvel", with rule_files evaluated every second; its HTTP API on port."""

    def __init__(self, work, port, targets, rule_files=()):
        self.port = port
        cfg = os.path.join(work, "prometheus.yml")
        with open(cfg, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\n"
                    "  evaluation_interval: 1s\n")
            if rule_files:
                f.write("rule_files:\n" + "".join(f"  - {p}\n" for p in rule_files))
            f.write("scrape_configs:\n  - job_name: quorvel\n    static_configs:\n")
            for name, target_port in targets.items():
                f.write(f"      - targets: ['127.0.0.1:{target_port}']\n"
                        f"        labels: {{instance: '{name}'}}\n")
        with open(os.path.join(work, "prometheus.log"), "wb") as log:
            self.proc = subprocess.Popen(
                ["prometheus", f"--config.file={cfg}", f"--web.listen-address=127.0.0.1:{port}",
                 f"--storage.tsdb.path={os.path.join(work, 'tsdb')}", "--log.level=warn"],
                stdout=log, stderr=log)

    def api(self, path, **params):
        """The data of one API call (GET /api/v1/PATH); raises on an error status."""
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=10) as r:
            body = json.load(r)
        if body.get("status") != "success":
            raise RuntimeError(f"{path}: {body}")
        return body["data"]


class Scratch:
    """A scratch folder and the processes and load of one run. On leaving: the load stops,
    every process still running is stopped (SIGINT; SIGTERM for those added with term=True),
    and the folder goes, unless keep() was called to leave its logs for a look."""

    def __init__(self, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.procs = []
        self.load = None
        self.kept = False

    def add(self, proc, term=False):
        self.procs.append((proc, term))
        return proc

    def keep(self):
        self.kept = True
        return self.work

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.load:
            self.load.stop()
        for proc, term in self.procs:
            if proc.poll() is None:
                if term:
                    proc.terminate()
                    proc.wait()
                else:
                    stop(proc)
        if not self.kept:
            shutil.rmtree(self.work, ignore_errors=True)
        return False
