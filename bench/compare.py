"""Measures Calvoran against tinyproxy, squid and privoxy, and against no proxy at all, on
loopback, and prints one table. Started by bench/compare; see the README's Benchmark section."""

import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from typing import Callable, Optional

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib as lib  # noqa: E402

PACKAGES = ["tinyproxy", "squid", "privoxy", "nginx-light", "wrk", "cmake", "ninja-build", "g++"]
COLUMNS = ["direct", "calvoran", "tinyproxy", "squid", "privoxy"]
PEERS = ["tinyproxy", "squid", "privoxy"]
# In the order they run whatever order --rows gives: "held" comes last, as its memory row
# reads what every earlier row left behind.
GROUPS = ["small", "kept", "big", "upload", "rtt", "bulk", "idle", "many", "burst", "far", "parent",
          "held"]
# Rows that read how much memory connections add: every proxy is started afresh for each of their
# runs, as one that has grown for an earlier run would show next to nothing the next time.
FRESH = {"idle", "held"}

PING_COUNT = 2000
PING_SIZE = 64
BULK_BYTES = 1 << 30
IDLE_TUNNELS = 1000
MANY_TUNNELS = 5000
UPLOAD_BYTES = 256 * 1024 * 1024
BURST_SIZE = 128
BURST_ROUNDS = 5
HELD = 3000
HOLD_SECONDS = 150  # bench_client's bound for opening them all
SETTLE_SECONDS = 10  # after the last close, before the memory that is left is read
FAR_DELAY_MS = 20  # the far origin's round trip
FAR_IDLE_MS = 1000  # it closes a connection that stays quiet this long
FAR_SIZE = 20 * 1024
FAR_ONE = 60  # GETs on one client connection
FAR_CLIENTS = 30  # clients one after another, each with FAR_EACH GETs on its connection
FAR_EACH = 2


# ---------------------------------------------------------------- the proxies under test

class Endpoint:
    """One column of the table: a proxy we start, or the origin reached directly."""

    def __init__(self, name, parent=None, home=None):
        self.name = name
        self.home = home or (name + "-front" if parent else name)  # its own work directory
        # Another Endpoint: the parent proxy this one sends everything on to.
        self.parent = parent
        self.port = None
        self.proc = None
        self.idle_kib = None  # resident memory right after start

    @property
    def proxied(self):
        return self.name != "direct"

    def client_args(self):
        return ["--proxy", f"127.0.0.1:{self.port}"] if self.proxied else []

    def start(self, procs, work, options):
        if not self.proxied:
            return
        self.port = lib.free_port()
        home = work.sub(self.home, owner="proxy" if self.name == "squid" else None)
        argv, env = self.command(home, options)
        # Calvoran's log lines go to /dev/null, as the peers' logging is off; errors are kept.
        log = os.path.join(home, "output.log")
        self.proc = procs.start(argv, log=log, env=env, cwd=home,
                                stdout=subprocess.DEVNULL if self.name == "calvoran" else None)
        try:
            lib.wait_port(self.port, self.proc)
        except RuntimeError as e:
            with open(log, errors="replace") as f:
                said = " ".join(f.read().split()[-40:])
            raise RuntimeError(f"{e}; it said: {said or 'nothing'}") from None
        time.sleep(0.5)  # what it allocates as it starts up
        self.idle_kib = lib.rss_kib(self.proc.pid)

    def stop(self, procs):
        if self.proc:
            procs.stop(self.proc)
        self.proc = None

    def command(self, home, options):
        port = self.port
        env = dict(os.environ)
        if self.name == "calvoran":
            env["XDG_CONFIG_HOME"] = os.path.join(home, "config")  # private settings
            argv = lib.calvoran_argv(options.calvoran, port)
            if self.parent:
                # The origin is on loopback, which goes direct by default.
                argv += ["--upstream", f"http://127.0.0.1:{self.parent.port}",
                         "--no-upstream", "none"]
            return argv, env
        conf = os.path.join(home, self.name + ".conf")
        if self.name == "tinyproxy":
            # No ConnectPort line: CONNECT goes to any port. No Allow line: any client.
            text = f"""Port {port}
Listen 127.0.0.1
Timeout 600
MaxClients 20000
LogLevel Critical
PidFile "{home}/tinyproxy.pid"
"""
            if self.parent:
                text += f"Upstream http 127.0.0.1:{self.parent.port}\n"
            argv = ["tinyproxy", "-d", "-c", conf]
        elif self.name == "privoxy":
            # No filterfile and no logfile; one action that lets CONNECT reach any port. Its
            # listen queue (128 by default) overflows while it pauses accepting among thousands
            # of held connections, and each connect that overflows waits a second. It gets the
            # system's maximum, as squid here has (4096; tinyproxy listens with 1024).
            with open(os.path.join(home, "bench.action"), "w") as f:
                f.write("{+limit-connect{1-}}\n/\n")
            text = f"""confdir {home}
actionsfile bench.action
listen-address 127.0.0.1:{port}
enable-remote-toggle 0
enable-edit-actions 0
max-client-connections 20000
listen-backlog 4096
"""
            argv = ["privoxy", "--no-daemon", conf]
        elif self.name == "squid":
            # As root squid switches to the proxy user, which owns home. With its default
            # request buffer (512 KB) it drops most 256 MiB uploads midway when the client sends
            # faster than the origin takes them: it reads zero bytes into the full buffer and
            # takes that for the client's close. A larger buffer lets it carry them.
            text = f"""http_port 127.0.0.1:{port}
http_access allow all
cache deny all
cache_mem 0 MB
access_log none
cache_log /dev/null
pid_filename {home}/squid.pid
coredump_dir {home}
netdb_filename none
pinger_enable off
max_filedescriptors 16384
shutdown_lifetime 0 seconds
client_request_buffer_max_size 4 MB
"""
            argv = ["squid", "-N", "-f", conf]
        else:
            raise ValueError(self.name)
        with open(conf, "w") as f:
            f.write(text)
        return argv, env


