"""Restarts of one service on one host under load, as systemd's socket activation does them.

usage: run.py path/to/quorvel [--no-activation] [--want-refusals] [--ignore-failed]
              [--restarts N] [--clients N]
       run.py --unit quorvel@8083.service --port 8083 [...]

With socket activation (the default) this script stands in for systemd: it opens the listening
socket on a free loopback port itself and holds it for the whole run, and starts each life of
the service with that socket as descriptor 3 and LISTEN_FDS=1, LISTEN_PID=<the service's own
process id> in its environment, as quorvel.socket and quorvel.service do. With
--no-activation the service binds EV_HTTP itself, as it does without the socket unit.

With socket activation a first life is given the socket with EV_HTTP on another port: it must
bind nothing and exit with status 1 and the line saying no passed socket is for its address.

Clients on several threads send GET / over a fresh connection each, without pause, and check
every answer (status 200, the body fetched before the load, byte for byte). Meanwhile the
service is restarted N times (default 5) the way `systemctl restart` does it: SIGINT, wait for
the exit (status 0 required), start it again; the next restart follows once it has answered.

With --unit the service is a systemd unit already running on --port (under a real systemd:
deploy/systemd/boot_check.sh runs it so), and each restart is `systemctl restart UNIT`.

Counts connections refused, requests failed (cut, wrong status or body) and answered. Passes
(exit status 0) with no refused and no failed request; with --want-refusals it passes instead
only when some connections were refused and none failed otherwise, which is what a restart
without a socket held across it is expected to show. --ignore-failed judges the refusals
alone (the failed requests are still printed): a stopping process closes the connections it
has accepted but not yet read a whole request head from, which no listening socket can help.
Prints its figures either way.
"""
import argparse
import http.client
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import proclib  # noqa: E402
from proclib import free_port  # noqa: E402

PASSED_FD = 3  # where systemd puts the first passed socket (SD_LISTEN_FDS_START)


def exec_with_socket(fd, binary):
    """In the child: the socket to descriptor 3, the variables naming this process, exec."""
    fd = int(fd)
    if fd != PASSED_FD:
        os.dup2(fd, PASSED_FD)
        os.close(fd)
    os.environ["LISTEN_FDS"] = "1"
    os.environ["LISTEN_PID"] = str(os.getpid())
    os.execv(binary, [binary])


