#!/usr/bin/env python3
"""Clients that we did not write (curl, wget, Python's urllib, headless Chromium) pointed at a
running `calvoran --headless`, against origins on loopback started here: plain HTTP and TLS."""
import hashlib
import http.server
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from clientlib import free_port
import urllib.request

CALVORAN = os.environ.get("CALVORAN", "build/calvoran")
PAGE = b"<html><head><title>t</title></head><body><p id='x'>calvoran-page-ok</p></body></html>"
BIG = hashlib.sha256(b"seed").digest() * (3 * 1024 * 1024 // 32)  # 3 MiB, known bytes


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def _send(self, body, head=False, ctype="text/html"):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def _body(self):
        return BIG if self.path.endswith("/big") else PAGE

    def do_GET(self):
        self._send(self._body())

    def do_HEAD(self):
        self._send(self._body(), head=True)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        self._send(hashlib.sha256(data).hexdigest().encode(), ctype="text/plain")


class Origin6Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class Origin:
    def __init__(self, tls_context=None, ip="127.0.0.1"):
        server = Origin6Server if ":" in ip else http.server.ThreadingHTTPServer
        self.server = server((ip, 0), Handler)
        if tls_context:
            self.server.socket = tls_context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class RealClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        key, cert = (os.path.join(cls.tmp.name, n) for n in ("key.pem", "cert.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "1", "-subj", "/CN=localhost"],
                       check=True, capture_output=True, timeout=60)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        cls.http = Origin()
        cls.https = Origin(context)
        cls.port = free_port()
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(cls.tmp.name, "config"))
        cls.proxy = subprocess.Popen([CALVORAN, "--headless", "--port", str(cls.port)],
                                     stdout=subprocess.PIPE, env=env, text=True)
        cls.lines = []
        started = threading.Event()

        def read():
            for line in cls.proxy.stdout:
                cls.lines.append(line.rstrip("\n"))
                if line.startswith("Calvoran Started"):
                    started.set()

        cls.reader = threading.Thread(target=read, daemon=True)
        cls.reader.start()
        if not started.wait(20):
            cls.proxy.kill()
            raise RuntimeError("calvoran did not start: %r" % cls.lines)
        cls.proxy_url = "http://127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        cls.proxy.terminate()
        cls.proxy.wait(10)
        cls.reader.join(5)
        cls.http.close()
        cls.https.close()
        cls.tmp.cleanup()

    def url(self, path, tls=False):
        if tls:
            return "https://localhost:%d%s" % (self.https.port, path)
        return "http://127.0.0.1:%d%s" % (self.http.port, path)

    def run_tool(self, args, timeout=60):
        return subprocess.run(args, capture_output=True, timeout=timeout)

    def test_curl(self):
        curl = ["curl", "-sS", "--max-time", "30", "-x", self.proxy_url]
        self.assertEqual(PAGE, self.run_tool(curl + [self.url("/page.html")]).stdout)
        self.assertEqual(BIG, self.run_tool(curl + [self.url("/big")]).stdout)
        self.assertEqual(PAGE, self.run_tool(curl + ["-k", self.url("/page.html", tls=True)]).stdout)
        head = self.run_tool(curl + ["-I", self.url("/big")]).stdout.decode()
        self.assertTrue(head.startswith("HTTP/1.0 200"), head)
        self.assertIn("Content-Length: %d" % len(BIG), head)
        small = self.run_tool(curl + ["--data-binary", "a=b", self.url("/echo")]).stdout
        self.assertEqual(hashlib.sha256(b"a=b").hexdigest().encode(), small)

    def test_curl_over_ipv6(self):
        # By default the proxy listens on IPv6 too: an IPv6 client, an origin on ::1.
        if not has_ipv6_loopback():
            self.skipTest("no IPv6 loopback (::1) on this machine")
        origin = Origin(ip="::1")
        self.addCleanup(origin.close)
        curl = ["curl", "-sS", "--max-time", "30", "-x", "http://[::1]:%d" % self.port,
                "-w", "%{local_port}", "http://[::1]:%d/page.html" % origin.port]
        result = self.run_tool(curl)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith(PAGE), result.stdout)
        peer = "[::1]:%s" % result.stdout[len(PAGE):].decode()
        deadline = time.monotonic() + 10
        while "Disconnected: " + peer not in self.lines and time.monotonic() < deadline:
            time.sleep(0.05)
        # The connection's lines, and between them its request's: URL, status, size, time.
        first = self.lines.index("Request from: " + peer)
        last = self.lines.index("Disconnected: " + peer)
        self.assertEqual(last, first + 2, self.lines)
        request = r"GET http://\[::1\]:%d/page\.html 200 %d B \d+ ms" % (origin.port, len(PAGE))
        self.assertRegex(self.lines[first + 1], "^" + request + "$")

    def test_curl_large_post_gets_continue_at_once(self):
        # curl sends "Expect: 100-continue" for a body this large and waits for the interim
        # answer; without one it stalls for a second before sending the body anyway.
        body = os.path.join(self.tmp.name, "body.bin")
        with open(body, "wb") as f:
            f.write(BIG[: 2 * 1024 * 1024])
        started = time.monotonic()
        done = self.run_tool(["curl", "-sS", "-v", "--max-time", "30", "-x", self.proxy_url,
                              "--data-binary", "@" + body, self.url("/echo")])
        elapsed = time.monotonic() - started
        self.assertEqual(hashlib.sha256(BIG[: 2 * 1024 * 1024]).hexdigest().encode(), done.stdout)
        self.assertIn(b"Expect: 100-continue", done.stderr)
        self.assertIn(b"HTTP/1.1 100 Continue", done.stderr)
        print("large POST through the proxy: %.3f s" % elapsed, file=sys.stderr)

    def test_wget(self):
        wget = ["wget", "-q", "-O", "-", "--tries=1", "--timeout=30", "-e", "use_proxy=on",
                "-e", "http_proxy=" + self.proxy_url, "-e", "https_proxy=" + self.proxy_url]
        self.assertEqual(PAGE, self.run_tool(wget + [self.url("/page.html")]).stdout)
        self.assertEqual(PAGE, self.run_tool(wget + ["--no-check-certificate",
                                                     self.url("/page.html", tls=True)]).stdout)
        posted = self.run_tool(wget + ["--post-data", "x=1", self.url("/echo")]).stdout
        self.assertEqual(hashlib.sha256(b"x=1").hexdigest().encode(), posted)
        head = self.run_tool(wget + ["-S", "--method=HEAD", self.url("/page.html")])
        self.assertEqual(0, head.returncode, head.stderr)
        self.assertIn(b"Content-Length: %d" % len(PAGE), head.stderr)

    def test_python_urllib(self):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        opener = urllib.request.build_opener(
            urllib.request.ProxyHandler({"http": self.proxy_url, "https": self.proxy_url}),
            urllib.request.HTTPSHandler(context=context))
        with opener.open(self.url("/page.html"), timeout=30) as r:
            self.assertEqual(PAGE, r.read())
        with opener.open(self.url("/echo"), data=b"posted", timeout=30) as r:
            self.assertEqual(hashlib.sha256(b"posted").hexdigest().encode(), r.read())
        with opener.open(self.url("/page.html", tls=True), timeout=30) as r:
            self.assertEqual(PAGE, r.read())

    def test_chromium(self):
        chromium = shutil.which("chromium")
        if not chromium:
            self.fail("chromium is not installed (scripts/deps installs it)")
        profile = tempfile.mkdtemp(dir=self.tmp.name)
        base = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-dev-shm-usage", "--user-data-dir=" + profile,
                "--proxy-server=" + self.proxy_url,
                # without this, loopback addresses bypass the proxy
                "--proxy-bypass-list=<-loopback>", "--ignore-certificate-errors",
                "--virtual-time-budget=5000", "--dump-dom"]
        before = len(self.lines)
        for url in (self.url("/page.html"), self.url("/page.html", tls=True)):
            with self.subTest(url=url):
                page = self.run_tool(base + [url], timeout=90).stdout
                self.assertIn(b"calvoran-page-ok", page)
        seen = self.lines[before:]
        self.assertTrue(any(l.startswith("Request from: 127.0.0.1:") for l in seen), seen)
        self.assertTrue(any(l.startswith("Disconnected: 127.0.0.1:") for l in seen), seen)


if __name__ == "__main__":
    unittest.main(verbosity=2)