# ---------------------------------------------------------------- the rows

@dataclass
class Row:
    key: str
    label: str
    better: str  # "higher", "lower" or "all" (a count that must be complete)
    digits: int = 0
    direct: bool = True
    target: Optional[Callable] = None  # (calvoran, peer, direct) -> (bool, text)
    needs: tuple = ()  # the figures the target compares with: "peer", "direct"
    peer: Optional[str] = None  # the peer the target compares with; None: the best one


def need(*checks):
    """Combines (ok, text) checks into one."""
    return all(ok for ok, _ in checks), ", ".join(text for _, text in checks)


def target_small(c, p, d):
    return need((c >= 1.5 * p, ">=1.5x peer"),
                (c >= 0.4 * d, f">=40% direct ({c / d:.0%})"))


def target_big(c, p, d):
    return need((c >= 3 * p, ">=3x peer"), (c >= 0.5 * d, f">=50% direct ({c / d:.0%})"))


def target_kept(c, p, d):
    return c >= 2 * p, ">=2x peer"


def target_far_one(c, p, d):
    return need((c <= 1.05 * d, f"<=1.05x direct ({c / d:.2f}x)"), (c <= p, "<=squid"))


def target_far_many(c, p, d):
    return need((c <= 0.85 * d, f"<=0.85x direct ({c / d:.2f}x)"), (c <= p, "<=squid"))


def target_rss(c, p, d):
    return c < 32, "<32 MiB"


def target_rtt(c, p, d):
    return need((c <= d + 30, f"<=direct+30 (+{c - d:.0f})"), (c <= p, "<=peer"))


def target_bulk(c, p, d):
    return need((c >= 1.2 * p, ">=1.2x peer"),
                (c >= 0.65 * d, f">=65% direct ({c / d:.0%})"))


def target_idle(c, p, d):
    return c <= p, "<=peer"


def target_all(c, p, d):
    return c[0] == c[1], "all"


def target_burst(c, p, d):
    return need((c < 100, "<100 ms"), (c <= p, "<=peer"))


def target_connect(c, p, d):
    return c < 100, "<100 ms"


def target_held_kib(c, p, d):
    return c <= 24, "<=24 KiB"


def target_left(c, p, d):
    return c <= 16, "<=16 MiB"


def target_front(c, p, d):
    return c >= p, ">=peer in front"


PD = ("peer", "direct")


