#!/usr/bin/env python3
"""Everyday HTTP traffic through a running `calvoran --headless`, with clients and an origin we
did not write: curl and Python's http.client against nginx serving WebDAV on loopback (nginx
refuses a chunked body on an HTTP/1.0 request, so it proves the chunked form), and a small
Python origin that shows the header lines it received."""
import hashlib
import http.client
import http.server
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from clientlib import free_port, served_folder, start_nginx, wait_port

CALVORAN = os.environ.get("CALVORAN", "build/calvoran")


def rss_peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class HeaderEcho(http.server.BaseHTTPRequestHandler):
    """Answers every request with the header lines it received."""
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = str(self.headers).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class HttpTraffic(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.tmp.name
        www = served_folder(root)
        cls.nginx_port = free_port()
        cls.nginx = start_nginx(root, cls.nginx_port, """root %s;
        location / {
            dav_methods PUT DELETE MKCOL COPY MOVE;
            create_full_put_path on;
        }""" % www)

        cls.echo = http.server.ThreadingHTTPServer(("127.0.0.1", 0), HeaderEcho)
        threading.Thread(target=cls.echo.serve_forever, daemon=True).start()

        cls.port = free_port()
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(root, "config"))
        cls.proxy = subprocess.Popen([CALVORAN, "--headless", "--port", str(cls.port)],
                                     stdout=subprocess.DEVNULL, env=env)
        wait_port(cls.port, cls.proxy)
        cls.proxy_url = "http://127.0.0.1:%d" % cls.port

    @classmethod
    def tearDownClass(cls):
        cls.proxy.terminate()
        cls.proxy.wait(10)
        cls.nginx.terminate()
        cls.nginx.wait(10)
        cls.echo.shutdown()
        cls.echo.server_close()
        cls.tmp.cleanup()

    def dav(self, path):
        return "http://127.0.0.1:%d%s" % (self.nginx_port, path)

    def curl(self, *args, data=None):
        done = subprocess.run(["curl", "-sS", "--max-time", "60", "-x", self.proxy_url,
                               "-w", "\n%{http_code}", *args],
                              input=data, capture_output=True, timeout=90)
        self.assertEqual(0, done.returncode, done.stderr)
        body, _, code = done.stdout.rpartition(b"\n")
        return int(code), body

    def test_curl_webdav_put_get_move_delete(self):
        body = os.urandom(300000)
        self.assertEqual(201, self.curl("-X", "MKCOL", self.dav("/dir/"))[0])
        self.assertEqual(201, self.curl("-X", "PUT", "--data-binary", "@-", self.dav("/dir/a.bin"),
                                        data=body)[0])
        self.assertEqual((200, body), self.curl(self.dav("/dir/a.bin")))
        moved = self.curl("-X", "MOVE", "-H", "Destination: " + self.dav("/dir/b.bin"),
                          self.dav("/dir/a.bin"))[0]
        self.assertIn(moved, (201, 204))
        self.assertEqual(404, self.curl(self.dav("/dir/a.bin"))[0])
        self.assertEqual(204, self.curl("-X", "DELETE", self.dav("/dir/b.bin"))[0])
        self.assertEqual(404, self.curl(self.dav("/dir/b.bin"))[0])

    def test_curl_chunked_upload_of_64_mib_in_flat_memory(self):
        # -T - reads standard input and sends it chunked: its length is not known in advance.
        # Under the sanitizers, whose allocators and shadow memory make resident figures
        # meaningless, the bytes are still checked but the memory bound is not.
        measure = not os.environ.get("CALVORAN_SANITIZE")
        body = hashlib.sha256(b"chunked").digest() * (64 * 1024 * 1024 // 32)
        with open("/proc/%d/clear_refs" % self.proxy.pid, "w") as f:
            f.write("5")  # the peak resident figure starts again from now
        before = rss_peak_kib(self.proxy.pid)
        code, _ = self.curl("-T", "-", self.dav("/big.bin"), data=body)
        self.assertEqual(201, code)
        peak = rss_peak_kib(self.proxy.pid)
        code, back = self.curl(self.dav("/big.bin"))
        self.assertEqual(200, code)
        self.assertTrue(back == body, "the bytes read back differ")
        if measure:
            self.assertLess(peak - before, 32 * 1024,
                            "resident memory grew by %d KiB" % (peak - before))

    def test_python_http_client_generator_body_goes_chunked(self):
        pieces = [os.urandom(n) for n in (1, 4096, 70000, 3)]
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        connection.request("PUT", self.dav("/gen.bin"), body=(p for p in pieces),
                           encode_chunked=True)
        response = connection.getresponse()
        response.read()
        self.assertEqual(201, response.status)
        connection.close()
        self.assertEqual((200, b"".join(pieces)), self.curl(self.dav("/gen.bin")))

    def test_proxy_password_stays_with_the_proxy(self):
        user_proxy = "http://someone:secret@127.0.0.1:%d" % self.port
        url = "http://127.0.0.1:%d/headers" % self.echo.server_address[1]
        done = subprocess.run(["curl", "-sS", "--max-time", "30", "-x", user_proxy, url],
                              capture_output=True, timeout=60)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertIn(b"Host:", done.stdout)
        self.assertNotIn(b"Proxy-Authorization", done.stdout)
        self.assertNotIn(b"Proxy-Connection", done.stdout)

    def test_failures_are_answered(self):
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
            refused = "http://127.0.0.1:%d/" % unused.getsockname()[1]
            code, body = self.curl(refused)
        self.assertEqual(502, code)
        self.assertIn(b"Connection refused", body)
        # A label longer than names may have fails inside this machine's resolver, before any
        # question could leave for a name server.
        code, body = self.curl("http://%s.invalid/" % ("x" * 64))
        self.assertEqual(502, code)
        self.assertIn(b"could not connect to xxxx", body)


if __name__ == "__main__":
    unittest.main(verbosity=2)
