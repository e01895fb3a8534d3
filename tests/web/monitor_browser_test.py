"""The live monitor in a real browser: `zqecg serve --simulate` opened in headless Chromium.

  monitor_browser_test.py ZQECG WORKDIR [--screenshots DIR] [--clinical]

Checks that the page loads without a console error; that the trace is drawn on the grid (on the
screenshot's pixels: trace-coloured pixels along the strip, grid lines 1 mm apart with every
fifth one a major line); that the heart rate shown is the stream's; that a link loss shows as
lost and then as back; that a recording started from the page creates its record file; that the
records list it and play it back and offer its report; and that a phone-sized window needs no
sideways scrolling. With --clinical, the monitor runs the clinical layer and the AF monitor
(`serve --beats clinical --rhythm`) on wearers with frequent premature beats, one of them with
an irregular rhythm: the page shows the beats' classes (ventricular ones among them, in their
colour), the ectopic burden, and the AF badge on the irregular wearer only. Skips (ZQ_TEST_SKIPPED) where no browser is installed, unless
ZQ_REQUIRE_BROWSER=1 (CI), where that is a failure.
"""
import json
import os
import shutil
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser  # noqa: E402

MINOR = (0xF4, 0xC4, 0xC4)
MAJOR = (0xE0, 0x7A, 0x7A)


def near(c, ref, tol=24):
    return all(abs(a - b) <= tol for a, b in zip(c, ref))


def is_trace(c):
    return max(c) < 90


def api(url, path):
    base, _, query = url.partition("?")
    target = base.rstrip("/") + path + (("&" if "?" in path else "?") + query if query else "")
    with urllib.request.urlopen(target, timeout=10) as r:
        return r.read()


def check_strip_pixels(driver, wearer_id, shots, name):
    """The strip of one wearer on the screenshot: trace along it, grid at 1 mm / 5 mm."""
    canvas = driver.find_element("css selector", '[data-wearer="%s"] canvas.strip' % wearer_id)
    rect = driver.execute_script("const r = arguments[0].getBoundingClientRect();"
                                 "return [r.left, r.top, r.width, r.height];", canvas)
    px_per_mm = driver.execute_script("return window.zqMonitor.pxPerMm()")
    left, top, w, h = (int(round(v)) for v in rect)
    # Trace: the sweep area starts 8 mm in (after the calibration pulse); most columns hold
    # trace-coloured pixels (all but the sweep's erased gap and the head). On a loaded machine the
    # stream can lag for a moment and the sweep's gap widen, so the strip has a few seconds to fill.
    start = left + int(9 * px_per_mm)
    deadline = time.time() + 20
    while True:
        png = driver.get_screenshot_as_png()
        width, height, rows = browser.decode_png(png)
        assert left + w <= width and top + h <= height, "the strip lies outside the screenshot"
        columns = [x for x in range(start, left + w - 2)
                   if any(is_trace(rows[y][x]) for y in range(top, top + h))]
        share = len(columns) / float(left + w - 2 - start)
        if share > 0.8 or time.time() > deadline:
            break
        time.sleep(0.5)
    if shots:
        with open(os.path.join(shots, name), "wb") as f:
            f.write(png)
    assert share > 0.8, "the trace covers only %.0f%% of the strip" % (100 * share)

    # Grid: along a row 2.5 mm below the strip's top (between horizontal lines, above the trace),
    # the vertical lines' positions.
    y = top + int(round(2.5 * px_per_mm))
    minor, major = [], []
    x = left + 1
    while x < left + w - 1:
        c = rows[y][x]
        if near(c, MAJOR, 30):
            major.append(x)
            while x < left + w - 1 and near(rows[y][x], MAJOR, 30):
                x += 1
        elif near(c, MINOR, 14):
            minor.append(x)
            x += 1
        else:
            x += 1
    assert len(major) >= 4, "no major grid lines found along the strip (%d)" % len(major)
    lines = sorted(minor + major)
    steps = [b - a for a, b in zip(lines, lines[1:])]
    mean_step = sum(steps) / len(steps)
    assert abs(mean_step - px_per_mm) < 0.25, "grid lines %.2f px apart, a millimetre is %.2f px" % (mean_step, px_per_mm)
    assert max(steps) <= px_per_mm + 1.5, "a grid line is missing (a gap of %d px)" % max(steps)
    major_step = (major[-1] - major[0]) / float(len(major) - 1)
    assert abs(major_step - 5 * px_per_mm) < 0.5, "major lines %.2f px apart, 5 mm is %.2f px" % (major_step, 5 * px_per_mm)
    between = [sum(1 for m in minor if a < m < b) for a, b in zip(major, major[1:])]
    assert all(n == 4 for n in between), "not four minor lines between major ones: %s" % between


