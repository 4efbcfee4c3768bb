#!/usr/bin/env python3
"""The real `calvoran --headless` from outside.

Access: who is served, with clients that are really not local. The test makes three network
namespaces of its own: one for the proxy and an origin on its loopback, one for an outside
client (documentation addresses 203.0.113.0/24 and 2001:db8::/64 on a veth pair) and one for a
neighbour
(link-local addresses on another pair). Traffic stays between these namespaces. Without root
or `ip`, or where namespaces cannot be made, the test says so and is skipped.

BlockedOutput: standard output on a pipe or a terminal that nobody reads must not stop the proxy
nor its exit; the lines that could not be written are counted, and the count is written once
output works again.

Run one group with its name as the argument (Access or BlockedOutput). Exits with 77 when every
test that ran was skipped."""
import ctypes
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CALVORAN = os.environ.get("CALVORAN", "build/calvoran")
LIMIT = 10  # seconds, for every wait
PROXY_PORT = 3128  # in a namespace of its own, this port is free
CLONE_NEWNET = 0x40000000
OK = b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"


def refusal():
    body = (b"This proxy serves local networks only; to allow more clients, start it with "
            b"--allow LIST (addresses and CIDR blocks, or all).\n")
    return (b"HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: "
            + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)


def exchange(sock, address, request):
    """Sends the request and reads until the other side closes; everything it sent."""
    sock.settimeout(LIMIT)
    with sock:
        sock.connect(address)
        sock.sendall(request)
        received = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            received += chunk
        return received, sock.getsockname()


