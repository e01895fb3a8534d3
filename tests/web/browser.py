"""Headless Chromium for the monitor's browser test and benchmarks: finding the browser, starting
`zqecg serve`, and reading a screenshot's pixels (a small PNG decoder, so no imaging library is
needed)."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib


def find_browser():
    """(chromium, chromedriver) paths, or (None, reason)."""
    chromium = os.environ.get("ZQ_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver = os.environ.get("ZQ_CHROMEDRIVER") or shutil.which("chromedriver")
    if not chromium:
        return None, "no chromium on PATH (install chromium, or set ZQ_CHROMIUM)"
    if not driver:
        return None, "no chromedriver on PATH (install chromium-driver, or set ZQ_CHROMEDRIVER)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return None, "no selenium for %s (install python3-selenium)" % sys.executable
    return (chromium, driver), None


def start_browser(chromium, driver_path, width=1280, height=900, profile_dir=None):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--force-device-scale-factor=1", "--hide-scrollbars", "--window-size=%d,%d" % (width, height)):
        options.add_argument(arg)
    if os.geteuid() == 0:  # Chromium's sandbox refuses to run as root
        options.add_argument("--no-sandbox")
    options.add_argument("--user-data-dir=" + (profile_dir or tempfile.mkdtemp(prefix="zq-chromium-")))
    options.set_capability("goog:loggingOptions", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(driver_path), options=options)


class Server:
    """`zqecg serve` on a free loopback port, stopping by itself after `seconds`."""

    def __init__(self, zqecg, home, args, seconds=120):
        self.proc = subprocess.Popen([zqecg, "serve", "--home", home, "--listen", "127.0.0.1:0", "--for", str(seconds)]
                                     + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"(http://\S+)", line)
        if not m:
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            raise RuntimeError("zqecg serve did not start: %r %s" % (line, err))
        self.url = m.group(1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return self.proc.wait()


def decode_png(data):
    """(width, height, rows) of an 8-bit RGB or RGBA PNG; rows are lists of (r, g, b)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and color in (2, 6), "only 8-bit RGB/RGBA"
            bpp = 3 if color == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def wait_for(what, predicate, timeout=30, step=0.2):
    end = time.time() + timeout
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)
