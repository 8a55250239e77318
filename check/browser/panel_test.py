#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-only
"""kyra panel in a real browser: headless Chromium (Debian's chromium and
chromium-driver, through python3-selenium) against the panel running in
the x86_64 guest on the virtual loopback board, reached through QEMU's
user-mode port forwarding from the host's 127.0.0.1 only.

    check/browser/panel_test.py [--out DIR]

Boots `vm/run x86_64 panel` (check/suites/panel/10-browser.sh is the
guest's half), then checks, as a person using the page would see it:
  - the page answers 403 without the token, and loads with it;
  - while another process holds the node the page says so and its
    controls are disabled; once the holder lets go the panel opens it;
  - dragging DAC channel 0's slider changes ADC1 channel 0's reading
    (the loopback board wires DAC n to ADC n);
  - switching output 33 lights input 1, and switching it back darkens it;
  - the plot redraws with new points;
  - requests with a foreign Origin (a page of another origin posting to
    the panel, and direct requests with a valid token) are refused and
    change nothing;
  - the timer's interrupt rate shown is near the rate set.
Figures (updates a second seen by the page, the panel's processor time in
the guest) are printed as FIGURES lines; screenshots go to DIR
(build/vm/logs by default) beside the guest's console log.
Exit status 0 when every check passed.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ARCH = "x86_64"
GUEST_LOG = os.path.join(TOP, "build", "vm", "logs", f"{ARCH}-panel.log")
BOOT_LIMIT = 150      # seconds from the boot until the panel's URL is on the console
CHECK_LIMIT = 20      # seconds for one thing to show on the page


class Failed(Exception):
    pass


failures = []


def check(what, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {what}{': ' + detail if detail else ''}", flush=True)
    if not ok:
        failures.append(what)


def free_port_pair():
    """Two consecutive free ports of 127.0.0.1 (the panel's and the
    guest's control port)."""
    for _ in range(50):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port >= 65535:
            continue
        try:
            with socket.socket() as s2:
                s2.bind(("127.0.0.1", port + 1))
            return port
        except OSError:
            continue
    raise Failed("no two consecutive free ports on 127.0.0.1")


def console():
    try:
        with open(GUEST_LOG, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_console(pattern, limit, vm):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        m = re.search(pattern, console(), re.M)
        if m:
            return m
        if vm.poll() is not None:
            raise Failed(f"the guest ended before '{pattern}' (log: {GUEST_LOG})")
        time.sleep(0.5)
    raise Failed(f"'{pattern}' not on the guest's console within {limit} s (log: {GUEST_LOG})")


def tell_guest(port, word, vm):
    """One line to the guest's control port, again until it acknowledges."""
    end = time.monotonic() + 60
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port + 1), timeout=5) as s:
                s.sendall((word + "\n").encode())
        except OSError:
            pass
        for _ in range(6):
            if re.search(rf"^PANEL-ACK {word}", console(), re.M):
                return
            time.sleep(0.5)
        if vm.poll() is not None:
            raise Failed("the guest ended")
    raise Failed(f"the guest did not take '{word}'")


def http(url, method="GET", headers=None, data=None):
    req = urllib.request.Request(url, method=method, headers=headers or {}, data=data)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode(errors="replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(errors="replace")


def browser(profile):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--window-size=1360,1040",
              f"--user-data-dir={profile}"):
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)


def until(driver, what, fn, limit=CHECK_LIMIT):
    try:
        return WebDriverWait(driver, limit, poll_frequency=0.2).until(lambda d: fn(d))
    except Exception:
        return None


def type_into(field, text, enter=True):
    """Types over a field's text as a person does (select all, type), the
    field keeping the focus throughout."""
    field.click()
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys(text + ("\n" if enter else ""))


def state(driver):
    return driver.execute_script("return window.kyra && window.kyra.state")


def adc_shown(driver, name):
    v = driver.find_element(By.ID, "adc-" + name).get_attribute("data-volts")
    return float(v) if v else None


