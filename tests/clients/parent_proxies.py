#!/usr/bin/env python3
"""`calvoran --headless --upstream URL` in front of real parent proxies started here on loopback:
tinyproxy as the HTTP parent and microsocks as the SOCKS5 parent, each open and with a password.
Through each: a GET and a chunked PUT to nginx, a CONNECT tunnel to an echo server, a target on
the no-upstream list that goes direct, the parent stopped, wrong credentials; then two Calvorans
pointed at each other, curl to a TLS origin through a SOCKS5 parent, and the --upstream and
--no-upstream texts refused and accepted. Which way a request went is read from nginx's log:
each parent connects out from an address of its own (tinyproxy from 127.0.0.3, microsocks from
127.0.0.2), Calvoran from 127.0.0.1."""
import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from clientlib import free_port, served_folder, start_nginx, wait_port

CALVORAN = os.environ.get("CALVORAN", "build/calvoran")
TINYPROXY = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
MICROSOCKS = shutil.which("microsocks") or "/usr/bin/microsocks"
PAGE = b"parent-proxy-page\n" * 100


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)


def exchange(port, data, until_close=True, timeout=15):
    """Sends data to 127.0.0.1:port and reads until the close (bounded)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        deadline = time.monotonic() + timeout
        while until_close and time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return got


class Echo:
    """Echoes every byte back on each connection, on loopback."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.peers = []
        self.done = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done:
            try:
                conn, peer = self.listener.accept()
            except OSError:
                continue
            self.peers.append(peer[0])
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    @staticmethod
    def serve(conn):
        conn.settimeout(15)
        with conn:
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    conn.sendall(data)
            except OSError:
                return

    def close(self):
        self.done = True
        self.thread.join(5)
        self.listener.close()


