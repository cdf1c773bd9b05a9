"""Idle CPU of the launcher against a bare WebKitGTK window (run by bench/bench_idle).

Runs on the display bench_idle made. Measures the CPU-seconds per second of
a whole process tree: the process itself, its live descendants and what
its reaped children used (cutime/cstime), so short-lived helpers count too.
"""

import argparse
import os
import subprocess
import sys
import time

CLK = os.sysconf("SC_CLK_TCK")

# Where the demo's screens put the controls the bench clicks, in window
# coordinates of the 900x620 window.
SIGN_IN = (450, 410)
USERNAME_CONTINUE = (450, 469)
TERMS_BOX, TERMS_ACCEPT = (261, 349), (495, 435)
SKIP_SKIN = (450, 499)
OPEN_WORLD_BOX, OPEN_WORLD_OK = (204, 354), (450, 402)
SKINS_BUTTON = (790, 212)

BARE_PAGE = """
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2
w = Gtk.Window(); w.set_default_size(900, 620)
v = WebKit2.WebView(); w.add(v)
v.load_html("<body style='background:#0b0a0a;color:#eee;font-family:sans-serif'>"
            "<h1>A still page</h1><p>Nothing here moves.</p></body>", "about:blank")
w.connect("destroy", Gtk.main_quit); w.show_all(); Gtk.main()
"""


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    return text[text.rindex(")") + 2 :].split()