def run_checks(driver, base, token, port, vm, out):
    url = f"{base}/?token={token}"

    # The token: refused without it (the browser shows the refusal), loads with it.
    status, body = http(base + "/")
    check("no token: 403", status == 403, f"{status} {body.strip()}")
    driver.get(base + "/")
    check("no token: the browser shows the refusal",
          "token is needed" in driver.find_element(By.TAG_NAME, "body").text)
    status, _ = http(base + "/panel.js")
    check("no token: the script is refused too", status == 403, str(status))
    status, _ = http(f"{base}/?token={'0' * len(token)}")
    check("a wrong token: 403", status == 403, str(status))

    driver.get(url)
    check("with the token: the page loads", driver.title == "KYRA-PCI panel", driver.title)

    # Held by another process: said so, nothing to drive.
    held = until(driver, "held", lambda d: (state(d) or {}).get("held"))
    check("node held: the page says so", bool(held) and
          "held by another process" in driver.find_element(By.ID, "banner").text,
          driver.find_element(By.ID, "banner").text)
    status, body = http(f"{base}/api/dac", "POST", {"X-Kyra-Token": token}, b"channel=0&volts=1")
    check("node held: a change is refused", status == 409, f"{status} {body.strip()}")
    driver.save_screenshot(os.path.join(out, "panel-held.png"))

    tell_guest(port, "release", vm)
    check("holder gone: the panel opens the board",
          bool(until(driver, "open", lambda d: (state(d) or {}).get("open"))))
    until(driver, "adc rows", lambda d: d.find_elements(By.ID, "adc-ADC1.0"))
    until(driver, "dac rows", lambda d: d.find_elements(By.ID, "dac-slider-0"))

    # The plot is fed by a scan: every scan, 200 a second.
    until(driver, "scan points", lambda d: len(d.execute_script("return window.kyra.history")) > 400)
    s = state(driver)
    dts = driver.execute_script("const h = window.kyra.history; return h.slice(1).map((p, i) => p.t - h[i].t)")
    dt = sorted(dts)[len(dts) // 2] if dts else None
    check("the plot comes from a scan at 200 a second", s["adc"]["source"] == "scan" and s["adc"]["rate"] == 200 and
          dt is not None and abs(dt - 0.005) < 0.0005, f"{s['adc']['source']}, median spacing {dt}")

    # Foreign origins: a page of another origin (data: URL, Origin null)
    # posts to the panel as a browser lets any page do; then direct
    # requests with the right token but a foreign Origin.
    line_before = state(driver)["lines"]["out"][32]
    driver.execute_script("window.open('about:blank')")
    main, attacker = driver.window_handles[0], driver.window_handles[-1]
    driver.switch_to.window(attacker)
    driver.get("data:text/html,<title>other</title><script>"
               f"fetch('{base}/api/line',{{method:'POST',mode:'no-cors',"
               "headers:{'Content-Type':'application/x-www-form-urlencoded'},body:'line=33&level=1'});"
               f"fetch('{base}/api/state?token={token}').then(r=>document.title='read '+r.status,"
               "e=>document.title='refused');</script>")
    until(driver, "attack done", lambda d: d.title != "other", 10)
    check("foreign page: cannot read the state even with the token", driver.title == "refused", driver.title)
    driver.close()
    driver.switch_to.window(main)
    for hdrs, what in (({"Origin": "http://evil.example"}, "foreign Origin"),
                       ({"Origin": "null"}, "Origin null"),
                       ({"Sec-Fetch-Site": "cross-site"}, "cross-site fetch")):
        status, _ = http(f"{base}/api/state?token={token}", headers=hdrs)
        check(f"{what} with the token: GET refused", status == 403, str(status))
        status, _ = http(f"{base}/api/line", "POST", dict(hdrs, **{"X-Kyra-Token": token}), b"line=33&level=1")
        check(f"{what} with the token: POST refused", status == 403, str(status))
    status, _ = http(f"{base}/api/state?token={token}", headers={"Origin": base})
    check("own Origin: GET answered", status == 200, str(status))
    status, _ = http(f"{base}/api/state?token={token}", headers={"Host": "attacker.example:80"})
    check("a foreign Host (DNS rebinding): refused", status == 403, str(status))
    time.sleep(1)
    check("foreign requests changed no output", state(driver)["lines"]["out"][32] == line_before,
          state(driver)["lines"]["out"][32])

    # DAC slider -> ADC reading (loopback DAC n -> ADC n).
    slider = driver.find_element(By.ID, "dac-slider-0")
    width = slider.size["width"]
    for frac in (0.75, 0.3):
        ActionChains(driver).move_to_element_with_offset(slider, 0, 0).click_and_hold() \
            .move_by_offset(int(width * (frac - 0.5)), 0).release().perform()
        want = float(slider.get_attribute("value"))
        got = until(driver, "adc follows", lambda d: (lambda v: v if v is not None and abs(v - want) < 0.02 else None)(
            adc_shown(d, "ADC1.0")))
        check(f"DAC 0 slider dragged to {want:+.2f} V: ADC1.0 reads it", got is not None,
              f"ADC1.0 shows {adc_shown(driver, 'ADC1.0')}")
    field = driver.find_element(By.ID, "dac-field-1")
    type_into(field, "-3.25")
    got = until(driver, "adc1 follows", lambda d: (lambda v: v if v is not None and abs(v + 3.25) < 0.02 else None)(
        adc_shown(d, "ADC1.1")))
    check("DAC 1 field set to -3.25 V: ADC1.1 reads it", got is not None, f"ADC1.1 shows {adc_shown(driver, 'ADC1.1')}")

    # Output 33 -> input 1.
    out33 = driver.find_element(By.ID, "line-33")
    lamp1 = driver.find_element(By.ID, "line-1")
    if "high" in out33.get_attribute("class"):
        out33.click()
        until(driver, "33 low", lambda d: "high" not in lamp1.get_attribute("class"))
    out33.click()
    check("output 33 switched on: input 1 lights",
          bool(until(driver, "1 lit", lambda d: "high" in lamp1.get_attribute("class"))))
    check("output 33 shows on", "high" in out33.get_attribute("class"))
    others = [n for n in range(2, 33) if "high" in driver.find_element(By.ID, f"line-{n}").get_attribute("class")]
    check("no other input lit", not others, str(others))

    # Timer and interrupt rate.
    hz = driver.find_element(By.ID, "timer-hz")
    type_into(hz, "1000", enter=False)
    driver.find_element(By.ID, "timer-start").click()
    rate = until(driver, "irq rate", lambda d: (lambda s: s["timer"]["irq_rate"] if s and s.get("timer") and
                                                 s["timer"]["irq_rate"] > 0 else None)(state(d)), 30)
    check("timer at 1000 Hz: the interrupt rate shown is near it", rate is not None and 800 <= rate <= 1200,
          f"{rate} a second")
    check("the timer is the page's: the channels are polled", state(driver)["adc"]["source"] == "polled")

    # The plot: new frames with new points, and the picture changes.
    f0 = driver.execute_script("return window.kyra.frames")
    img0 = driver.execute_script("return document.getElementById('plot').toDataURL()")
    time.sleep(2)
    f1 = driver.execute_script("return window.kyra.frames")
    img1 = driver.execute_script("return document.getElementById('plot').toDataURL()")
    check("the plot redraws", f1 > f0 and img1 != img0, f"{f1 - f0} frames in 2 s")
    npts = driver.execute_script("return window.kyra.history.length")
    check("the plot holds the last seconds", npts > 10, f"{npts} points")

    # Update rate as the page sees it, over 10 s
    # (meanwhile DAC 2 steps through a few levels, which the plot shows)
    u0 = driver.execute_script("return window.kyra.updates")
    t0 = time.monotonic()
    field = driver.find_element(By.ID, "dac-field-2")
    for v in ("6", "2", "-2", "-6", "0"):
        type_into(field, v)
        time.sleep(2)
    u1 = driver.execute_script("return window.kyra.updates")
    steps = driver.execute_script("return window.kyra.history.map(p => p.v[2])")
    seen = {round(v) for v in steps}
    check("DAC 2 typed through 6, 2, -2, -6, 0 V: the plot's ADC1.2 shows each level",
          {6, 2, -2, -6, 0} <= seen, str(sorted(seen)))
    rate = (u1 - u0) / (time.monotonic() - t0)
    print(f"FIGURES panel page_updates_per_s={rate:.2f} (asked 10)", flush=True)
    check("updates arrive near the panel's rate (10 a second)", 7 <= rate <= 11, f"{rate:.2f}")

    driver.execute_script("window.scrollTo(0, 0); document.activeElement.blur()")
    time.sleep(0.3)
    driver.save_screenshot(os.path.join(out, "panel.png"))
    print(f"screenshot: {os.path.join(out, 'panel.png')}", flush=True)

    driver.find_element(By.ID, "timer-stop").click()
    check("timer stopped: the plot's scan again",
          bool(until(driver, "scan again", lambda d: state(d)["adc"]["source"] == "scan")))
    out33.click()
    tell_guest(port, "done", vm)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default=os.path.join(TOP, "build", "vm", "logs"))
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    for tool in ("/usr/bin/chromium", "/usr/bin/chromedriver"):
        if not os.access(tool, os.X_OK):
            print(f"panel_test: {tool} missing: scripts/install-deps browser", file=sys.stderr)
            return 1

    # Built first, so that the boot's time limit counts the boot alone.
    build = subprocess.run(["make", "-s", "--no-print-directory", "-C", os.path.join(TOP, "vm"), f"ARCH={ARCH}",
                            f"JOBS={os.environ.get('JOBS', '4')}", "panel"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if build.returncode != 0:
        print(build.stdout, file=sys.stderr)
        print(f"panel_test: the {ARCH} guest's build failed", file=sys.stderr)
        return 1

    port = free_port_pair()
    # The guest keeps the host's clock (no instruction clock): an idle guest
    # on the instruction clock runs its time ahead of the host's, and its
    # network timeouts pass before the browser's packets arrive.
    env = dict(os.environ, KYRA_VM_HOSTFWD=f"{port} {port + 1}", KYRA_VM_NOBUILD="1", KYRA_VM_ICOUNT="off",
               KYRA_ENV=(os.environ.get("KYRA_ENV", "") + f" PANEL_PORT={port}").strip())
    print(f"panel_test: guest {ARCH}, the host's 127.0.0.1:{port} forwarded to the panel", flush=True)
    # The console of an earlier run must not be taken for this one's.
    if os.path.exists(GUEST_LOG):
        os.remove(GUEST_LOG)
    vm = subprocess.Popen([os.path.join(TOP, "vm", "run"), ARCH, "panel"], env=env)
    profile = tempfile.mkdtemp(prefix="kyra-panel-chromium.")
    driver = None
    try:
        m = wait_console(r"^PANEL-URL (http://\S+)", BOOT_LIMIT, vm)
        guest_url = m.group(1)
        token = guest_url.split("token=", 1)[1]
        base = f"http://127.0.0.1:{port}"
        print(f"panel_test: the guest's panel at {guest_url}, reached as {base}", flush=True)
        driver = browser(profile)
        run_checks(driver, base, token, port, vm, args.out)
    except Failed as e:
        check(str(e), False)
    except Exception as e:  # a browser or network error ends the checks, not the guest
        check(f"the checks stopped: {type(e).__name__}: {e}", False)
    finally:
        if driver:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    try:
        rc = vm.wait(timeout=120)
    except subprocess.TimeoutExpired:
        vm.kill()
        rc = vm.wait()
    check("the guest's suite passed", rc == 0, f"vm/run status {rc}")
    for line in re.findall(r"^FIGURES panel .*$", console(), re.M):
        print(line, flush=True)
    print(f"panel_test: {len(failures)} failed" + (": " + "; ".join(failures) if failures else ""), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
