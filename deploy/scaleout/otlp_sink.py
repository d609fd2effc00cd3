"""A stand-in for an OTLP/HTTP trace collector, for the scale-out run on loopback.

usage: otlp_sink.py PORT [PORT ...]
Listens on 127.0.0.1 on each port given (one per replica, so that what arrives can be told
apart by the port it arrives on), accepts POST /v1/traces with a protobuf export request,
counts the requests and the spans in them, and answers 200 with an empty export response.
GET /counts on any of the ports gives the counts of every port as JSON:
{"PORT": {"posts": N, "spans": N, "bad": N, "services": [...]}}. A request that is not a
well-formed protobuf export request is counted as bad and answered 400.
"""
import http.server
import json
import sys
import threading

counts = {}
lock = threading.Lock()


def fields(buf):
    """Yields (field number, wire type, value) of one protobuf message; raises on bad input."""
    i = 0
    while i < len(buf):
        key, i = varint(buf, i)
        num, wire = key >> 3, key & 7
        if wire == 0:
            value, i = varint(buf, i)
        elif wire == 1:
            value, i = buf[i:i + 8], i + 8
        elif wire == 2:
            size, i = varint(buf, i)
            value, i = buf[i:i + size], i + size
        elif wire == 5:
            value, i = buf[i:i + 4], i + 4
        else:
            raise ValueError(f"wire type {wire}")
        if i > len(buf):
            raise ValueError("truncated")
        yield num, wire, value


def varint(buf, i):
    shift = value = 0
    while True:
        if i >= len(buf) or shift > 63:
            raise ValueError("bad varint")
        b = buf[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def read_export(body):
    """The number of spans and the service names of an ExportTraceServiceRequest."""
    spans, services = 0, set()
    for num, wire, resource_spans in fields(body):
        if num != 1 or wire != 2:
            continue
        for rnum, rwire, value in fields(resource_spans):
            if rnum == 1 and rwire == 2:  # Resource: repeated KeyValue attributes = 1
                for anum, _, kv in fields(value):
                    if anum != 1:
                        continue
                    kvf = {n: v for n, _, v in fields(kv)}
                    if kvf.get(1) == b"service.name":
                        any_value = {n: v for n, _, v in fields(kvf.get(2, b""))}
                        services.add(any_value.get(1, b"").decode())
            elif rnum == 2 and rwire == 2:  # ScopeSpans: repeated Span spans = 2
                spans += sum(1 for snum, _, _ in fields(value) if snum == 2)
    return spans, services


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        port = str(self.server.server_address[1])
        try:
            if self.path != "/v1/traces":
                raise ValueError("path " + self.path)
            if self.headers.get("Content-Type") != "application/x-protobuf":
                raise ValueError("content type")
            spans, services = read_export(body)
        except ValueError:
            with lock:
                counts[port]["bad"] += 1
            self.reply(400, b"", "text/plain")
            return
        with lock:
            c = counts[port]
            c["posts"] += 1
            c["spans"] += spans
            c["services"] = sorted(set(c["services"]) | services)
        self.reply(200, b"", "application/x-protobuf")

    def do_GET(self):
        if self.path != "/counts":
            self.reply(404, b"", "text/plain")
            return
        with lock:
            body = json.dumps(counts).encode()
        self.reply(200, body, "application/json")


def main():
    servers = []
    for port in sys.argv[1:]:
        counts[port] = {"posts": 0, "spans": 0, "bad": 0, "services": []}
        srv = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
        servers.append(srv)
    for srv in servers[1:]:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