def clinical_run(zqecg, work, chromium, driver_path, shots):
    """serve --beats clinical --rhythm: class marks, burden and the AF badge on the page."""
    home = os.path.join(work, "home")
    # Wearer 1 irregular as atrial fibrillation (--simulate-variability is the first wearer's),
    # wearer 2 regular; both with many premature beats.
    server = browser.Server(zqecg, home, ["--simulate", "--wearers", "2", "--beats", "clinical", "--rhythm",
                                          "--simulate-pvc", "0.1", "--simulate-variability", "0.3"], seconds=200)
    driver = browser.start_browser(chromium, driver_path, 1280, 900, tempfile.mkdtemp(prefix="zq-chromium-", dir=work))
    try:
        driver.get(server.url)
        wearers = lambda: {w["id"]: w for w in driver.execute_script("return window.zqMonitor.wearers()")}  # noqa: E731
        card = lambda wid: driver.find_element("css selector", '[data-wearer="%s"]' % wid)  # noqa: E731
        badge = lambda wid: card(wid).find_element("css selector", ".af-badge")  # noqa: E731
        # The classes come some seconds after their beats; the ribbon fills with them.
        browser.wait_for("classified beats on both cards",
                         lambda: len(wearers()) == 2 and all(len(w["ribbon"]) >= 10 for w in wearers().values()),
                         timeout=60)
        browser.wait_for("a ventricular beat marked", lambda: "V" in wearers()["w1"]["ribbon"] + wearers()["w2"]["ribbon"],
                         timeout=60)
        v = card("w1").find_elements("css selector", ".beats li.V") + card("w2").find_elements("css selector", ".beats li.V")
        colour = v[0].value_of_css_property("background-color")
        assert "198, 40, 40" in colour, "a V mark is coloured %s, not the alarm red" % colour
        for wid, w in wearers().items():
            assert w["burden"] and w["burden"]["beats"] >= 10, "%s: no burden shown (%s)" % (wid, w["burden"])
            text = card(wid).find_element("css selector", ".v-burden").text
            assert "VEB" in text and "SVEB" in text, "%s: the burden reads %r" % (wid, text)
        print("beat classes shown:", {k: w["ribbon"] for k, w in wearers().items()})

        # An episode opens on the irregular wearer (about 30 s of AF, plus the classes' delay).
        browser.wait_for("the AF badge on wearer 1", lambda: badge("w1").is_displayed(), timeout=120)
        assert wearers()["w1"]["af"], "the badge shows but the page holds no AF state"
        # The regular wearer, premature beats and all, has none.
        assert not badge("w2").is_displayed() and not wearers()["w2"]["af"], "AF shown on the regular wearer"
        if shots:
            driver.save_screenshot(os.path.join(shots, "monitor-clinical.png"))
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert not errors, "console errors: %s" % errors
        print("AF badge shown on the irregular wearer")
    finally:
        driver.quit()
        server.stop()
    print("browser test (clinical) passed")
    return 0