ROWS = [
    Row("small", "small GET, new conn  req/s", "higher", 0, True, target_small, PD),
    Row("kept", "small GET, kept conns  req/s", "higher", 0, True, target_kept, ("peer",)),
    Row("big", "256 MiB GET  MB/s", "higher", 0, True, target_big, PD),
    Row("bigrss", "256 MiB GET  peak RSS MiB", "lower", 1, False, target_rss),
    Row("upload", "upload 256 MiB POST  MB/s", "higher", 0, True, target_bulk, PD),
    Row("uploadrss", "upload 256 MiB POST  peak RSS MiB", "lower", 1, False, target_rss),
    Row("rtt50", "tunnel round trip  median us", "lower", 1, True, target_rtt, PD),
    Row("rtt99", "tunnel round trip  p99 us", "lower", 1, True, None),
    Row("bulk", "tunnel bulk 1 GiB  MB/s", "higher", 0, True, target_bulk, PD),
    Row("idlekib", "1000 idle tunnels  KiB/tunnel", "lower", 1, False, target_idle, ("peer",)),
    Row("idleok", "1000 idle tunnels  answering", "all", 0, True, target_all),
    Row("many", "5000 tunnels  answering", "all", 0, True, target_all),
    Row("burst", "burst 128, worst ms", "lower", 1, True, target_burst, ("peer",)),
    Row("farone", f"far origin, {FAR_ONE} GETs on 1 conn  s", "lower", 2, True, target_far_one,
        PD, "squid"),
    Row("farmany", f"far origin, {FAR_CLIENTS} clients x {FAR_EACH} GETs  s", "lower", 2, True,
        target_far_many, PD, "squid"),
    Row("heldconnect", "3000 held, worst connect ms", "lower", 1, True, target_connect),
    Row("heldkib", "KiB per held connection", "lower", 1, False, target_held_kib),
    Row("left", "MiB left after held conns", "lower", 1, False, target_left),
    Row("parentsmall", "in front of tinyproxy: small GET req/s", "higher", 0, False,
        target_front, ("peer",)),
    Row("parentbig", "in front of tinyproxy: 256 MiB GET MB/s", "higher", 0, False,
        target_front, ("peer",)),
]
ROW_BY_KEY = {row.key: row for row in ROWS}
ROW_GROUP = {"small": "small", "kept": "kept", "big": "big", "bigrss": "big", "upload": "upload",
             "uploadrss": "upload", "rtt50": "rtt", "rtt99": "rtt", "bulk": "bulk",
             "idlekib": "idle", "idleok": "idle", "many": "many", "burst": "burst",
             "farone": "far", "farmany": "far",
             "heldconnect": "held", "heldkib": "held", "left": "held",
             "parentsmall": "parent", "parentbig": "parent"}
# The columns of the parent rows: each of these in front of one tinyproxy as the parent.
FRONTS = ["calvoran", "tinyproxy"]


# ---------------------------------------------------------------- measurements