class ParentProxies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="calvoran-parents-")
        root = cls.tmp.name
        cls.www = served_folder(root)  # tinyproxy runs as an unprivileged user too
        with open(os.path.join(cls.www, "page"), "wb") as f:
            f.write(PAGE)
        key, cert = (os.path.join(root, n) for n in ("key.pem", "cert.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "1", "-subj", "/CN=localhost"],
                       check=True, capture_output=True, timeout=60)
        os.chmod(key, 0o644)
        cls.nginx_port, cls.tls_port = free_port(), free_port()
        cls.access_log = os.path.join(root, "access.log")
        cls.nginx = start_nginx(
            root, cls.nginx_port,
            """listen 127.0.0.1:%d ssl;
        ssl_certificate %s;
        ssl_certificate_key %s;
        root %s;
        location / { dav_methods PUT; }""" % (cls.tls_port, cert, key, cls.www),
            log="""log_format who '$remote_addr "$request"';
    access_log %s who;""" % cls.access_log)
        cls.echo = Echo()
        cls.procs = []

    @classmethod
    def tearDownClass(cls):
        for proc in cls.procs:
            stop(proc)
        stop(cls.nginx)
        cls.echo.close()
        cls.tmp.cleanup()

    # --- the programs -------------------------------------------------------------------------

    def start_tinyproxy(self, auth=None):
        port = free_port()
        name = "tinyproxy-%d" % port
        log = os.path.join(self.tmp.name, name + ".log")
        conf = os.path.join(self.tmp.name, name + ".conf")
        with open(conf, "w") as f:
            f.write("User nobody\nGroup nogroup\nPort %d\nListen 127.0.0.1\nBind 127.0.0.3\n"
                    "Timeout 30\nMaxClients 50\nLogFile \"%s\"\nLogLevel Info\n"
                    "PidFile \"%s/%s.pid\"\n" % (port, log, self.tmp.name, name))
            if auth:
                f.write("BasicAuth %s %s\n" % auth)
        proc = subprocess.Popen([TINYPROXY, "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        wait_port(port, proc)
        return proc, port, log

    def start_microsocks(self, auth=None):
        port = free_port()
        args = [MICROSOCKS, "-i", "127.0.0.1", "-p", str(port), "-b", "127.0.0.2"]
        if auth:
            args += ["-u", auth[0], "-P", auth[1]]
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        wait_port(port, proc)
        return proc, port, None

    def start_calvoran(self, *options):
        port = free_port()
        config = tempfile.mkdtemp(dir=self.tmp.name)
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        proc = subprocess.Popen([CALVORAN, "--headless", "--port", str(port)] + list(options),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.procs.append(proc)
        wait_port(port, proc)
        return proc, port

    # --- what nginx saw -----------------------------------------------------------------------

    def who_asked(self, path):
        """The client addresses nginx logged for requests of `path` (bounded wait for the log)."""
        deadline = time.monotonic() + 5
        while True:
            with open(self.access_log) as f:
                found = [l.split()[0] for l in f if (" %s " % path) in l]
            if found or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def curl(self, proxy_port, *args):
        return subprocess.run(["curl", "-sS", "--max-time", "30", "-x",
                               "http://127.0.0.1:%d" % proxy_port] + list(args),
                              capture_output=True, timeout=60)

    def tunnel(self, proxy_port, target, payload):
        with socket.create_connection(("127.0.0.1", proxy_port), timeout=15) as s:
            s.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target))
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    return head, b""
                head += chunk
            head, _, rest = head.partition(b"\r\n\r\n")
            if not head.startswith(b"HTTP/1.0 200"):
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        return head + b"\r\n\r\n" + rest, b""
                    rest += chunk
            s.sendall(payload)
            back = rest
            while len(back) < len(payload):
                chunk = s.recv(65536)
                if not chunk:
                    break
                back += chunk
            return head, back

    # --- through each parent ------------------------------------------------------------------

    def check_parent(self, kind, start, auth, parent_address):
        label = "%s%s" % (kind, "-auth" if auth else "")
        proc, parent_port, parent_log = start(auth)
        credentials = "%s:%s@" % (auth[0].replace("@", "%40"), auth[1]) if auth else ""
        upstream = "%s://%s127.0.0.1:%d" % (kind, credentials, parent_port)
        calvoran, port = self.start_calvoran("--upstream", upstream, "--no-upstream", "localhost")
        try:
            # The log names the parent without its credentials.
            first = calvoran.stdout.readline().decode().rstrip()
            listening = calvoran.stdout.readline().decode().rstrip()
            second = calvoran.stdout.readline().decode().rstrip()
            self.assertEqual(first, "Calvoran Started")
            self.assertTrue(listening.startswith("Listening on "), listening)
            self.assertEqual(second, "Parent proxy: %s://127.0.0.1:%d" % (kind, parent_port))

            base = "http://127.0.0.1:%d" % self.nginx_port
            got = self.curl(port, base + "/page?%s-get" % label)
            self.assertEqual(got.stdout, PAGE, got.stderr)
            self.assertEqual(self.who_asked("/page?%s-get" % label), [parent_address])

            body = os.urandom(300 * 1024)
            put = subprocess.run(["curl", "-sS", "--max-time", "30", "-x",
                                  "http://127.0.0.1:%d" % port, "-T", "-",
                                  base + "/%s.bin" % label],
                                 input=body, capture_output=True, timeout=60)
            self.assertEqual(put.returncode, 0, put.stderr)
            with open(os.path.join(self.www, "%s.bin" % label), "rb") as f:
                self.assertTrue(f.read() == body, "the chunked PUT arrived changed")
            self.assertEqual(self.who_asked("/%s.bin" % label), [parent_address])
            with open(self.access_log) as f:
                self.assertIn('"PUT /%s.bin HTTP/1.1"' % label, f.read())

            payload = os.urandom(200 * 1024)
            head, back = self.tunnel(port, b"127.0.0.1:%d" % self.echo.port, payload)
            self.assertTrue(head.startswith(b"HTTP/1.0 200"), head)
            self.assertTrue(back == payload, "the tunnel changed the bytes")
            self.assertEqual(self.echo.peers[-1], parent_address)

            # On the no-upstream list: straight from Calvoran, and the parent never hears of it.
            got = self.curl(port, "http://localhost:%d/page?%s-direct" % (self.nginx_port, label))
            self.assertEqual(got.stdout, PAGE, got.stderr)
            self.assertEqual(self.who_asked("/page?%s-direct" % label), ["127.0.0.1"])
            if parent_log:
                with open(parent_log, errors="replace") as f:
                    seen = f.read()
                self.assertNotIn("-direct", seen)
                self.assertIn("%s-get" % label, seen)

            if auth:
                # Wrong credentials: a 502 naming what the parent said, for both kinds of request.
                wrong = upstream.replace(":%s@" % auth[1], ":wrong@")
                bad, bad_port = self.start_calvoran("--upstream", wrong, "--no-upstream", "none")
                try:
                    answer = exchange(bad_port, b"GET %s/page HTTP/1.1\r\nHost: x\r\n\r\n"
                                      % base.encode())
                    head, _ = self.tunnel(bad_port, b"127.0.0.1:%d" % self.echo.port, b"x")
                    # tinyproxy refuses wrong credentials with "401 Unauthorized", not 407; the
                    # 502 names what the parent said (the unit tests cover a 407).
                    said = (b"answered 401 Unauthorized" if kind == "http"
                            else b"refused the SOCKS5 user name and password")
                    # A relayed request gets the parent's own answer, as from an origin, but for
                    # a 407 (tinyproxy answers this one with a 401 of its own).
                    checked = (answer, head)
                    if kind == "http":
                        self.assertTrue(answer.startswith(b"HTTP/1.0 401 Unauthorized"), answer)
                        self.assertIn(b"Server: tinyproxy", answer)
                        checked = (head,)
                    for text in checked:
                        self.assertTrue(text.startswith(b"HTTP/1.0 502 Bad Gateway"), text)
                        self.assertIn(b"Calvoran's parent proxy 127.0.0.1:%d " % parent_port
                                      + said, text)
                        self.assertNotIn(b"wrong", text)
                finally:
                    stop(bad)
                    bad.stdout.close()

            # The parent stopped: 502, naming it.
            stop(proc)
            answer = exchange(port, b"GET %s/page HTTP/1.0\r\n\r\n" % base.encode())
            self.assertTrue(answer.startswith(b"HTTP/1.0 502 Bad Gateway"), answer)
            self.assertIn(b"Calvoran could not connect to its parent proxy 127.0.0.1:%d: "
                          b"Connection refused" % parent_port, answer)
            head, _ = self.tunnel(port, b"127.0.0.1:%d" % self.echo.port, b"x")
            self.assertTrue(head.startswith(b"HTTP/1.0 502 Bad Gateway"), head)
        finally:
            stop(calvoran)
            stop(proc)
        output = calvoran.stdout.read().decode()
        calvoran.stdout.close()
        if auth:
            self.assertNotIn(auth[1], output)

    def test_http_parent_open(self):
        self.check_parent("http", self.start_tinyproxy, None, "127.0.0.3")

    def test_http_parent_with_password(self):
        self.check_parent("http", self.start_tinyproxy, ("user", "s3cret"), "127.0.0.3")

    def test_socks5_parent_open(self):
        self.check_parent("socks5", self.start_microsocks, None, "127.0.0.2")

    def test_socks5_parent_with_password(self):
        self.check_parent("socks5", self.start_microsocks, ("us@r", "s3cret"), "127.0.0.2")

    def test_curl_https_through_a_socks5_parent(self):
        socks, socks_port, _ = self.start_microsocks(("user", "pass"))
        calvoran, port = self.start_calvoran(
            "--upstream", "socks5://user:pass@127.0.0.1:%d" % socks_port, "--no-upstream", "none")
        try:
            got = self.curl(port, "-k", "https://localhost:%d/page" % self.tls_port)
            self.assertEqual(got.stdout, PAGE, got.stderr)
            self.assertEqual(self.who_asked("/page")[-1], "127.0.0.2")
        finally:
            stop(calvoran)
            stop(socks)
            calvoran.stdout.close()

    @staticmethod
    def established(pid):
        """The established TCP connections the process holds."""
        out = subprocess.run(["ss", "-tnpH", "state", "established"], capture_output=True,
                             text=True, timeout=10).stdout
        return [l for l in out.splitlines() if "pid=%d," % pid in l]

    def test_two_calvorans_pointed_at_each_other_refuse_the_loop(self):
        port_a, port_b = free_port(), free_port()
        env = lambda: dict(os.environ, XDG_CONFIG_HOME=tempfile.mkdtemp(dir=self.tmp.name))
        a = subprocess.Popen([CALVORAN, "--headless", "--port", str(port_a), "--upstream",
                              "http://127.0.0.1:%d" % port_b, "--no-upstream", "none"],
                             stdout=subprocess.DEVNULL, env=env())
        b = subprocess.Popen([CALVORAN, "--headless", "--port", str(port_b), "--upstream",
                              "http://127.0.0.1:%d" % port_a, "--no-upstream", "none"],
                             stdout=subprocess.DEVNULL, env=env())
        self.procs += [a, b]
        try:
            wait_port(port_a, a)
            wait_port(port_b, b)
            answer = exchange(port_a, b"GET http://127.0.0.1:%d/page HTTP/1.1\r\nHost: x\r\n"
                              b"Connection: close\r\n\r\n"
                              % self.nginx_port)
            self.assertTrue(answer.startswith(b"HTTP/1.0 508 Loop Detected"), answer)
            self.assertIn(b"Calvoran got its own request back", answer)
            head, _ = self.tunnel(port_a, b"127.0.0.1:%d" % self.echo.port, b"x")
            self.assertTrue(head.startswith(b"HTTP/1.0 508 Loop Detected"), head)
            # Nothing is left behind: neither holds a connection once the clients are gone.
            deadline = time.monotonic() + 5
            while (self.established(a.pid) or self.established(b.pid)) and \
                    time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(self.established(a.pid), [])
            self.assertEqual(self.established(b.pid), [])
        finally:
            stop(a)
            stop(b)

    def test_option_texts_refused_and_accepted(self):
        refused = [
            (["--upstream", "ftp://127.0.0.1:21"], 'the scheme "ftp" is not known'),
            (["--upstream", "127.0.0.1:3128"], "is not a URL"),
            (["--upstream", "u:s3cret@127.0.0.1:3128"], '"...@127.0.0.1:3128" is not a URL'),
            (["--upstream", "http://127.0.0.1"], "the port is missing"),
            (["--upstream", "http://127.0.0.1:0"], 'the port "0" is not a number from 1 to 65535'),
            (["--upstream", "http://127.0.0.1:65536"], "is not a number from 1 to 65535"),
            (["--upstream", "http://u:p@:3128"], "the host name is missing"),
            (["--upstream", "http://u:s3cret@h:3128/path"], "no path"),
            (["--upstream", "socks5://u:%zz@h:1080"], "two hexadecimal digits"),
            (["--no-upstream", "example.com,,x"], "item 2 is empty"),
            (["--no-upstream", "10.0.0.0/33"], 'item 1 "10.0.0.0/33": the prefix length'),
            (["--no-upstream", "exa mple.com"], "not a host name"),
        ]
        for options, message in refused:
            with self.subTest(options=options):
                config = tempfile.mkdtemp(dir=self.tmp.name)
                done = subprocess.run([CALVORAN, "--headless", "--port", str(free_port())]
                                      + options, capture_output=True, text=True, timeout=20,
                                      env=dict(os.environ, XDG_CONFIG_HOME=config))
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertRegex(done.stderr, r"^calvoran: invalid %s (URL|list): "
                                 % re.escape(options[0]))
                self.assertIn(message, done.stderr)
                self.assertNotIn("s3cret", done.stderr)
                self.assertEqual(os.listdir(config), [], "something was saved")

        config = tempfile.mkdtemp(dir=self.tmp.name)
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        accepted = ["--upstream", "HTTP://u%40x:s3cret@[::1]:3128/",
                    "--no-upstream", " .example.com , example.org,192.0.2.0/24, 2001:db8::/32,*"]
        proc, port = self.start_calvoran_env(accepted, env)
        lines = [proc.stdout.readline().decode().rstrip() for _ in range(3)]
        stop(proc)
        proc.stdout.close()
        self.assertEqual(lines, ["Calvoran Started", "Listening on 0.0.0.0:%d and [::]:%d"
                                 % (port, port), "Parent proxy: http://[::1]:3128"])
        conf = os.path.join(config, "Calvoran.conf")
        self.assertEqual(stat.S_IMODE(os.stat(conf).st_mode), 0o600)
        with open(conf) as f:
            saved = f.read()
        self.assertIn("upstream=HTTP://u%40x:s3cret@[::1]:3128/", saved)
        self.assertIn("no-upstream=", saved)
        # A wider file is tightened at the next start; '' goes back to direct.
        os.chmod(conf, 0o644)
        proc, port = self.start_calvoran_env(["--upstream", ""], env)
        lines = [proc.stdout.readline().decode().rstrip()]
        stop(proc)
        proc.stdout.close()
        self.assertEqual(lines, ["Calvoran Started"])
        self.assertEqual(stat.S_IMODE(os.stat(conf).st_mode), 0o600)
        with open(conf) as f:
            self.assertNotIn("s3cret", f.read())

    def start_calvoran_env(self, options, env):
        port = free_port()
        proc = subprocess.Popen([CALVORAN, "--headless", "--port", str(port)] + options,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.procs.append(proc)
        wait_port(port, proc)
        return proc, port


if __name__ == "__main__":
    unittest.main(verbosity=2)