def get_root(port, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", "/", headers={"Connection": "close"})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def wait_answering(port, what, check=lambda: None, timeout=10):
    """Until GET / on port answers 200; check() may raise to give up sooner."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        check()
        try:
            if get_root(port, timeout=2)[0] == 200:
                return
        except (OSError, http.client.HTTPException):
            pass
        time.sleep(0.01)
    raise RuntimeError(f"{what} did not answer within {timeout} s")


class Service:
    def __init__(self, binary, port, work, listener):
        self.binary, self.port, self.work, self.listener = binary, port, work, listener
        self.proc = None
        self.lives = 0

    def log_path(self):
        return os.path.join(self.work, f"life{self.lives}.log")

    def start(self, port=None):
        self.lives += 1
        env = dict(os.environ, EV_HTTP=f"127.0.0.1:{port or self.port}")
        for k in ("LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"):
            env.pop(k, None)
        if self.listener is not None:
            fd = self.listener.fileno()
            cmd = [sys.executable, os.path.abspath(__file__), "--exec-with-socket", str(fd),
                   self.binary]
            fds = (fd,)
        else:
            cmd, fds = [self.binary], ()
        with open(self.log_path(), "wb") as log:
            self.proc = subprocess.Popen(cmd, env=env, stdout=log, stderr=log, pass_fds=fds)
        return self.proc

    def wait_answering(self):
        def alive():
            if self.proc.poll() is not None:
                raise RuntimeError(f"life {self.lives} ended with {self.proc.returncode}")
        wait_answering(self.port, f"life {self.lives}", alive)

    def stop(self):
        return proclib.stop(self.proc)


class Unit:
    """A running systemd unit serving port; restarted with systemctl."""

    def __init__(self, name, port):
        self.name, self.port, self.lives = name, port, 1

    def restart(self):
        # Starts by hand count towards the unit's start limit (five a minute) as much as
        # restarts after a failure do; this is about the socket, not that limit.
        subprocess.run(["systemctl", "reset-failed", self.name], check=True)
        t0 = time.monotonic()
        subprocess.run(["systemctl", "restart", self.name], check=True)
        self.lives += 1
        return time.monotonic() - t0

    def wait_answering(self):
        wait_answering(self.port, self.name)


class Load(proclib.Load):
    def __init__(self, port, body, clients):
        super().__init__(clients)
        self.port, self.body = port, body
        self.answered = self.refused = self.failed = 0
        self.examples = []

    def client(self, i):
        while self.running:
            kind, detail = None, ""
            try:
                status, body = get_root(self.port)
                if status != 200 or body != self.body:
                    kind, detail = "failed", f"{status}, {len(body)} bytes"
            except ConnectionRefusedError as e:
                kind, detail = "refused", str(e)
            except (OSError, http.client.HTTPException) as e:
                kind, detail = "failed", f"{type(e).__name__} {e}"
            with self.lock:
                if kind is None:
                    self.answered += 1
                else:
                    setattr(self, kind, getattr(self, kind) + 1)
                    if len(self.examples) < 5 and (kind == "failed" or not any(
                            x.startswith("refused") for x in self.examples)):
                        self.examples.append(f"{kind}: {detail}")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--exec-with-socket":
        exec_with_socket(sys.argv[2], sys.argv[3])
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--unit", help="restart this running systemd unit instead")
    ap.add_argument("--port", type=int, help="the unit's port")
    ap.add_argument("--no-activation", action="store_true",
                    help="let the service bind its port itself")
    ap.add_argument("--want-refusals", action="store_true",
                    help="pass only when connections were refused (and nothing else failed)")
    ap.add_argument("--ignore-failed", action="store_true",
                    help="judge the refusals alone; failed requests are only printed")
    ap.add_argument("--restarts", type=int, default=5)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--settle", type=float, default=0.5,
                    help="seconds of load before the first and after each restart")
    args = ap.parse_args()
    if args.unit:
        return restart_unit(args)
    binary = os.path.abspath(args.binary)

    port = free_port()
    listener = None
    if not args.no_activation:
        # What systemd does for quorvel.socket: one listening socket, held across restarts.
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(socket.SOMAXCONN)
    problems = []
    with proclib.Scratch("restart.") as run:
        try:
            restart_process(args, binary, port, listener, run, problems)
        except (RuntimeError, OSError) as e:
            problems.append(f"{e}; logs in {run.keep()}")
        finally:
            if listener:
                listener.close()
    return verdict(problems)


def restart_process(args, binary, port, listener, run, problems):
    if listener is not None:
        wrong_address(binary, port, listener, run, problems)
    svc = Service(binary, port, run.work, listener)
    run.add(svc.start())
    svc.wait_answering()
    status, body = get_root(port)
    load = run.load = Load(port, body, args.clients)
    load.start()
    t_load = time.monotonic()
    time.sleep(args.settle)
    lines = []
    for i in range(args.restarts):
        t0 = time.monotonic()
        status = svc.stop()
        t_stop = time.monotonic() - t0
        if status != 0:
            problems.append(f"life {svc.lives} exited with {status} at its stop")
        run.add(svc.start())
        svc.wait_answering()
        lines.append(f"restart {i + 1}: stopped in {t_stop:.3f} s, answering again "
                     f"{time.monotonic() - t0:.3f} s after the SIGINT")
        time.sleep(args.settle)
    load.stop()
    load_s = time.monotonic() - t_load
    status = svc.stop()
    if status != 0:
        problems.append(f"life {svc.lives} exited with {status} at the end")

    # Each life says whether it served the socket passed in or bound its own.
    took = 0
    for n in range(1, svc.lives + 1):
        with open(os.path.join(run.work, f"life{n}.log"), errors="replace") as f:
            took += "passed in by the service manager" in f.read()
    want_took = 0 if args.no_activation else svc.lives
    if took != want_took:
        problems.append(f"{took} of {svc.lives} lives logged serving the passed socket, "
                        f"want {want_took}")

    mode = "without socket activation" if args.no_activation else "with socket activation"
    print(f"restart under load {mode}: {args.restarts} restarts, {args.clients} clients "
          f"with a fresh connection per request, {load_s:.1f} s")
    for line in lines:
        print("  " + line)
    report(load, args, problems)


def wrong_address(binary, port, listener, run, problems):
    """Passed a socket for another port than EV_HTTP's, the service binds nothing: it runs on
    without a listener, as when its port is taken, and at its stop exits with status 1 and
    the line that no passed socket is for its address."""
    other = free_port()
    svc = Service(binary, port, os.path.join(run.work, "wrong"), listener)
    os.mkdir(svc.work)
    run.add(svc.start(port=other))
    end = time.monotonic() + 30
    while time.monotonic() < end and svc.proc.poll() is None:
        with open(svc.log_path(), errors="replace") as f:
            if "Listen on" in f.read():
                break
        time.sleep(0.05)
    time.sleep(0.5)
    try:
        socket.create_connection(("127.0.0.1", other), timeout=2).close()
        problems.append(f"EV_HTTP on port {other}, socket on {port}: it bound {other}")
    except ConnectionRefusedError:
        pass
    status = svc.stop()
    with open(svc.log_path(), errors="replace") as f:
        last = f.read().rstrip("\n").rsplit("\n", 1)[-1]
    want = f"listen tcp 127.0.0.1:{other}: no socket for this address among those the service " \
           f"manager passed (listening: 127.0.0.1:{port})"
    if status != 1 or not last.endswith(want):
        problems.append(f"EV_HTTP on port {other}, socket on {port}: exit status {status} "
                        f"and last line {last!r}; want 1 and {want!r}")
    print(f"a socket for another port than EV_HTTP's: not served, none bound, exit status "
          f"{status}: {last}")


def verdict(problems):
    for p in problems:
        print("FAIL: " + p)
    print("restart under load: " + ("FAILED" if problems else "passed"))
    return 1 if problems else 0


def report(load, args, problems):
    print(f"requests: {load.answered} answered, {load.refused} refused, {load.failed} failed")
    for line in load.examples:
        print("  " + line)
    if load.failed and not args.ignore_failed:
        problems.append(f"{load.failed} requests failed")
    if args.want_refusals:
        if load.refused == 0:
            problems.append("no connection was refused")
    elif load.refused:
        problems.append(f"{load.refused} connections refused")
    if load.answered == 0:
        problems.append("nothing answered")


def restart_unit(args):
    unit = Unit(args.unit, args.port)
    problems = []
    unit.wait_answering()
    load = Load(args.port, get_root(args.port)[1], args.clients)
    load.start()
    try:
        time.sleep(args.settle)
        for i in range(args.restarts):
            took = unit.restart()
            unit.wait_answering()
            print(f"  restart {i + 1}: systemctl restart took {took:.3f} s")
            time.sleep(args.settle)
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        problems.append(str(e))
    finally:
        load.stop()
    print(f"restart under load of {args.unit}: {args.restarts} restarts, {args.clients} clients "
          "with a fresh connection per request")
    report(load, args, problems)
    return verdict(problems)


if __name__ == "__main__":
    sys.exit(main())