def main():
    zqecg, work = sys.argv[1], sys.argv[2]
    shots = sys.argv[sys.argv.index("--screenshots") + 1] if "--screenshots" in sys.argv else None
    if shots:
        os.makedirs(shots, exist_ok=True)
    found, why = browser.find_browser()
    if not found:
        if os.environ.get("ZQ_REQUIRE_BROWSER") == "1":
            print("FAIL: the browser test is required here (ZQ_REQUIRE_BROWSER=1) but " + why)
            return 1
        print("ZQ_TEST_SKIPPED: " + why)
        return 0
    chromium, driver_path = found

    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if "--clinical" in sys.argv:
        return clinical_run(zqecg, work, chromium, driver_path, shots)
    home = os.path.join(work, "home")
    # Wearer 1's link drops 14 s into its stream and stays away 5 s.
    server = browser.Server(zqecg, home, ["--simulate", "--wearers", "2", "--simulate-drop", "14:5"], seconds=150)
    driver = browser.start_browser(chromium, driver_path, 1280, 900, tempfile.mkdtemp(prefix="zq-chromium-", dir=work))
    try:
        driver.get(server.url)
        wearers = lambda: driver.execute_script("return window.zqMonitor.wearers()")  # noqa: E731
        browser.wait_for("two connected wearers drawing",
                         lambda: len(wearers()) == 2 and all(w["link"] == "connected" and w["drawn"] > 1200 for w in wearers()),
                         timeout=40)
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert not errors, "console errors: %s" % errors
        print("page loaded, no console error")

        check_strip_pixels(driver, "w2", shots, "monitor-desktop.png")
        print("trace on the strip, grid lines at 1 mm and 5 mm")

        # The heart rate shown is the stream's (the API's latest values, read around the page's).
        for attempt in range(40):
            before = {w["id"]: w["values"]["heartRate"] for w in json.loads(api(server.url, "/api/wearers"))}
            shown = {w["id"]: w["heartRate"] for w in wearers()}
            after = {w["id"]: w["values"]["heartRate"] for w in json.loads(api(server.url, "/api/wearers"))}
            if all(str(before[k]) == shown[k] or str(after[k]) == shown[k] for k in shown) and \
                    all(before[k] > 0 for k in before):
                break
            time.sleep(0.3)
        else:
            raise AssertionError("the page shows heart rates %s, the stream %s / %s" % (shown, before, after))
        print("heart rate shown = stream's:", shown)

        # The link loss and the reconnection, in words.
        card = lambda: driver.find_element("css selector", '[data-wearer="w1"]')  # noqa: E731
        browser.wait_for("wearer 1 lost", lambda: card().get_attribute("data-link") == "lost", timeout=30)
        words = card().find_element("css selector", ".link-words").text
        assert "lost" in words.lower(), "the link state reads %r" % words
        if shots:
            driver.save_screenshot(os.path.join(shots, "monitor-link-lost.png"))
        browser.wait_for("wearer 1 back", lambda: card().get_attribute("data-link") == "connected", timeout=40)
        events = card().find_element("css selector", ".events").text
        assert "link lost" in events and "reconnected" in events, "the events read %r" % events
        print("link loss shown as lost, then back")

        # A recording from the page.
        w2 = driver.find_element("css selector", '[data-wearer="w2"]')
        name_box = w2.find_element("css selector", ".record-name")
        name_box.clear()
        name_box.send_keys("from-the-page")
        w2.find_element("css selector", ".record-button").click()
        browser.wait_for("recording", lambda: w2.find_element("css selector", ".record-button").text == "Stop")
        time.sleep(4)
        w2.find_element("css selector", ".record-button").click()
        browser.wait_for("saved", lambda: "Saved" in w2.find_element("css selector", ".record-state").text)
        record = os.path.join(home, "Documents", "from-the-page.bin")
        assert os.path.isfile(record) and os.path.getsize(record) >= 64 * 50, "no record file at %s" % record
        print("recording from the page:", os.path.getsize(record), "bytes")

        # The records: listed, played back, the report downloadable.
        driver.find_element("id", "tab-records").click()
        row = browser.wait_for("the record listed",
                               lambda: driver.find_elements("css selector", 'tr[data-record="from-the-page"]'))[0]
        row.find_element("css selector", "button").click()
        browser.wait_for("playback", lambda: "of" in driver.find_element("id", "player-time").text)
        if shots:
            driver.save_screenshot(os.path.join(shots, "monitor-records.png"))
        pdf = api(server.url, "/api/records/from-the-page/report.pdf")
        assert pdf.startswith(b"%PDF"), "the report is not a PDF"
        hrefs = [a.get_attribute("href") for a in row.find_elements("css selector", "a")]
        assert any(h.endswith("report.pdf") for h in hrefs) and any(h.endswith("export.edf") for h in hrefs), hrefs
        print("record listed, played back, report and export offered")

        # A phone-sized window: the cards fit, nothing scrolls sideways.
        driver.find_element("id", "tab-live").click()
        driver.set_window_size(390, 844)
        time.sleep(2)
        overflow = driver.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
        assert overflow <= 0, "the page is %d px wider than a phone's window" % overflow
        if shots:
            driver.save_screenshot(os.path.join(shots, "monitor-phone.png"))
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert not errors, "console errors: %s" % errors
        print("phone-sized window: no sideways scrolling")
    finally:
        driver.quit()
        server.stop()
    print("browser test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
