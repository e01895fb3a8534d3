#!/usr/bin/env python3
"""A stand-in object store and report service on loopback for the command-line upload tests.

upload_servers.py PORTFILE LOGFILE [PUT_DELAY_SECONDS]

Listens on 127.0.0.1 (a free port, written to PORTFILE once it listens). Every PUT is answered
200 and logged as "PUT <path>"; every POST to /zq/sdk/ecg_data is answered {"code":200} and
logged as "REPORT <body on one line>". No signature is checked: the library's own tests do that.
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port_file, log_file = sys.argv[1], sys.argv[2]
put_delay = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
lock = threading.Lock()


def note(line):
    with lock, open(log_file, "a", encoding="utf-8") as f:
        f.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def answer(self, status, text=b""):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def do_PUT(self):
        self.body()
        time.sleep(put_delay)
        note("PUT " + self.path)
        self.answer(200)

    def do_POST(self):
        data = self.body()
        if self.path != "/zq/sdk/ecg_data":
            self.answer(404)
            return
        note("REPORT " + json.dumps(json.loads(data.decode("utf-8")), sort_keys=True))
        self.answer(200, b'{"code":200}')

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.replace(port_file + ".tmp", port_file)
server.serve_forever()
