"""Pieces shared by bench/compare and bench/window-load: package installation, the build, the
processes we start (and only those we stop), the nginx origin, wrk, and resident-memory readings
from /proc."""

import os
import pwd
import re
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("CALVORAN_BUILD_DIR", os.path.join(ROOT, "build"))
BENCH = os.path.join(ROOT, "bench")
TOOLS = ["bench_client", "bench_echo", "bench_far", "bench_sink", "bench_source"]
DEFAULT_CALVORAN = "{build}/calvoran --headless --port {port}"

SMALL_SIZE = 100
BIG_SIZE = 256 * 1024 * 1024


def say(text):
    print(text, file=sys.stderr, flush=True)


def as_root(argv):
    return argv if os.geteuid() == 0 else ["sudo"] + argv


def ensure_packages(packages):
    """Installs the Debian packages that are missing; waits for a busy dpkg lock."""
    deps = os.path.join(ROOT, "scripts", "deps")
    if os.access(deps, os.X_OK):
        subprocess.run([deps, "run"], check=True)  # what building Calvoran itself needs
    missing = [p for p in packages if not installed(p)]
    if not missing:
        return
    say("installing " + " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    wait_lock = ["-o", "DPkg::Lock::Timeout=600"]
    subprocess.run(as_root(["apt-get"] + wait_lock + ["update", "-qq"]), env=env)
    subprocess.run(as_root(["apt-get"] + wait_lock + ["install", "-y", "-qq"] + missing),
                   env=env, check=True)


def installed(package):
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                            capture_output=True, text=True).stdout
    return "install ok installed" in status


def build(calvoran_template, force_calvoran):
    """Builds our tools, and Calvoran when the default command needs it and it is missing (or
    when asked)."""
    targets = list(TOOLS)
    uses_build = calvoran_template == DEFAULT_CALVORAN
    if force_calvoran or (uses_build and not os.path.exists(os.path.join(BUILD, "calvoran"))):
        targets.append("calvoran")
    # A build directory configured earlier without the application or the tools gets them.
    wanted = ["-DCALVORAN_BENCH=ON"] + (["-DCALVORAN_APP=ON"] if "calvoran" in targets else [])
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"]
                   + wanted, check=True, stdout=subprocess.DEVNULL)
    say("building " + ", ".join(targets) + " in " + BUILD)
    subprocess.run(["cmake", "--build", BUILD, "-j2", "--target"] + targets, check=True,
                   stdout=subprocess.DEVNULL)


def raise_file_limit():
    """Children inherit this: 5,000 tunnels take 10,000 descriptors in a proxy."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def tool(name):
    return os.path.join(BUILD, "bench", name)


def free_port():
    """A free loopback port below the ephemeral range, so that no outgoing connection of the
    benchmark itself can take it between this check and the server's bind."""
    for _ in range(200):
        port = 20000 + int.from_bytes(os.urandom(2), "little") % 12000
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port between 20000 and 32000")


def wait_port(port, proc, seconds=20.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"exited with code {proc.returncode} before listening")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"not listening on port {port} after {seconds:.0f} s")


def read_line(pipe, seconds):
    """One line from a child's unbuffered pipe, or TimeoutError."""
    deadline = time.monotonic() + seconds
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([pipe], [], [], left)[0]:
            raise TimeoutError("no answer in time")
        chunk = os.read(pipe.fileno(), 1)
        if not chunk:
            raise RuntimeError("closed its output: " + data.decode(errors="replace"))
        data += chunk
    return data.decode().strip()


def fields(line):
    """'a=1 b=2.5' -> {'a': 1.0, 'b': 2.5}"""
    return {k: float(v) for k, v in (item.split("=", 1) for item in line.split())}


class Processes:
    """Every process the benchmark starts, so that each is stopped by its own pid at the end."""

    def __init__(self):
        self.running = []

    def start(self, argv, log=None, **kwargs):
        out = open(log, "ab") if log else subprocess.DEVNULL
        if kwargs.get("stdout") is None:
            kwargs["stdout"] = out
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stderr=out,
                                start_new_session=True, **kwargs)
        self.running.append(proc)
        return proc

    def stop(self, proc, seconds=10):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(seconds)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc in self.running:
            self.running.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self.running)):
            self.stop(proc)


