"""Holds many idle keep-alive connections and slow readers open against the service.

usage: clients.py PORT IDLE SLOW SECONDS [HALF]
Each idle connection makes one request, reads its answer and then stays silent. Each slow
reader pipelines many requests for a large asset and never reads a byte. Each of the HALF
(default 0) clients sends half a request head and then nothing. "ready" is printed once all
are open.
"""
import resource
import socket
import sys
import time

port, idle, slow, seconds = (int(a) for a in sys.argv[1:5])
half = int(sys.argv[5]) if len(sys.argv) > 5 else 0
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

conns = []
req = b"GET /mailadm/clicked?times=1 HTTP/1.1\r\nHost: x\r\n\r\n"
for i in range(idle):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    conns.append(s)
for s in conns:
    s.settimeout(10)
    data = b""
    while b"times!" not in data:
        data += s.recv(4096)
print(f"{len(conns)} idle connections open", flush=True)

slow_conns = []
big = b"GET /htmx@1.9.2.js HTTP/1.1\r\nHost: x\r\n\r\n" * 500
for i in range(slow):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setblocking(False)
    try:
        s.sendall(big)
    except BlockingIOError:
        pass
    slow_conns.append(s)
print(f"{len(slow_conns)} slow readers open", flush=True)

half_conns = []
for i in range(half):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /mailadm/ HTTP/1.1\r\nHost: x\r\nX-Slow: ")
    half_conns.append(s)
print("ready", flush=True)
time.sleep(seconds)
