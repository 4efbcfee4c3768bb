"""The window under load: Calvoran with its window shown on a virtual display (Xvfb) against
Calvoran headless, each driven by wrk with small GETs (a new connection per request) to a
loopback nginx. Prints both rates, their ratio, and whether the window kept redrawing while the
load ran (the screen compared once a second). Started by bench/window-load."""

import argparse
import hashlib
import os
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as lib  # noqa: E402

PACKAGES = ["nginx-light", "wrk", "xvfb", "x11-apps", "cmake", "ninja-build", "g++"]
MIN_SHARE = 0.8


def start_display(procs, work):
    """A private Xvfb; returns its DISPLAY value."""
    read_end, write_end = os.pipe()
    procs.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24",
                 "-nolisten", "tcp"], log=os.path.join(work.path, "xvfb.log"),
                pass_fds=(write_end,))
    os.close(write_end)
    with os.fdopen(read_end, "rb", buffering=0) as pipe:
        number = lib.read_line(pipe, 20)
    return ":" + number


def screen_hash(display):
    shot = subprocess.run(["xwd", "-root", "-silent", "-display", display],
                          capture_output=True, timeout=20).stdout
    return hashlib.sha256(shot).hexdigest(), shot


def run_once(procs, work, options, origin, display, tag):
    """Starts Calvoran (with its window when display is given), drives it with wrk, stops it.
    Returns (requests per second, [screen changed in each interval] or None)."""
    port = lib.free_port()
    home = work.sub(tag)
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"))
    env.pop("QT_QPA_PLATFORM", None)
    template = options.calvoran
    if display:
        env["DISPLAY"] = display
        template = template.replace("--headless", "").strip()
    proc = procs.start(lib.calvoran_argv(template, port), log=os.path.join(home, "output.log"),
                       stdout=subprocess.DEVNULL, env=env)
    try:
        lib.wait_port(port, proc)
        url = f"http://127.0.0.1:{origin}/small"
        time.sleep(1 if display else 0)  # let the window map and paint once
        lib.wrk(port, url, 1)  # warm-up
        if not display:
            return lib.wrk(port, url, options.seconds)["rps"], None
        load = subprocess.Popen(lib.wrk_argv(port, url, options.seconds),
                                stdout=subprocess.PIPE, text=True)
        try:
            changes = []
            last, shot = screen_hash(display)
            started = time.monotonic()
            # Sample only while wrk surely runs: its start-up and its end are left out.
            while time.monotonic() - started < options.seconds - 1:
                time.sleep(1)
                now, shot = screen_hash(display)
                changes.append(now != last)
                last = now
            out = load.communicate(timeout=options.seconds + 60)[0]
        finally:
            if load.poll() is None:
                load.kill()
                load.wait()
        if options.shot:
            with open(options.shot, "wb") as f:
                f.write(shot)
        return lib.wrk_result(out)["rps"], changes
    finally:
        procs.stop(proc)


def parse():
    parser = argparse.ArgumentParser(
        prog="bench/window-load",
        description="Calvoran's window under load against Calvoran headless.")
    parser.add_argument("--rounds", type=int, default=2,
                        help="alternating headless/window runs (default 2)")
    parser.add_argument("--seconds", type=int, default=8, help="length of each wrk run")
    parser.add_argument("--calvoran", default=lib.DEFAULT_CALVORAN,
                        help="command that starts Calvoran headless; {build} and {port} are "
                             "replaced, and --headless is dropped for the window run")
    parser.add_argument("--shot", help="keep the last screenshot (xwd format) in this file")
    parser.add_argument("--build", action="store_true", help="rebuild Calvoran first")
    parser.add_argument("--no-install", action="store_true", help="skip the package check")
    return parser.parse_args()


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    options = parse()
    if not options.no_install:
        lib.ensure_packages(PACKAGES)
    lib.build(options.calvoran, options.build)
    lib.raise_file_limit()
    procs = lib.Processes()
    work = lib.WorkDir()
    headless, window, changes = [], [], []
    try:
        origin = lib.start_origin(procs, work)
        display = start_display(procs, work)
        for r in range(options.rounds):
            lib.say(f"round {r + 1} of {options.rounds}: headless")
            rps, _ = run_once(procs, work, options, origin, None, f"headless{r}")
            headless.append(rps)
            lib.say(f"round {r + 1} of {options.rounds}: window on {display}")
            rps, seen = run_once(procs, work, options, origin, display, f"window{r}")
            window.append(rps)
            changes += seen
    finally:
        procs.stop_all()
        work.remove()
    report(headless, window, changes)


def report(headless, window, changes):
    best_headless = max((v for v in headless if v), default=None)
    best_window = max((v for v in window if v), default=None)
    print("Calvoran's window under load (small GETs, a new connection per request; "
          f"best of {len(headless)} runs each)\n")
    print(f"headless         req/s  {best_headless or 0:>9.0f}   runs: " +
          ", ".join(f"{v:.0f}" for v in headless if v))
    print(f"window (Xvfb)    req/s  {best_window or 0:>9.0f}   runs: " +
          ", ".join(f"{v:.0f}" for v in window if v))
    if best_headless and best_window:
        share = best_window / best_headless
        verdict = "PASS" if share >= MIN_SHARE else "MISS"
        print(f"window/headless         {share:>9.0%}   {verdict} >= {MIN_SHARE:.0%}")
    else:
        print("window/headless               n/a   a run failed")
    changed = sum(changes)
    verdict = "PASS" if changes and changed == len(changes) else "MISS"
    print(f"screen changed in {changed} of {len(changes)} one-second intervals under load   "
          f"{verdict} (every interval)")


if __name__ == "__main__":
    main()
