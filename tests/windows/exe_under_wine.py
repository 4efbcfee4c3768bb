#!/usr/bin/env python3
"""calvoran.exe under Wine, used by real Linux clients: curl through `calvoran.exe --headless`
to nginx serving WebDAV on loopback (a GET, a chunked PUT compared byte for byte on disk, a GET
through a CONNECT tunnel), a raw CONNECT to an echo server, a refused client, the registry
values, Ctrl+C; then the portable zip, and the setup program installing and uninstalling
silently.

Run it inside a Wine prefix of its own (scripts/windows wine python3 tests/windows/...); without
WINEPREFIX it makes and removes one itself. CALVORAN_EXE and CALVORAN_DIST override where the
program and the setup program and zip are (build-windows/ by default)."""
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients"))
from clientlib import free_port, served_folder, start_nginx, wait_port  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DIST = os.environ.get("CALVORAN_DIST", os.path.join(ROOT, "build-windows"))
EXE = os.environ.get("CALVORAN_EXE", os.path.join(DIST, "calvoran.exe"))
SETTINGS_KEY = r"HKCU\Software\Calvoran"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Calvoran"

with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
    VERSION = re.search(r"project\(Calvoran VERSION ([0-9.]+)", f.read()).group(1)

own_prefix = None


def setUpModule():
    global own_prefix
    os.environ["WINEDEBUG"] = "-all"
    os.environ.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml,winemenubuilder.exe=d")
    if "WINEPREFIX" not in os.environ:
        own_prefix = tempfile.mkdtemp(prefix="calvoran-wine.")
        os.environ["WINEPREFIX"] = own_prefix
        subprocess.run(["wineboot", "-i"], capture_output=True, timeout=300, check=True)


def tearDownModule():
    if own_prefix:
        subprocess.run(["wineserver", "-k"], capture_output=True, timeout=60)
        shutil.rmtree(own_prefix, ignore_errors=True)


def wine(*args, timeout=120):
    return subprocess.run(["wine", *args], capture_output=True, timeout=timeout)


def reg_query(key):
    """The key's values as {name: (type, data)}, or None when there is no such key."""
    done = wine("reg", "query", key)
    if done.returncode != 0:
        return None
    values = {}
    for line in done.stdout.decode(errors="replace").splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = (parts[1], parts[2] if len(parts) == 3 else "")
    return values


def drive_c(*parts):
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", *parts)


# A program started under Wine takes longer to listen than a native one.
WINE_START_SECONDS = 60


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.2)
    return predicate()