def tree(root):
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            ppid = int(stat_fields(name)[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(name))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def thread_seconds(pid):
    """CPU-seconds of each live thread, from the scheduler's nanosecond count.

    The clock ticks of /proc/PID/stat are truncated to 10 ms per reading,
    which is as large as a whole idle page's cost over 10 s.
    """
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                out[tid] = int(f.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            continue
    return out


def tree_cpu(root):
    """CPU-seconds of the tree: per (process, thread), and what reaped children used."""
    by_key = {}
    for pid in tree(root):
        try:
            f = stat_fields(pid)
            with open(f"/proc/{pid}/comm") as c:
                name = c.read().strip()
        except OSError:
            continue
        for tid, seconds in thread_seconds(pid).items():
            by_key[(pid, name, tid)] = seconds
        by_key[(pid, "reaped helpers", "")] = (int(f[13]) + int(f[14])) / CLK
    return by_key


def measure(root, seconds):
    """CPU-seconds per second of the tree, in total and per process name."""
    before = tree_cpu(root)
    time.sleep(seconds)
    after = tree_cpu(root)
    parts = {}
    for key, used in after.items():
        parts[key[1]] = parts.get(key[1], 0) + (used - before.get(key, 0)) / seconds
    return sum(parts.values()), parts


def xdo(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout.strip()


def click(window, point, settle=1.0):
    xdo("mousemove", "--window", window, str(point[0]), str(point[1]))
    time.sleep(0.2)
    xdo("click", "1")
    time.sleep(settle)


def park_pointer():
    xdo("mousemove", "1270", "790")


def shot(out, name):
    subprocess.run(["import", "-window", "root", os.path.join(out, f"{name}.png")], check=False)


def find_window(pid, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True, text=True)
        ids = r.stdout.split()
        if ids:
            return ids[0]
        time.sleep(0.05)
    raise SystemExit("bench_idle: the launcher window did not appear")


def count_pixels(box, test):
    """Pixels of a screen box (root window coordinates) that pass test(r, g, b)."""
    import gi

    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    x0, y0, x1, y1 = box
    pix = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x0, y0, x1 - x0, y1 - y0)
    if pix is None:
        return 0
    data, stride, n = pix.get_pixels(), pix.get_rowstride(), pix.get_n_channels()
    count = 0
    for y in range(pix.get_height()):
        for i in range(y * stride, y * stride + pix.get_width() * n, n):
            if test(data[i], data[i + 1], data[i + 2]):
                count += 1
    return count


def wait_log(path, text, timeout):
    end = time.time() + timeout
    while time.time() < end:
        with open(path, errors="replace") as f:
            if text in f.read():
                return time.time()
        time.sleep(0.02)
    return None


def bare_baseline(seconds, settle):
    p = subprocess.Popen(["/usr/bin/python3", "-c", BARE_PAGE], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        find_window(p.pid)
        time.sleep(settle)
        return measure(p.pid, seconds)[0]
    finally:
        p.terminate()
        p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--launcher", required=True)
    ap.add_argument("--world", required=True)
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--seconds", type=float, default=10)
    a = ap.parse_args()
    settle = 4.0

    bare_before = bare_baseline(a.seconds, settle)

    world_log = open(os.path.join(a.out, "world.log"), "w")
    world = subprocess.Popen([a.world, "--scenario", a.scenario, "--port", "47800"], stdout=subprocess.PIPE, stderr=world_log, text=True)
    if not world.stdout.readline():
        raise SystemExit("bench_idle: the local world did not start (is port 47800 in use?)")
    log_path = os.path.join(a.out, "launcher.log")
    log = open(log_path, "w")
    started = time.time()
    launcher = subprocess.Popen([a.launcher], stdout=log, stderr=subprocess.STDOUT)
    results = []
    try:
        window = find_window(launcher.pid)
        geometry = dict(
            line.strip().split("=", 1)
            for line in xdo("getwindowgeometry", "--shell", window).splitlines()
            if "=" in line
        )
        wx, wy = int(geometry["X"]), int(geometry["Y"])
        loaded = wait_log(log_path, "main window loaded", 30)
        # The sign-in title and button: bright text once the first screen is drawn.
        content_box = (wx + 250, wy + 310, wx + 650, wy + 430)
        # The background's moon: the page's first paint.
        moon_box = (wx + 250, wy + 70, wx + 280, wy + 100)
        painted = content = None
        end = time.time() + 20
        while time.time() < end and content is None:
            if painted is None and count_pixels(moon_box, lambda r, g, b: r > 80) > 100:
                painted = time.time()
            if count_pixels(content_box, lambda r, g, b: min(r, g, b) > 200) > 300:
                content = time.time()
            time.sleep(0.02)
        park_pointer()
        time.sleep(settle)
        shot(a.out, "signin")
        results.append(("sign-in screen", measure(launcher.pid, a.seconds)))

        click(window, SIGN_IN, 3)
        xdo("type", "--delay", "40", "Idle_bench")
        time.sleep(1.5)
        click(window, USERNAME_CONTINUE, 2.5)
        click(window, TERMS_BOX, 0.5)
        click(window, TERMS_ACCEPT, 2.5)
        click(window, SKIP_SKIN, 6)
        click(window, OPEN_WORLD_BOX, 0.5)
        click(window, OPEN_WORLD_OK, 1)
        park_pointer()
        time.sleep(settle * 2)  # the game files and the mod pack settle
        shot(a.out, "home")
        results.append(("home screen", measure(launcher.pid, a.seconds)))

        click(window, SKINS_BUTTON, settle)
        park_pointer()
        time.sleep(1)
        shot(a.out, "skins")
        results.append(("skin editor", measure(launcher.pid, a.seconds)))

        xdo("windowunmap", window)
        time.sleep(1)
        results.append(("skin editor, window hidden", measure(launcher.pid, a.seconds)))
        xdo("windowmap", window)
    finally:
        launcher.terminate()
        try:
            launcher.wait(10)
        except subprocess.TimeoutExpired:
            launcher.kill()
        world.terminate()
        world.wait()
    bare = (bare_before + bare_baseline(a.seconds, settle)) / 2

    print(f"bare WebKitGTK window, still page: {bare:.4f} CPU-s/s (mean of a run before and after)")
    for name, (value, parts) in results:
        ratio = value / bare if bare > 0 else float("inf")
        shares = ", ".join(f"{k} {v:.4f}" for k, v in sorted(parts.items(), key=lambda kv: -kv[1]) if v >= 0.00005)
        print(f"{name + ':':28} {value:.4f} CPU-s/s  ratio {ratio:.2f}x  ({shares})")
    if loaded and painted and content:
        print(f"page's first paint {painted - loaded:+.2f} s after 'main window loaded'; "
              f"first screen's content {content - painted:+.2f} s after the first paint")
    else:
        print("first screen's content: not seen")
    print(f"screenshots and logs: {a.out}")


if __name__ == "__main__":
    sys.exit(main())