class Bench:
    def __init__(self, options, procs, work):
        self.options = options
        self.procs = procs
        self.work = work
        self.notes = []
        self.noted = set()
        self.origin = None
        self.echo = None
        self.source = None
        self.sink = None
        self.far = None

    def note(self, text, key=None):
        """Keeps the first note of each key (by default the text itself)."""
        key = key or text
        if key not in self.noted:
            self.noted.add(key)
            self.notes.append(text)
            lib.say("  note: " + text)

    def client(self, endpoint, *args, seconds=180):
        argv = [lib.tool("bench_client")] + endpoint.client_args() + [str(a) for a in args]
        done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds)
        if done.returncode != 0:
            raise RuntimeError(done.stderr.strip() or f"bench_client exit {done.returncode}")
        return lib.fields(done.stdout)

    def measure(self, group, endpoint):
        """Returns {row key: value} for one group of rows on one endpoint."""
        port = endpoint.port if endpoint.proxied else self.origin
        if group in ("small", "kept"):
            url = f"http://127.0.0.1:{self.origin}/small"
            keep = group == "kept"
            lib.wrk(port, url, 1, keep)  # warm-up: thread pools, page cache, lazy allocations
            r = lib.wrk(port, url, self.options.seconds, keep)
            faults = r["non2xx"] + r["connect"] + r["timeout"] + r["write"]
            if faults > r["requests"] // 100:
                self.note(f"{endpoint.name}: {group} GET had {r['non2xx']} non-2xx replies and "
                          f"{r['connect'] + r['timeout'] + r['write']} connect/write/timeout "
                          "errors; its rate is not comparable")
                return {group: None}
            if r["read"]:
                self.note(f"{endpoint.name}: wrk counted {r['read']} read errors in "
                          f"{r['requests']} requests of the {group} row (a connection closed "
                          "after a reply without 'Connection: close' makes wrk try it once more "
                          "before reconnecting)", key=(endpoint.name, group, "read errors"))
            return {group: r["rps"]}
        if group == "big":
            if endpoint.proxied:
                lib.reset_peak(endpoint.proc.pid)
            r = self.client(endpoint, "get", f"http://127.0.0.1:{self.origin}/big")
            if r["bytes"] != lib.BIG_SIZE:
                raise RuntimeError(f"got {r['bytes']:.0f} bytes, not {lib.BIG_SIZE}")
            peak = lib.peak_kib(endpoint.proc.pid) / 1024 if endpoint.proxied else None
            return {"big": r["mbps"], "bigrss": peak}
        if group == "upload":
            if endpoint.proxied:
                lib.reset_peak(endpoint.proc.pid)
            r = self.client(endpoint, "post", f"http://127.0.0.1:{self.sink}/upload",
                            UPLOAD_BYTES)
            peak = lib.peak_kib(endpoint.proc.pid) / 1024 if endpoint.proxied else None
            return {"upload": r["mbps"], "uploadrss": peak}
        if group == "burst":
            r = self.client(endpoint, "burst", f"http://127.0.0.1:{self.origin}/small",
                            BURST_SIZE, BURST_ROUNDS)
            if r["answered"] < r["requests"]:
                self.note(f"{endpoint.name}: burst answered {r['answered']:.0f} of "
                          f"{r['requests']:.0f} GETs (a failed or cut answer, or none within "
                          "15 s); its figure is not comparable")
                return {"burst": None}
            return {"burst": r["worst_ms"]}
        if group == "held":
            return self.held(endpoint)
        if group == "far":
            return self.far_origin(endpoint)
        if group == "rtt":
            r = self.client(endpoint, "pingpong", f"127.0.0.1:{self.echo}", PING_COUNT,
                            PING_SIZE)
            return {"rtt50": r["median_us"], "rtt99": r["p99_us"]}
        if group == "bulk":
            r = self.client(endpoint, "bulk", f"127.0.0.1:{self.source}", BULK_BYTES)
            return {"bulk": r["mbps"]}
        if group == "idle":
            return self.idle(endpoint)
        if group == "parent":
            return {"parentsmall": self.measure("small", endpoint)["small"],
                    "parentbig": self.measure("big", endpoint)["big"]}
        if group == "many":
            r = self.client(endpoint, "concurrent", f"127.0.0.1:{self.echo}", MANY_TUNNELS)
            time.sleep(2)  # let the proxy take 10,000 descriptors down before the next row
            return {"many": (int(r["answered"]), MANY_TUNNELS)}
        raise ValueError(group)

    def far_origin(self, endpoint):
        """Both far-origin rows. Each starts once every connection of the run before has been
        idle long enough for the origin to close it, so that no column begins with connections
        a proxy kept from an earlier run. The origin's count of connections it accepted goes to
        the progress line."""
        url = f"http://127.0.0.1:{self.far}/{FAR_SIZE}"
        figures = {}
        for key, clients, each in (("farone", 1, FAR_ONE), ("farmany", FAR_CLIENTS, FAR_EACH)):
            time.sleep(FAR_IDLE_MS / 1000 + 0.5)
            before = self.far_accepts()
            r = self.client(endpoint, "kept", url, clients, each)
            accepts = self.far_accepts() - before - 1  # less the count's own connection
            lib.say(f"    {endpoint.name} {key}: {r['seconds']:.3f} s, {r['connections']:.0f} "
                    f"client and {accepts} origin connections for {r['requests']:.0f} GETs")
            figures[key] = r["seconds"]
        return figures

    def far_accepts(self):
        """How many connections the far origin has accepted, this query's own included."""
        with socket.create_connection(("127.0.0.1", self.far), timeout=5) as s:
            s.sendall(b"GET /accepts HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(4096):
                data += chunk
        return int(data.split(b"\r\n\r\n", 1)[1])

    def idle(self, endpoint):
        """Opens the tunnels, reads the proxy's memory while they sit idle, then pings them."""
        time.sleep(0.5)
        before = lib.rss_kib(endpoint.proc.pid) if endpoint.proxied else 0
        argv = [lib.tool("bench_client")] + endpoint.client_args() + [
            "idle", f"127.0.0.1:{self.echo}", str(IDLE_TUNNELS)]
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, bufsize=0)
        try:
            established = lib.fields(lib.read_line(proc.stdout, 120))["established"]
            time.sleep(0.5)  # threads that serve a tunnel may still be starting
            after = lib.rss_kib(endpoint.proc.pid) if endpoint.proxied else 0
            proc.stdin.write(b"\n")
            answered = lib.fields(lib.read_line(proc.stdout, 60))["answered"]
            proc.wait(30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        per_tunnel = (after - before) / established if endpoint.proxied and established else None
        time.sleep(1)
        return {"idlekib": per_tunnel, "idleok": (int(answered), IDLE_TUNNELS)}

    def wait_accepted(self, endpoint, seconds=30):
        """Waits until the proxy has accepted every connection in its listen queue: the client
        opens them as fast as the kernel completes the handshakes, and a deep queue can hold
        many that the proxy has not taken (nor spent memory on) yet."""
        start = time.monotonic()
        while (waiting := lib.accept_queue(endpoint.port)) and time.monotonic() < start + seconds:
            time.sleep(0.1)
        if waiting:
            self.note(f"{endpoint.name}: {waiting} held connections were still in its listen "
                      f"queue after {seconds} s")
        elif time.monotonic() - start > 1:
            self.note(f"{endpoint.name}: took {time.monotonic() - start:.1f} s more to accept "
                      "the last held connections in its listen queue")

    def held(self, endpoint):
        """Opens the held connections one after another, reads the proxy's memory with them
        held, closes them, and reads it again once it has had time to give memory back."""
        pid = endpoint.proc.pid if endpoint.proxied else None
        time.sleep(0.5)
        before = lib.rss_kib(pid) if pid else 0
        argv = [lib.tool("bench_client")] + endpoint.client_args() + [
            "hold", f"http://127.0.0.1:{self.origin}/", str(HELD)]
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, bufsize=0)
        try:
            r = lib.fields(lib.read_line(proc.stdout, HOLD_SECONDS + 30))
            if pid:
                self.wait_accepted(endpoint)
            time.sleep(1)  # threads that serve a connection may still be starting
            after = lib.rss_kib(pid) if pid else 0
            proc.stdin.write(b"\n")
            still_open = int(lib.fields(lib.read_line(proc.stdout, 30))["open"])
            proc.wait(30)  # it closes every connection as it exits
            said = proc.stderr.read().decode(errors="replace").strip()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        held = int(r["held"])
        if held < HELD:
            self.note(f"{endpoint.name}: held {held} of {HELD} connections ({r['failed']:.0f} "
                      f"failed, {r['seconds']:.0f} s){': ' + said if said else ''}")
        if still_open < held:
            self.note(f"{endpoint.name}: {held - still_open} of the {held} held connections "
                      "were answered or closed by the proxy while held")
        figures = {"heldconnect": r["worst_connect_ms"], "heldkib": None, "left": None}
        if pid:
            figures["heldkib"] = (after - before) / held if held else None
            time.sleep(SETTLE_SECONDS)
            figures["left"] = (lib.rss_kib(pid) - endpoint.idle_kib) / 1024
        return figures


