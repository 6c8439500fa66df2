"""A Docker Engine stand-in on a unix socket (or TCP port) for vitals tests.

Usage: fakedocker.py unix:/path/to.sock | tcp:127.0.0.1:0 --containers N [--slow S]
Prints "ready <address>" once it listens. GET /containers/json?all=1 lists N
containers (every third one exited); GET /containers/<id>/stats answers fixed
figures after S seconds; GET /peak tells the most stats requests ever open
at once.
"""
import json
import os
import socket
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

args = sys.argv[1:]
where = args[0]
count = int(args[args.index("--containers") + 1]) if "--containers" in args else 3
slow = float(args[args.index("--slow") + 1]) if "--slow" in args else 0.0
lock = threading.Lock()
open_now = 0
peak = 0


def containers():
    out = []
    for i in range(count):
        state = "exited" if i % 3 == 0 else "running"
        out.append({"Id": "%064x" % (i + 1), "Names": ["/c%02d" % i], "Image": "img",
                    "State": state, "Status": "Up" if state == "running" else "Exited (0)"})
    return out


STATS = {
    "cpu_stats": {"cpu_usage": {"total_usage": 300}, "system_cpu_usage": 2000, "online_cpus": 2},
    "precpu_stats": {"cpu_usage": {"total_usage": 100}, "system_cpu_usage": 1000},
    "memory_stats": {"usage": 1000, "limit": 4096, "stats": {"inactive_file": 200}},
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def address_string(self):
        return "local"

    def reply(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        global open_now, peak
        if self.path == "/containers/json?all=1":
            return self.reply(containers())
        if self.path == "/peak":
            return self.reply({"peak": peak})
        if self.path.startswith("/containers/") and self.path.endswith("/stats?stream=false"):
            with lock:
                open_now += 1
                peak = max(peak, open_now)
            time.sleep(slow)
            with lock:
                open_now -= 1
            return self.reply(STATS)
        self.send_error(404)


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class TCPServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    request_queue_size = 64


if where.startswith("unix:"):
    path = where[5:]
    if os.path.exists(path):
        os.unlink(path)
    UnixServer.request_queue_size = 64
    srv = UnixServer(path, Handler)
    shown = "unix://" + path
else:
    host, port = where[4:].rsplit(":", 1)
    srv = TCPServer((host, int(port)), Handler)
    shown = "tcp://%s:%d" % srv.server_address[:2]
print("ready " + shown, flush=True)
srv.serve_forever()
