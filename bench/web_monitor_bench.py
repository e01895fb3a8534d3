"""The live monitor's figures: latency from a notification entering the processor to its samples
being drawn in the page, the frames per second the page draws, and how many viewers one core
serves, all at 3 simulated wearers in real time.

  /usr/bin/python3 bench/web_monitor_bench.py [ZQECG] [--seconds 30] [--viewers 0,10,20,40] [--clinical]

--clinical runs the monitor with the clinical layer and the AF monitor on (`serve --beats
clinical --rhythm`), so the same figures show what they cost.

One headless Chromium shows the page (1280 x 900); it reports, twice a second per wearer, the
last sample it has drawn, and the server takes the time since that sample's frame entered the
processor (so the figure covers the pipeline, the server, the socket, the page's play-out and its
drawing; the report's own trip back only adds to it). Extra viewers are plain WebSocket clients
that read everything the server sends; the server's CPU time comes from /proc for each step.
"""
import base64
import json
import os
import socket
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import browser  # noqa: E402


def api(url, path, post=False):
    req = urllib.request.Request(url.rstrip("/") + path, data=b"{}" if post else None, method="POST" if post else "GET")
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read())


class Viewer(threading.Thread):
    """A WebSocket viewer that keeps up: reads and discards every byte."""

    def __init__(self, host, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection((host, port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /ws HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host, port, key)).encode())
        self.bytes = 0
        self.running = True

    def run(self):
        while self.running:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            self.bytes += len(data)

    def stop(self):
        self.running = False
        self.sock.close()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    args = sys.argv[1:]
    zqecg = args[0] if args and not args[0].startswith("--") else "build/ci/tools/zqecg/zqecg"
    seconds = float(args[args.index("--seconds") + 1]) if "--seconds" in args else 30
    steps = [int(v) for v in (args[args.index("--viewers") + 1] if "--viewers" in args else "0,10,20,40").split(",")]
    found, why = browser.find_browser()
    if not found:
        print("web_monitor_bench: " + why)
        return 1
    chromium, driver_path = found
    work = tempfile.mkdtemp(prefix="zq-web-bench-")
    clinical = ["--beats", "clinical", "--rhythm"] if "--clinical" in args else []
    server = browser.Server(zqecg, os.path.join(work, "home"),
                            ["--simulate", "--wearers", "3", "--max-clients", str(max(steps) + 16)] + clinical,
                            seconds=int(seconds * (len(steps) + 1) + 60))
    host, port = server.url.split("//")[1].rstrip("/").split(":")
    driver = browser.start_browser(chromium, driver_path, 1280, 900, os.path.join(work, "chromium"))
    viewers = []
    try:
        driver.get(server.url)
        browser.wait_for("the page drawing", lambda: all(w["drawn"] > 1000 for w in
                                                         driver.execute_script("return window.zqMonitor.wearers()")), 40)
        print("3 wearers%s, %g s per step, server pid %d" % (" (clinical layer and AF monitor)" if clinical else "", seconds,
                                                             server.proc.pid))
        print("viewers\tlatency p50 ms\tp95 ms\tmax ms\tpage fps\tserver CPU %\tdropped")
        for n in steps:
            while len(viewers) < n - 1:  # the page is one of them
                v = Viewer(host, int(port))
                v.start()
                viewers.append(v)
            time.sleep(2)
            api(server.url, "/api/stats/reset", post=True)
            cpu0, t0 = cpu_seconds(server.proc.pid), time.time()
            time.sleep(seconds)
            cpu1, t1 = cpu_seconds(server.proc.pid), time.time()
            s = api(server.url, "/api/stats")
            fps = sorted(s["fps"].values())
            l = s["latencyMs"]
            print("%d\t%.1f\t%.1f\t%.1f\t%.0f\t%.1f\t%d" % (max(n, 1), l["p50"], l["p95"], l["max"],
                                                            sum(fps) / len(fps) if fps else 0,
                                                            100 * (cpu1 - cpu0) / (t1 - t0), s["droppedMessages"]))
            sys.stdout.flush()
    finally:
        for v in viewers:
            v.stop()
        driver.quit()
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