def run(options):
    hard = lib.raise_file_limit()
    if hard < 2 * MANY_TUNNELS + 100:
        lib.say(f"warning: the hard open-file limit is {hard}; a proxy needs about "
                f"{2 * MANY_TUNNELS} descriptors for the {MANY_TUNNELS}-tunnel row")
    procs = lib.Processes()
    work = lib.WorkDir()
    bench = Bench(options, procs, work)
    endpoints = {name: Endpoint(name) for name in options.proxies}
    # Every figure of every run: results[name][row key] is a list, one entry per repetition.
    results = {name: {} for name in options.proxies}
    started = time.monotonic()
    try:
        bench.origin = lib.start_origin(procs, work)
        _, bench.echo = lib.start_tool(procs, "bench_echo")
        _, bench.source = lib.start_tool(procs, "bench_source")
        _, bench.sink = lib.start_tool(procs, "bench_sink")
        _, bench.far = lib.start_tool(procs, "bench_far", 0, FAR_DELAY_MS, FAR_IDLE_MS)
        live = []
        for name in options.proxies:
            try:
                endpoints[name].start(procs, work, options)
                live.append(name)
            except Exception as e:  # noqa: BLE001 (one peer failing must not end the run)
                bench.note(f"{name} did not start: {e}")
        for group in options.rows:
            if group == "parent":
                run_parent(bench, options, procs, work, results)
                continue
            for rep in range(options.rounds):
                # Interleaved: every column once, then every column again, so that a slow
                # minute of the shared machine falls on all of them alike; the order turns
                # round each time so that no column always runs first or last.
                order = live if rep % 2 == 0 else list(reversed(live))
                if group in FRESH:
                    for name in list(order):
                        endpoints[name].stop(procs)
                        try:
                            endpoints[name].start(procs, work, options)
                        except Exception as e:  # noqa: BLE001
                            bench.note(f"{name} did not start again: {e}")
                            live.remove(name)
                said = []
                for name in list(order):
                    proc = endpoints[name].proc
                    if proc and proc.poll() is not None:
                        bench.note(f"{name} exited with code {proc.returncode} before the "
                                   f"{group} row")
                        live.remove(name)
                        continue
                    try:
                        figures = bench.measure(group, endpoints[name])
                    except Exception as e:  # noqa: BLE001
                        bench.note(f"{name}, {group}: {e}")
                        continue
                    said.append(record(results, name, figures))
                lib.say(f"  {group:<6} {rep + 1}/{options.rounds}: " + ", ".join(said))
    finally:
        procs.stop_all()
        work.remove()
    runs = (f"medians of {options.rounds} interleaved runs (min-max)" if options.rounds > 1
            else "one run")
    title = f"Calvoran against its peers, {runs} ({time.monotonic() - started:.0f} s)"
    print_table(title, results, options, bench.notes)