class Headless:
    """`wine calvoran.exe --headless --port N [args]`, its output (both streams) collected."""

    def __init__(self, *args):
        self.port = free_port()
        self.proc = subprocess.Popen(["wine", EXE, "--headless", "--port", str(self.port), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.out = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        wait_port(self.port, self.proc, WINE_START_SECONDS)
        self.url = "http://127.0.0.1:%d" % self.port

    def _read(self):
        with self.proc.stdout:
            for line in self.proc.stdout:
                self.out += line

    def interrupt(self, seconds=30):
        """Ctrl+C, as a console user types it; returns the exit status."""
        self.proc.send_signal(signal.SIGINT)
        try:
            status = self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
            raise
        self.reader.join(10)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.reader.join(10)


def curl(proxy, *args, data=None):
    done = subprocess.run(["curl", "-sS", "--max-time", "60", "-x", proxy,
                           "-w", "\n%{http_code}", *args],
                          input=data, capture_output=True, timeout=90)
    assert done.returncode == 0, done.stderr
    body, _, code = done.stdout.rpartition(b"\n")
    return int(code), body


class Echo:
    """A TCP echo server on loopback, one thread per connection."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            conn.settimeout(60)
            try:
                while data := conn.recv(65536):
                    conn.sendall(data)
            except OSError:
                pass

    def close(self):
        self.sock.close()


class Nginx:
    """nginx serving a folder on loopback, with WebDAV's PUT."""

    def __init__(self, root):
        self.www = served_folder(root)
        self.port = free_port()
        self.proc = start_nginx(root, self.port,
                                "root %s; location / { dav_methods PUT DELETE; }" % self.www,
                                seconds=WINE_START_SECONDS)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class Program(unittest.TestCase):
    def test_help_and_version_print_on_the_console(self):
        for option, expected in (("--help", (b"--headless", b"--port", b"--allow")),
                                 ("--version", (("calvoran %s" % VERSION).encode(),))):
            with self.subTest(option=option):
                done = wine(EXE, option, timeout=60)
                self.assertEqual(0, done.returncode, done.stderr)
                for text in expected:
                    self.assertIn(text, done.stdout)


class Proxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.nginx = Nginx(cls.tmp.name)
        cls.echo = Echo()
        # An empty list is the default one, whatever an earlier run saved.
        cls.proxy = Headless("--allow", "")

    @classmethod
    def tearDownClass(cls):
        cls.proxy.kill()
        cls.nginx.close()
        cls.echo.close()
        cls.tmp.cleanup()

    def test_get_is_relayed(self):
        body = os.urandom(1 << 20)
        with open(os.path.join(self.nginx.www, "get.bin"), "wb") as f:
            f.write(body)
        self.assertEqual((200, body), curl(self.proxy.url, self.nginx.url("/get.bin")))

    def test_chunked_put_arrives_byte_exact(self):
        # -T - sends standard input chunked (its length is unknown), which nginx takes only on
        # HTTP/1.1: the body must go on chunk by chunk, in order, complete.
        body = os.urandom(3 << 20) + b"\r\n0\r\n\r\n" + os.urandom(1000)
        code, _ = curl(self.proxy.url, "-T", "-", self.nginx.url("/put.bin"), data=body)
        self.assertEqual(201, code)
        with open(os.path.join(self.nginx.www, "put.bin"), "rb") as f:
            self.assertTrue(f.read() == body, "the file nginx wrote differs from the body sent")

    def test_curl_through_a_connect_tunnel(self):
        body = os.urandom(1 << 20)
        with open(os.path.join(self.nginx.www, "tunnel.bin"), "wb") as f:
            f.write(body)
        self.assertEqual((200, body), curl(self.proxy.url, "-p", self.nginx.url("/tunnel.bin")))

    def test_connect_tunnel_carries_both_ways(self):
        with socket.create_connection(("127.0.0.1", self.proxy.port), timeout=30) as s:
            s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
                      % (self.echo.port, self.echo.port))
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                piece = s.recv(4096)
                self.assertTrue(piece, "closed before the tunnel opened: %r" % head)
                head += piece
            self.assertRegex(head, rb"^HTTP/1\.[01] 200 ")
            self.assertEqual(b"", head.split(b"\r\n\r\n", 1)[1])
            for size in (1, 64, 300000):
                data = os.urandom(size)
                s.sendall(data)
                back = b""
                while len(back) < size:
                    piece = s.recv(65536)
                    self.assertTrue(piece, "the tunnel closed after %d bytes" % len(back))
                    back += piece
                self.assertTrue(back == data, "the echo differs for %d bytes" % size)

    def test_port_is_saved_as_a_dword(self):
        values = reg_query(SETTINGS_KEY)
        self.assertIsNotNone(values)
        kind, data = values["port"]
        self.assertEqual("REG_DWORD", kind)
        self.assertEqual(self.proxy.port, int(data, 0))


class Lifetime(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.nginx = Nginx(self.tmp.name)

    def tearDown(self):
        self.nginx.close()
        self.tmp.cleanup()

    def test_client_outside_the_list_is_refused(self):
        # Loopback is not in this list, so this machine's client is a stranger: it gets 403 and
        # its DELETE goes nowhere.
        kept = os.path.join(self.nginx.www, "kept.txt")
        with open(kept, "w") as f:
            f.write("kept")
        proxy = Headless("--allow", "192.0.2.1")
        try:
            code, answer = curl(proxy.url, "-i", "-X", "DELETE", self.nginx.url("/kept.txt"))
            self.assertEqual(0, proxy.interrupt())
        finally:
            proxy.kill()
        self.assertIn(b"Refused: 127.0.0.1:", proxy.out)
        self.assertEqual(403, code)
        self.assertRegex(answer, rb"^HTTP/1\.[01] 403 Forbidden\r\n")
        self.assertTrue(os.path.exists(kept))
        kind, data = reg_query(SETTINGS_KEY)["allow"]
        self.assertEqual(("REG_SZ", "192.0.2.1"), (kind, data))

    def test_relays_through_a_parent_proxy_saved_in_the_registry(self):
        # A parent on loopback that takes one request and answers it itself.
        heads = []
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(60)

        def serve():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(30)
                head = b""
                while b"\r\n\r\n" not in head:
                    piece = conn.recv(4096)
                    if not piece:
                        break
                    head += piece
                heads.append(head)
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nparent")

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        parent = "127.0.0.1:%d" % listener.getsockname()[1]
        proxy = Headless("--allow", "", "--upstream", "http://u:s3cret@" + parent,
                         "--no-upstream", "none")
        try:
            code, body = curl(proxy.url, self.nginx.url("/x"))
            self.assertEqual(0, proxy.interrupt())
        finally:
            proxy.kill()
            server.join(10)
            listener.close()
            values = reg_query(SETTINGS_KEY) or {}
            # Later tests run the program in this prefix: no parent for them.
            for name in ("upstream", "no-upstream"):
                wine("reg", "delete", SETTINGS_KEY, "/v", name, "/f")
        self.assertEqual((200, b"parent"), (code, body))
        self.assertEqual(1, len(heads))
        self.assertTrue(heads[0].startswith(b"GET %s HTTP/1.1\r\n" % self.nginx.url("/x").encode()),
                        heads[0])
        self.assertIn(b"\r\nProxy-Authorization: Basic dTpzM2NyZXQ=\r\n", heads[0])
        self.assertIn(b"\r\nVia: 1.0 calvoran-", heads[0])
        self.assertIn(b"Parent proxy: http://" + parent.encode(), proxy.out)
        self.assertNotIn(b"s3cret", proxy.out)
        self.assertEqual(("REG_SZ", "http://u:s3cret@" + parent), values.get("upstream"))
        self.assertEqual(("REG_SZ", "none"), values.get("no-upstream"))

    def test_ctrl_c_stops_with_status_zero(self):
        with open(os.path.join(self.nginx.www, "a.txt"), "w") as f:
            f.write("a")
        internet = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"

        def proxy_values():
            values = reg_query(internet) or {}
            return {name: values.get(name) for name in ("ProxyEnable", "ProxyServer",
                                                         "ProxyOverride")}

        before = proxy_values()
        # As the system proxy, which Ctrl+C puts back as it was.
        proxy = Headless("--allow", "127.0.0.1", "--system-proxy", "on")
        self.addCleanup(wine, "reg", "delete", SETTINGS_KEY, "/v", "system-proxy", "/f")
        try:
            ours = {"ProxyEnable": ("REG_DWORD", "0x1"),
                    "ProxyServer": ("REG_SZ", "127.0.0.1:%d" % proxy.port),
                    "ProxyOverride": ("REG_SZ", "<local>")}
            # Set just after the listening starts.
            self.assertTrue(wait_until(lambda: proxy_values() == ours, 30), proxy_values())
            self.assertEqual((200, b"a"), curl(proxy.url, self.nginx.url("/a.txt")))
            # A client still connected when Ctrl+C comes does not hold the stop up.
            idle = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
            try:
                self.assertEqual(0, proxy.interrupt())
            finally:
                idle.close()
        finally:
            proxy.kill()
        # The log went to standard output, a pipe here, as to a file it is redirected to.
        self.assertEqual(before, proxy_values())
        for line in (b"Calvoran Started\r\nListening on 0.0.0.0:%d" % proxy.port,
                     b"Request from: 127.0.0.1:", b"Disconnected: 127.0.0.1:"):
            self.assertIn(line, proxy.out)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", proxy.port), timeout=5).close()


class Distribution(unittest.TestCase):
    def test_zip_holds_a_program_that_needs_nothing_beside_it(self):
        name = "calvoran-%s-windows-x64" % VERSION
        with tempfile.TemporaryDirectory() as tmp, \
                zipfile.ZipFile(os.path.join(DIST, name + ".zip")) as z:
            self.assertEqual({name + "/" + f for f in ("calvoran.exe", "README.txt",
                                                       "COPYRIGHT.txt")},
                             {n for n in z.namelist() if not n.endswith("/")})
            z.extractall(tmp)
            with open(os.path.join(tmp, name, "README.txt"), "rb") as f:
                self.assertIn(b"\r\n", f.read())
            # A fresh prefix has no mingw runtime DLLs: this runs only if the program is whole.
            done = wine(os.path.join(tmp, name, "calvoran.exe"), "--version", timeout=60)
            self.assertEqual(0, done.returncode, done.stderr)
            self.assertIn(("calvoran %s" % VERSION).encode(), done.stdout)

    def test_setup_installs_and_uninstalls_silently_keeping_the_settings(self):
        setup = os.path.join(DIST, "calvoran-%s-setup.exe" % VERSION)
        installed = drive_c("Program Files", "Calvoran")
        shortcut = drive_c("ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                           "Calvoran.lnk")
        self.assertEqual(0, wine("reg", "add", SETTINGS_KEY, "/v", "port", "/t", "REG_DWORD",
                                 "/d", "8123", "/f").returncode)

        done = wine(setup, "/S", timeout=180)
        self.assertEqual(0, done.returncode, done.stderr)
        for f in ("calvoran.exe", "README.txt", "COPYRIGHT.txt", "uninstall.exe"):
            self.assertTrue(os.path.isfile(os.path.join(installed, f)), f)
        self.assertTrue(os.path.isfile(shortcut))
        entry = reg_query(UNINSTALL_KEY)
        self.assertIsNotNone(entry)
        self.assertEqual("Calvoran", entry["DisplayName"][1])
        self.assertEqual(VERSION, entry["DisplayVersion"][1])
        uninstall = r'"C:\Program Files\Calvoran\uninstall.exe"'
        self.assertEqual(uninstall, entry["UninstallString"][1])
        self.assertEqual(uninstall + " /S", entry["QuietUninstallString"][1])
        # In KiB, as Add/Remove Programs shows it: the stripped program alone is over 500.
        self.assertEqual("REG_DWORD", entry["EstimatedSize"][0])
        self.assertGreater(int(entry["EstimatedSize"][1], 0), 500)

        done = wine(r"C:\Program Files\Calvoran\calvoran.exe", "--version", timeout=60)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertIn(("calvoran %s" % VERSION).encode(), done.stdout)

        # The uninstaller runs on from a copy of itself in the temporary folder, so it returns
        # before the files are gone.
        done = wine(r"C:\Program Files\Calvoran\uninstall.exe", "/S", timeout=180)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertTrue(wait_until(lambda: not os.path.exists(installed), 60),
                        "the program's folder is left behind")
        self.assertFalse(os.path.exists(shortcut))
        self.assertIsNone(reg_query(UNINSTALL_KEY))
        self.assertEqual(("REG_DWORD", 8123), (lambda t: (t[0], int(t[1], 0)))(
            reg_query(SETTINGS_KEY)["port"]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
