"""What the scripts under deploy/ share: free loopback ports and the service's orderly stop."""
import signal
import socket
import subprocess
import threading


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