def start_tool(procs, name, *args):
    """Starts one of our servers and returns (process, port) once it listens."""
    proc = procs.start([tool(name)] + [str(a) for a in args], stdout=subprocess.PIPE, bufsize=0)
    line = read_line(proc.stdout, 10)
    return proc, int(line.split()[1])


class WorkDir:
    """A private temporary directory, readable by the users that nginx and squid switch to."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="calvoran-bench-")
        os.chmod(self.path, 0o755)

    def sub(self, *parts, owner=None):
        path = os.path.join(self.path, *parts)
        os.makedirs(path, exist_ok=True)
        if owner and os.geteuid() == 0:
            entry = pwd.getpwnam(owner)
            os.chown(path, entry.pw_uid, entry.pw_gid)
        return path

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def start_origin(procs, work):
    """nginx on loopback serving /small (100 bytes) and /big (256 MiB); returns its port."""
    www = work.sub("www")
    with open(os.path.join(www, "small"), "wb") as f:
        f.write(b"x" * SMALL_SIZE)
    with open(os.path.join(www, "big"), "wb") as f:
        block = bytes(range(256)) * 4096
        for _ in range(BIG_SIZE // len(block)):
            f.write(block)
    prefix = work.sub("nginx")
    port = free_port()
    temp = "\n".join(f"  {kind}_temp_path {prefix}/{kind};"
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
worker_rlimit_nofile 20000;
events {{ worker_connections 16384; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
{temp}
  server {{
    listen 127.0.0.1:{port} backlog=4096;
    root {www};
  }}
}}
""")
    proc = procs.start(["nginx", "-p", prefix, "-c", conf, "-e", f"{prefix}/error.log"],
                       log=os.path.join(prefix, "stderr.log"))
    wait_port(port, proc)
    return port


def calvoran_argv(template, port):
    return shlex.split(template.format(build=BUILD, port=port))


def wrk_argv(port, url, seconds, connections=16, keep=False):
    """Small GETs for seconds, a new connection each (or, with keep, request after request on
    each connection), sent to port with url as the absolute target. One wrk thread: the machine
    has two cores to share with the proxy and nginx."""
    return ["wrk", "-t1", f"-c{connections}", f"-d{seconds}s", "--timeout", "5s",
            "-s", os.path.join(BENCH, "absolute-url.lua"), f"http://127.0.0.1:{port}/",
            "--", url] + (["keep"] if keep else [])


def wrk_result(out):
    """wrk's report as a dict: rps, requests, non2xx, and the connect, read, write and
    timeout error counts."""
    result = {"rps": None, "requests": 0, "non2xx": 0,
              "connect": 0, "read": 0, "write": 0, "timeout": 0}
    if m := re.search(r"Requests/sec:\s+([\d.]+)", out):
        result["rps"] = float(m.group(1))
    if m := re.search(r"(\d+) requests in", out):
        result["requests"] = int(m.group(1))
    if m := re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        result["non2xx"] = int(m.group(1))
    if m := re.search(r"connect (\d+), read (\d+), write (\d+), timeout (\d+)", out):
        for key, value in zip(("connect", "read", "write", "timeout"), m.groups()):
            result[key] = int(value)
    return result


def wrk(port, url, seconds, keep=False):
    out = subprocess.run(wrk_argv(port, url, seconds, keep=keep), capture_output=True, text=True,
                         timeout=seconds + 60).stdout
    return wrk_result(out)


def process_tree(pid):
    """pid and every process below it (squid and nginx run helpers)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    tree = [pid]
    for p in tree:
        tree.extend(children.get(p, []))
    return tree


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kib(pid):
    return sum(status_kib(p, "VmRSS") for p in process_tree(pid))


def accept_queue(port):
    """How many connections the kernel has set up on a listening loopback port that its server
    has not accepted yet (a listening socket's receive queue in /proc/net/tcp)."""
    waiting = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)  # the column names
                for line in f:
                    cols = line.split()
                    if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                        waiting += int(cols[4].split(":")[1], 16)
        except (OSError, IndexError, ValueError, StopIteration):
            continue
    return waiting


def reset_peak(pid):
    """Starts a new peak: VmHWM drops to the current VmRSS (clear_refs value 5)."""
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass


def peak_kib(pid):
    """The sum of each process's peak: an upper bound when the peaks did not coincide."""
    return sum(status_kib(p, "VmHWM") for p in process_tree(pid))