class Origin:
    """Answers every request with OK and records each request line."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(0.2)
        self.requests = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(LIMIT)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                with self.lock:
                    self.requests.append(data.split(b"\r\n", 1)[0].decode())
                conn.sendall(OK)

    def seen(self):
        with self.lock:
            return list(self.requests)

    def close(self):
        self.stopping = True
        self.thread.join(LIMIT)
        self.sock.close()


class Headless:
    """calvoran --headless with a settings location of its own; its lines are collected."""

    def __init__(self, config, arguments, prefix=()):
        env = dict(os.environ, XDG_CONFIG_HOME=config)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.process = subprocess.Popen(list(prefix) + [CALVORAN, "--headless"] + arguments,
                                        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self.errors = ""
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            with self.cond:
                self.lines.append(line.decode().rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, predicate):
        """The lines, once predicate(lines) holds or the limit has passed."""
        with self.cond:
            self.cond.wait_for(lambda: predicate(self.lines), LIMIT)
            return list(self.lines)

    def stop(self, signalled=True):
        """The exit status, after SIGTERM (or, without `signalled`, once it ends by itself);
        killed when it has not ended within the limit. Once stopped, it stays so."""
        if self.process.stdout.closed:
            return self.process.returncode
        if signalled and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait(LIMIT)
        self.reader.join(LIMIT)
        self.errors = self.process.stderr.read().decode()
        self.process.stdout.close()
        self.process.stderr.close()
        return status


# --- network namespaces --------------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)


def socket_in(namespace, family=socket.AF_INET):
    """A TCP socket of the named namespace: a socket stays in the namespace it was made in,
    so it is made on a thread that has entered it, and used from anywhere."""
    result = {}

    def make():
        try:
            fd = os.open("/run/netns/" + namespace, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            finally:
                os.close(fd)
            result["socket"] = socket.socket(family, socket.SOCK_STREAM)
        except OSError as e:
            result["error"] = e

    thread = threading.Thread(target=make)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["socket"]


def ip(*arguments):
    subprocess.run(["ip"] + list(arguments), check=True, capture_output=True, timeout=LIMIT)


class Namespaces:
    """proxy <-veth-> outside (203.0.113.1 / .2 and 2001:db8::1 / ::2),
    proxy <-veth-> neighbour (169.254.10.1 / .2)."""

    def __init__(self):
        tag = "cvr%d" % os.getpid()
        self.proxy, self.outside, self.neighbour = tag + "p", tag + "o", tag + "n"
        self.made = []
        try:
            for name in (self.proxy, self.outside, self.neighbour):
                ip("netns", "add", name)
                self.made.append(name)
                ip("-n", name, "link", "set", "lo", "up")
            # Each pair is made inside the proxy's namespace with its peer placed in the other
            # one: no interface ever appears in the namespace the test was started in.
            for other, prefix, near, far in ((self.outside, "o", "203.0.113.1/24",
                                              "203.0.113.2/24"),
                                             (self.neighbour, "n", "169.254.10.1/16",
                                              "169.254.10.2/16")):
                ip("-n", self.proxy, "link", "add", "cv" + prefix + "0", "type", "veth", "peer",
                   "name", "cv" + prefix + "1", "netns", other)
                ip("-n", self.proxy, "addr", "add", near, "dev", "cv" + prefix + "0")
                ip("-n", other, "addr", "add", far, "dev", "cv" + prefix + "1")
                ip("-n", self.proxy, "link", "set", "cv" + prefix + "0", "up")
                ip("-n", other, "link", "set", "cv" + prefix + "1", "up")
            # Usable at once: no duplicate address detection to wait for.
            ip("-n", self.proxy, "addr", "add", "2001:db8::1/64", "dev", "cvo0", "nodad")
            ip("-n", self.outside, "addr", "add", "2001:db8::2/64", "dev", "cvo1", "nodad")
        except BaseException:
            self.remove()
            raise

    def remove(self):
        for name in self.made:
            subprocess.run(["ip", "netns", "del", name], capture_output=True, timeout=LIMIT)
        self.made = []


def namespaces_unavailable():
    """Why namespaces cannot be made here, or None."""
    if os.geteuid() != 0:
        return "not root: network namespaces cannot be made"
    if not shutil.which("ip"):
        return "no 'ip' command (iproute2)"
    return None


class Access(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = namespaces_unavailable()
        if why:
            raise unittest.SkipTest(why)
        try:
            cls.net = Namespaces()
        except (OSError, subprocess.SubprocessError) as e:
            raise unittest.SkipTest("network namespaces cannot be made here: %s" % e)
        origin_socket = socket_in(cls.net.proxy)
        origin_socket.bind(("127.0.0.1", 0))
        origin_socket.listen(16)
        cls.origin = Origin(origin_socket)
        cls.url = "http://127.0.0.1:%d" % origin_socket.getsockname()[1]
        cls.config = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.origin.close()
        cls.net.remove()
        cls.config.cleanup()

    def start(self, *arguments):
        proxy = Headless(self.config.name, ["--port", str(PROXY_PORT)] + list(arguments),
                         prefix=["ip", "netns", "exec", self.net.proxy])
        self.addCleanup(proxy.stop)
        lines = proxy.wait_for(lambda lines: len(lines) >= 2)
        # Where it listens: every address, or those of --listen.
        listen = ["0.0.0.0", "::"]
        if "--listen" in arguments:
            listen = arguments[arguments.index("--listen") + 1].split(",")
        where = " and ".join(("[%s]:%d" if ":" in a else "%s:%d") % (a, PROXY_PORT)
                             for a in listen)
        if lines != ["Calvoran Started", "Listening on " + where]:
            proxy.stop()
            self.fail("did not start: %r %s" % (lines, proxy.errors))
        return proxy

    def get(self, client, path):
        """A GET from a client namespace ('loopback' is the proxy's own) for the origin's path;
        the answer and the client's address as the proxy logs it."""
        namespace, target = self.clients[client]
        family = socket.AF_INET6 if ":" in target else socket.AF_INET
        request = ("GET %s%s HTTP/1.0\r\nHost: origin\r\n\r\n" % (self.url, path)).encode()
        answer, name = exchange(socket_in(namespace, family), (target, PROXY_PORT), request)
        return answer, ("[%s]:%d" if family == socket.AF_INET6 else "%s:%d") % name[:2]

    @property
    def clients(self):
        """Each client: its namespace and the proxy's address it connects to."""
        return {
            "loopback": (self.net.proxy, "127.0.0.1"),
            "loopback6": (self.net.proxy, "::1"),
            "neighbour": (self.net.neighbour, "169.254.10.1"),
            "outside": (self.net.outside, "203.0.113.1"),
            "outside6": (self.net.outside, "2001:db8::1"),
        }

    def refused_connection(self, client):
        """Whether nothing listens where this client connects."""
        namespace, target = self.clients[client]
        sock = socket_in(namespace, socket.AF_INET6 if ":" in target else socket.AF_INET)
        sock.settimeout(LIMIT)
        with sock:
            try:
                sock.connect((target, PROXY_PORT))
            except ConnectionRefusedError:
                return True
            return False

    def config_file(self):
        path = os.path.join(self.config.name, "Calvoran.conf")
        with open(path, "rb") as f:
            return f.read()

    def test_1_local_clients_are_served_and_outsiders_refused(self):
        proxy = self.start()
        for client in ("loopback", "loopback6", "neighbour"):
            answer, peer = self.get(client, "/" + client)
            self.assertTrue(answer.endswith(b"\r\n\r\nok"), answer)
            self.assertIn("Request from: " + peer, proxy.wait_for(
                lambda lines: "Disconnected: " + peer in lines))
        self.assertTrue(peer.startswith("169.254.10.2:"), peer)

        answer, peer = self.get("outside", "/outside")
        self.assertEqual(answer, refusal())
        self.assertTrue(peer.startswith("203.0.113.2:"), peer)
        lines = proxy.wait_for(lambda lines: "Refused: " + peer in lines)
        self.assertEqual(lines[-1], "Refused: " + peer)

        answer, peer6 = self.get("outside6", "/outside6")
        self.assertEqual(answer, refusal())
        self.assertTrue(peer6.startswith("[2001:db8::2]:"), peer6)
        lines = proxy.wait_for(lambda lines: "Refused: " + peer6 in lines)
        self.assertEqual(lines[-1], "Refused: " + peer6)
        self.assertEqual(proxy.stop(), 0)
        # A refused client has no other line, and its request went nowhere.
        for outsider in (peer, peer6):
            self.assertEqual([line for line in proxy.lines if outsider in line],
                             ["Refused: " + outsider])
        self.assertEqual(self.origin.seen(), ["GET /loopback HTTP/1.0", "GET /loopback6 HTTP/1.0",
                                              "GET /neighbour HTTP/1.0"])

    def test_2_allow_lets_the_outside_in_and_is_saved(self):
        proxy = self.start("--allow", "203.0.113.0/24,2001:db8::/32")
        for client in ("outside", "outside6"):
            answer, peer = self.get(client, "/%s-allowed" % client)
            self.assertTrue(answer.endswith(b"\r\n\r\nok"), answer)
            self.assertIn("Request from: " + peer,
                          proxy.wait_for(lambda lines: "Disconnected: " + peer in lines))
        # The list replaces the default: loopback is not in it.
        answer, peer = self.get("loopback", "/loopback-refused")
        self.assertEqual(answer, refusal())
        self.assertEqual(proxy.stop(), 0)
        self.assertEqual(self.origin.seen()[-2:], ["GET /outside-allowed HTTP/1.0",
                                                   "GET /outside6-allowed HTTP/1.0"])
        self.assertIn(b"allow=\"203.0.113.0/24,2001:db8::/32\"", self.config_file())

    def test_3_malformed_allow_exits_with_one_and_saves_nothing(self):
        before = b"[General]\nallow=198.51.100.0/24\nport=3128\n"
        with open(os.path.join(self.config.name, "Calvoran.conf"), "wb") as f:
            f.write(before)
        for arguments in (["--allow", "203.0.113.0/33"], ["--allow", "203.0.113.0/24,"],
                          ["--port", "3129", "--allow", "203.0.113.0/24 198.51.100.0/24"]):
            proxy = Headless(self.config.name, arguments,
                             prefix=["ip", "netns", "exec", self.net.proxy])
            self.assertEqual(proxy.stop(signalled=False), 1)
            self.assertEqual(proxy.lines, [])
            self.assertRegex(proxy.errors,
                             r"^calvoran: invalid --allow list: item \d")
            self.assertEqual(self.config_file(), before)

    def test_4_listen_keeps_the_proxy_to_its_addresses(self):
        with open(os.path.join(self.config.name, "Calvoran.conf"), "wb") as f:
            f.write(b"[General]\nallow=all\n")
        cases = (
            # --listen: who is served (the others find nothing listening)
            ("127.0.0.1", ["loopback"]),
            ("127.0.0.1,::1", ["loopback", "loopback6"]),
            ("203.0.113.1", ["outside"]),
            ("2001:db8::1", ["outside6"]),
            ("0.0.0.0", ["loopback", "outside", "neighbour"]),
            ("::", ["loopback6", "outside6"]),
        )
        for listen, served in cases:
            with self.subTest(listen=listen):
                proxy = self.start("--listen", listen)
                for client in self.clients:
                    if client in served:
                        answer, peer = self.get(client, "/" + client)
                        self.assertTrue(answer.endswith(b"\r\n\r\nok"), (client, answer))
                    else:
                        self.assertTrue(self.refused_connection(client), client)
                self.assertEqual(proxy.stop(), 0)
                self.assertRegex(self.config_file().decode(),
                                 '\nlisten="?%s"?\n' % re.escape(listen))


# --- output nobody reads -------------------------------------------------------------------

class BlockedOutput(unittest.TestCase):
    def setUp(self):
        origin_socket = socket.socket()
        origin_socket.bind(("127.0.0.1", 0))
        origin_socket.listen(64)
        origin = Origin(origin_socket)
        self.addCleanup(origin.close)
        self.request = ("GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n"
                        % origin_socket.getsockname()[1]).encode()
        port_finder = socket.socket()
        port_finder.bind(("127.0.0.1", 0))
        self.port = port_finder.getsockname()[1]
        port_finder.close()
        self.config = tempfile.TemporaryDirectory()
        self.addCleanup(self.config.cleanup)

    def start(self, stdout):
        """The headless program with `stdout` as its standard output, once it listens (a probe
        connection, two lines)."""
        env = dict(os.environ, XDG_CONFIG_HOME=self.config.name)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        process = subprocess.Popen([CALVORAN, "--headless", "--port", str(self.port)], env=env,
                                   stdout=stdout, stderr=subprocess.DEVNULL)

        def stop():
            if process.poll() is None:
                process.kill()
            process.wait(LIMIT)
        self.addCleanup(stop)
        deadline = time.monotonic() + LIMIT
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=LIMIT).close()
                return process
            except ConnectionRefusedError:
                self.assertLess(time.monotonic(), deadline, "the proxy did not start")
                time.sleep(0.05)

    def test_a_terminal_nobody_reads_stalls_no_request(self):
        # A terminal whose reader stopped (a stalled remote session): once its buffer is full,
        # a write to it blocks, even where poll() said it had room.
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        process = self.start(slave)
        os.close(slave)
        for i in range(2000):
            started = time.monotonic()
            answer, _ = exchange(socket.socket(), ("127.0.0.1", self.port), self.request)
            self.assertTrue(answer.endswith(b"\r\n\r\nok"), "request %d: %r" % (i, answer))
            self.assertLess(time.monotonic() - started, 2, "request %d was slow" % i)
        started = time.monotonic()
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(LIMIT), 0)
        self.assertLess(time.monotonic() - started, 5)

    def test_a_full_pipe_drops_and_counts_lines(self):
        port, request = self.port, self.request
        read_end, write_end = os.pipe()
        # Two pages: about 270 lines fill it, and a few lines in a row fit once it is empty.
        fcntl.fcntl(write_end, getattr(fcntl, "F_SETPIPE_SZ", 1031), 8192)
        process = self.start(write_end)
        os.close(write_end)
        self.addCleanup(os.close, read_end)
        # That probe was one client: two lines.
        requests = 300
        for _ in range(requests):
            answer, _ = exchange(socket.socket(), ("127.0.0.1", port), request)
            self.assertTrue(answer.endswith(b"\r\n\r\nok"), answer)

        def drain():
            data = b""
            while select.select([read_end], [], [], 0.5)[0]:
                chunk = os.read(read_end, 65536)
                if not chunk:
                    break
                data += chunk
            return data

        output = drain()
        # Output works again: the next line brings the count of those dropped before it.
        _, (address, last_port) = exchange(socket.socket(), ("127.0.0.1", port), request)
        count_line = re.compile(r"^(\d+) log lines? dropped$")
        # The start and where it listens, two lines for the probe, and three per request (its
        # own between its client's two).
        expected = 2 + 2 + 3 * (requests + 1)

        def accounted(lines):
            """Lines written, and lines counted as dropped."""
            counts = [int(m.group(1)) for m in map(count_line.match, lines) if m]
            return len(lines) - len(counts), counts

        # A client's "Disconnected:" line may come a little after the close it saw.
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            written, counts = accounted(output.decode().splitlines())
            if written + sum(counts) >= expected:
                break
            output += drain()
        lines = output.decode().splitlines()
        written, counts = accounted(lines)
        self.assertTrue(counts, lines)
        # Every line is either written or counted.
        self.assertEqual(written + sum(counts), expected)
        self.assertIn("Disconnected: %s:%d" % (address, last_port), lines)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(LIMIT), 0)


if __name__ == "__main__":
    result = unittest.main(argv=sys.argv[:1], exit=False, defaultTest=sys.argv[1:] or None,
                           verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    # A class skipped as a whole counts as one skip and no test run.
    sys.exit(77 if result.skipped and result.testsRun <= len(result.skipped) else 0)