def record(results, name, figures):
    """Adds one run's figures to a column's results; returns them as the progress line says
    them ("calvoran 2540 16.8")."""
    for key, value in figures.items():
        if value is not None:
            results[name].setdefault(key, []).append(value)
    return f"{name} " + " ".join(
        cell(ROW_BY_KEY[k], v) for k, v in figures.items() if v is not None)


def run_parent(bench, options, procs, work, results):
    """The parent rows: Calvoran and tinyproxy each in front of one tinyproxy, interleaved as the
    other rows are; their figures go in the fronts' columns."""
    names = [n for n in FRONTS if n in options.proxies]
    if len(names) < len(FRONTS):
        bench.note("the parent rows need both " + " and ".join(FRONTS))
        return
    parent = Endpoint("tinyproxy", home="tinyproxy-parent")
    fronts = [Endpoint(n, parent=parent) for n in names]
    try:
        for endpoint in [parent] + fronts:
            endpoint.start(procs, work, options)
        for rep in range(options.rounds):
            order = fronts if rep % 2 == 0 else list(reversed(fronts))
            said = []
            for endpoint in order:
                try:
                    figures = bench.measure("parent", endpoint)
                except Exception as e:  # noqa: BLE001
                    bench.note(f"{endpoint.name} in front, parent: {e}")
                    continue
                said.append(record(results, endpoint.name, figures))
            lib.say(f"  parent {rep + 1}/{options.rounds}: " + ", ".join(said))
    except Exception as e:  # noqa: BLE001 (the other rows' figures still count)
        bench.note(f"the parent rows: {e}")
    finally:
        for endpoint in fronts + [parent]:
            endpoint.stop(procs)


# ---------------------------------------------------------------- the table

def better(row, a, b):
    """The better of two figures for row; None loses."""
    if a is None or b is None:
        return b if a is None else a
    if row.better == "all":
        return a if a[0] >= b[0] else b
    if row.better == "higher":
        return max(a, b)
    return min(a, b)


def summary(row, values):
    """The figure a cell stands for: the median of its runs, or for counts that must be
    complete, the worst run."""
    if not values:
        return None
    if row.better == "all":
        return min(values, key=lambda v: v[0])
    return statistics.median(values)


def cell(row, value):
    if value is None:
        return "-"
    if row.better == "all":
        return "yes" if value[0] == value[1] else f"{value[0]}/{value[1]}"
    return f"{value:.{row.digits}f}"


def spread(row, values):
    """The range of a cell's runs, "min-max", when there is more than one."""
    if row.better == "all" or len(values) < 2:
        return ""
    return f"{cell(row, min(values))}-{cell(row, max(values))}"


def print_table(title, results, options, notes):
    names = [c for c in COLUMNS if c in options.proxies]
    rows = [row for row in ROWS if ROW_GROUP[row.key] in options.rows]
    label_width = max(len(row.label) for row in rows)
    width = 11 if options.rounds < 2 else 24
    lines = [title, "",
             " " * label_width + "".join(f"{n:>{width}}" for n in names) +
             f"{'cal/best':>10}  target"]
    for row in rows:
        runs = {n: results[n].get(row.key, []) for n in names}
        values = {n: summary(row, runs[n]) for n in names}
        if not row.direct:
            values["direct"], runs["direct"] = None, []
        texts = []
        for n in names:
            text = cell(row, values[n])
            if values[n] is not None and (range_ := spread(row, runs[n])):
                text += f" ({range_})"
            texts.append(f"{text:>{width}}")
        line = f"{row.label:<{label_width}}" + "".join(texts)
        cal = values.get("calvoran")
        peer = None
        for p in PEERS:
            if p in values:
                peer = better(row, peer, values[p])
        ratio = "-"
        if row.better != "all" and cal is not None and peer and peer > 0:
            ratio = f"{cal / peer:.2f}x"
        if row.peer:
            peer = values.get(row.peer)
        line += f"{ratio:>10}  " + verdict(row, cal, peer, values.get("direct"))
        lines.append(line.rstrip())
    if notes:
        lines += [""] + ["note: " + n for n in notes]
    print("\n".join(lines) + "\n", flush=True)


def verdict(row, cal, peer, direct):
    if row.target is None:
        return ""
    if cal is None:
        return "n/a"
    if ("peer" in row.needs and peer is None) or ("direct" in row.needs and not direct):
        return "n/a (no figure to compare with)"
    ok, text = row.target(cal, peer, direct)
    return ("PASS " if ok else "MISS ") + text


def parse():
    parser = argparse.ArgumentParser(
        prog="bench/compare",
        description="Calvoran against tinyproxy, squid and privoxy on loopback.")
    parser.add_argument("--quick", action="store_true",
                        help="one run per cell with 3-second small-GET runs")
    parser.add_argument("--rounds", type=int, default=5,
                        help="runs per cell, interleaved across the columns (default 5)")
    parser.add_argument("--seconds", type=int, default=8,
                        help="length of each small-GET run (default 8)")
    parser.add_argument("--rows", default=",".join(GROUPS),
                        help="comma-separated subset of " + ",".join(GROUPS))
    parser.add_argument("--proxies", default=",".join(COLUMNS),
                        help="comma-separated subset of " + ",".join(COLUMNS))
    parser.add_argument("--calvoran", default=lib.DEFAULT_CALVORAN,
                        help="command that starts Calvoran; {build} and {port} are replaced "
                             "(default: %(default)s)")
    parser.add_argument("--build", action="store_true",
                        help="rebuild Calvoran even when build/calvoran exists")
    parser.add_argument("--no-install", action="store_true", help="skip the package check")
    options = parser.parse_args()
    if options.quick:
        options.rounds, options.seconds = 1, 3
    options.rows = [g for g in options.rows.split(",") if g]
    options.proxies = [p for p in options.proxies.split(",") if p]
    for value, allowed in ((options.rows, GROUPS), (options.proxies, COLUMNS)):
        unknown = set(value) - set(allowed)
        if unknown:
            parser.error(f"unknown: {', '.join(sorted(unknown))}")
    options.rows = [g for g in GROUPS if g in options.rows]
    return options


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # so the finally stops our servers
    options = parse()
    if not options.no_install:
        lib.ensure_packages(PACKAGES)
    lib.build(options.calvoran, options.build)
    run(options)


if __name__ == "__main__":
    main()
