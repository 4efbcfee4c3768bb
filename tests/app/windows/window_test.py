#!/usr/bin/env python3
"""The Win32 window of calvoran.exe under Wine, on a virtual X display (Xvfb).

Wine draws the window's controls inside its one X window, so they are driven the Windows way:
window_driver.exe, run under the same Wine, finds the window and its controls by class and
identifier and sends them WM_SETTEXT, BM_CLICK and WM_CLOSE, and reads the log with WM_GETTEXT.
Clients and the origin are on the Linux side, on loopback.

    window_test.py CALVORAN_EXE WINDOW_DRIVER_EXE [--screenshot PNG]

Uses the Wine prefix in WINEPREFIX when it is set (already initialised, as `scripts/windows
wine` leaves it), else one of its own in a temporary folder, removed afterwards. With
--screenshot, also writes a picture of the window, framed by a Wine desktop, with a few
requests in its log. Every wait is bounded."""
import glob
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from headless_program import Origin, exchange  # noqa: E402

LIMIT = 30  # seconds, for every wait
INTERNET = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
RUN = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
CALVORAN = DRIVER = SCREENSHOT = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        return True
    except OSError:
        return False


class Display:
    """An Xvfb display of its own, numbered by Xvfb itself (-displayfd)."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + LIMIT
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([read_end], [], [], 1)[0]:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        if not number.strip():
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.decode().strip()

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(LIMIT)


class Wine:
    """Runs Windows programs under one Wine prefix on one display."""

    def __init__(self, display):
        self.own_prefix = None
        env = dict(os.environ, DISPLAY=display, WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d")
        if not env.get("WINEPREFIX"):
            self.own_prefix = tempfile.mkdtemp(prefix="calvoran-wine.")
            env["WINEPREFIX"] = self.own_prefix
        self.env = env
        if self.own_prefix:
            # The first start fills the prefix; the programs start only once it is done.
            subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300)
            subprocess.run(["wineserver", "-w"], env=env, timeout=LIMIT * 2)

    def run(self, *arguments):
        """Runs a program to its end; its exit status and standard output. The output goes
        through a file, not a pipe: Wine's own processes (the server, the desktop) that a run
        may start inherit it and outlive the run, and a pipe would wait for them."""
        with tempfile.TemporaryFile() as out:
            process = subprocess.Popen(["wine"] + list(arguments), env=self.env, stdout=out,
                                       stderr=out)
            try:
                status = process.wait(LIMIT * 2)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(LIMIT)
                raise
            out.seek(0)
            return status, out.read().decode(errors="replace").replace("\r\n", "\n")

    def start(self, *arguments):
        return subprocess.Popen(["wine"] + list(arguments), env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=LIMIT)
        if self.own_prefix:
            shutil.rmtree(self.own_prefix, ignore_errors=True)


class Window(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = Display()
        cls.wine = Wine(cls.display.name)
        origin_socket = socket.socket()
        origin_socket.bind(("127.0.0.1", 0))
        origin_socket.listen(16)
        cls.origin = Origin(origin_socket)
        cls.origin_port = origin_socket.getsockname()[1]
        cls.request = ("GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % cls.origin_port).encode()

    @classmethod
    def tearDownClass(cls):
        cls.origin.close()
        cls.wine.close()
        cls.display.close()

    def drive(self, *arguments):
        status, out = self.wine.run(DRIVER, *arguments)
        self.assertEqual(status, 0, "window_driver %s: %r (calvoran.exe: %s)"
                         % (" ".join(arguments), out, self.program.poll()))
        return out

    def registry_port(self):
        _, out = self.wine.run("reg", "query", r"HKCU\Software\Calvoran", "/v", "port")
        match = re.search(r"port\s+REG_DWORD\s+0x([0-9a-fA-F]+)", out)
        self.assertTrue(match, out)
        return int(match.group(1), 16)

    def get(self, port):
        """A GET through the proxy; the client's address as the log shows it."""
        answer, (address, client_port) = exchange(socket.socket(), ("127.0.0.1", port),
                                                  self.request)
        self.assertTrue(answer.endswith(b"\r\n\r\nok"), answer)
        return "%s:%d" % (address, client_port)

    def reg(self, key, name):
        """A registry value as `reg query` shows it (type, data), or None when it is missing."""
        _, out = self.wine.run("reg", "query", key, "/v", name)
        match = re.search(r"^\s*%s\s+(REG_\w+)\s*(.*?)\s*$" % re.escape(name), out, re.M)
        return (match.group(1), match.group(2)) if match else None

    def internet_settings(self):
        return tuple(self.reg(INTERNET, name) for name in ("ProxyEnable", "ProxyServer",
                                                            "ProxyOverride"))

    def set_user_proxy(self, server):
        """The user's own settings: proxy off, `server` kept, no override list."""
        self.wine.run("reg", "add", INTERNET, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0",
                      "/f")
        self.wine.run("reg", "add", INTERNET, "/v", "ProxyServer", "/t", "REG_SZ", "/d", server,
                      "/f")
        self.wine.run("reg", "delete", INTERNET, "/v", "ProxyOverride", "/f")
        return ((("REG_DWORD", "0x0"), ("REG_SZ", server), None))

    def ours(self, port):
        return (("REG_DWORD", "0x1"), ("REG_SZ", "127.0.0.1:%d" % port), ("REG_SZ", "<local>"))

    def stop(self, program):
        if program.poll() is None:
            program.kill()
            program.wait(LIMIT)

    def test_window(self):
        first, second = free_port(), free_port()
        self.wine.run("reg", "add", r"HKCU\Software\Calvoran", "/v", "port", "/t", "REG_DWORD",
                      "/d", str(first), "/f")
        program = self.program = self.wine.start(CALVORAN)
        self.addCleanup(self.stop, program)
        # Opens on the stored port, says where it listens, and relays.
        listening = r"Listening on 0\.0\.0\.0:%d( and \[::\]:%d)?\n"
        self.assertRegex(self.drive("wait-log", "Listening on"),
                         r"\ACalvoran Started\n" + listening % (first, first) + r"\Z")
        self.assertEqual(self.drive("port"), "%d\n" % first)
        peer = self.get(first)
        # The request's line between the connection's two.
        log = self.drive("wait-log", "Disconnected: " + peer)
        self.assertRegex(log, r"\ACalvoran Started\n%sRequest from: %s\n"
                              r"GET http://127\.0\.0\.1:%d/ 200 2 B (\d+ ms|\d+\.\d s)\n"
                              r"Disconnected: %s\n\Z"
                         % (listening % (first, first), re.escape(peer), self.origin_port,
                            re.escape(peer)))

        # Escape in the log leaves the window open and the proxy running.
        self.drive("escape")
        time.sleep(0.5)
        self.assertEqual(self.drive("visible"), "visible\n")
        self.assertIsNone(program.poll())
        self.assertTrue(connects(first))

        # A burst of clients: the window keeps up, every line shown within the bound.
        burst = []
        for _ in range(1000):
            with socket.create_connection(("127.0.0.1", first), timeout=LIMIT) as client:
                burst.append("127.0.0.1:%d" % client.getsockname()[1])
        log = self.drive("wait-log", "Disconnected: " + burst[-1]).splitlines()
        # Connection threads may end a little out of order.
        deadline = time.monotonic() + LIMIT
        # The start's two lines, the request's three and the check after Escape's two.
        while len(log) < 7 + 2 * len(burst) and time.monotonic() < deadline:
            time.sleep(0.2)
            log = self.drive("log").splitlines()
        for peer in burst:
            self.assertIn("Request from: " + peer, log)
        # Clients that send no request have no request line.
        self.assertEqual(len(log), 7 + 2 * len(burst))
        # The status line counts them, once its next update came.
        time.sleep(1.2)
        self.assertRegex(self.drive("status"), r"\AListening on 0\.0\.0\.0:%d.*0 clients now.*"
                                               r"1 request.*2 B in, 0 B out\n\Z" % first)

        # Port texts that are refused: said why, and the proxy stays where it is.
        self.drive("click", "clear")
        self.drive("wait-log", "")
        for text, why in (("abc", '"abc" is not a number (digits only, 1 to 65535)'),
                          ("808028080", "808028080 is outside 1 to 65535"),
                          ("0", "0 is outside 1 to 65535"),
                          ("65536", "65536 is outside 1 to 65535"),
                          ("", "the field is empty (digits only, 1 to 65535)")):
            with self.subTest(text=text):
                self.drive("set-port", text)
                self.drive("click", "save")
                line = "Invalid port number: %s; still listening on port %d" % (why, first)
                self.assertTrue(self.drive("wait-log", line).endswith(line + "\n"))
                self.assertEqual(self.registry_port(), first)
        self.assertTrue(connects(first))
        # Save with the same port restarts nothing: a client connected before stays connected.
        with socket.create_connection(("127.0.0.1", first), timeout=LIMIT) as client:
            peer = "127.0.0.1:%d" % client.getsockname()[1]
            self.drive("wait-log", "Request from: " + peer)
            self.drive("set-port", str(first))
            self.drive("click", "save")
            log = self.drive("wait-log", "Port unchanged")
            self.assertNotIn("Stopped", log)
            self.assertNotIn("Disconnected: " + peer, self.drive("log"))

        # Save with a new port: stored as a DWORD, and the listener moves.
        self.drive("set-port", str(second))
        self.drive("click", "save")
        log = self.drive("wait-log", "Stopped\nCalvoran Started\nListening on")
        self.assertRegex(log, r"Stopped\nCalvoran Started\n%s\Z" % (listening % (second, second)))
        self.assertEqual(self.registry_port(), second)
        self.assertFalse(connects(first))
        peer = self.get(second)
        self.drive("wait-log", "Disconnected: " + peer)

        # About opens with the main window's caption, and closes.
        self.drive("click", "about")
        self.assertRegex(self.drive("about"),
                         r"\ACalvoran v1\.3\nCalvoran v1\.3\nby the Calvoran Project\n"
                         r"No licence has been granted yet: all rights are\n"
                         r"reserved by the Calvoran maintainers \(COPYRIGHT\.txt\)\.\n"
                         r"README: .*\\README\.txt\n\Z")
        self.drive("close-about")

        # Use as system proxy: the user's values kept, ours in place; off puts theirs back.
        before = self.set_user_proxy("192.0.2.1:3128")
        self.drive("menu", "system-proxy")
        self.wait_for(lambda: self.internet_settings() == self.ours(second))
        self.drive("menu", "system-proxy")
        self.wait_for(lambda: self.internet_settings() == before)
        self.assertIsNone(self.reg(r"HKCU\Software\Calvoran\SystemProxy", "Set"))

        # Start with Windows: the Run value, with --minimized; off removes it.
        self.drive("menu", "autostart")
        self.wait_for(lambda: self.reg(RUN, "Calvoran") is not None)
        kind, command = self.reg(RUN, "Calvoran")
        self.assertEqual(kind, "REG_SZ")
        self.assertRegex(command, r'\A"[^"]*calvoran\.exe" --minimized\Z')
        self.drive("menu", "autostart")
        self.wait_for(lambda: self.reg(RUN, "Calvoran") is None)

        # The clear button empties the log.
        self.drive("click", "clear")
        self.assertEqual(self.drive("wait-log", ""), "\n")
        self.assertEqual(self.drive("log"), "\n")

        # Closing the window keeps the proxy running in the tray.
        self.drive("close")
        self.assertEqual(self.drive("visible"), "hidden\n")
        self.assertIsNone(program.poll())
        self.assertTrue(connects(second))
        # A second start brings the first window forward and ends.
        status, _ = self.wine.run(CALVORAN)
        self.assertEqual(status, 0)
        self.wait_for(lambda: self.drive("visible") == "visible\n")
        self.assertIsNone(program.poll())

        # Quit with the system proxy on: the proxy stops, the user's settings come back.
        self.drive("menu", "system-proxy")
        self.wait_for(lambda: self.internet_settings() == self.ours(second))
        self.drive("quit")
        self.assertEqual(program.wait(LIMIT), 0)
        self.assertFalse(connects(second))
        self.assertEqual(self.internet_settings(), before)

    def test_left_behind(self):
        """A killed Calvoran leaves the system proxy set; the next start puts the user's values
        back, unless the user changed them meanwhile. --minimized starts in the tray."""
        port = free_port()
        for user_changed in (False, True):
            with self.subTest(user_changed=user_changed):
                before = self.set_user_proxy("192.0.2.1:3128")
                program = self.program = self.wine.start(CALVORAN, "--port", str(port),
                                                         "--system-proxy", "on", "--minimized")
                self.addCleanup(self.stop, program)
                self.drive("wait-log", "Listening on")
                self.assertEqual(self.drive("visible"), "hidden\n")
                self.wait_for(lambda: self.internet_settings() == self.ours(port))
                program.kill()
                program.wait(LIMIT)
                self.assertEqual(self.internet_settings(), self.ours(port))
                if user_changed:
                    self.wine.run("reg", "add", INTERNET, "/v", "ProxyServer", "/t", "REG_SZ",
                                  "/d", "198.51.100.7:8080", "/f")
                    before = (self.ours(port)[0], ("REG_SZ", "198.51.100.7:8080"),
                              self.ours(port)[2])
                # The next start, which no longer wants the system proxy.
                program = self.program = self.wine.start(CALVORAN, "--port", str(port),
                                                         "--system-proxy", "off", "--minimized")
                self.addCleanup(self.stop, program)
                self.drive("wait-log", "Listening on")
                self.assertEqual(self.internet_settings(), before)
                self.drive("quit")
                self.assertEqual(program.wait(LIMIT), 0)
                self.assertEqual(self.internet_settings(), before)

    def test_place_is_kept(self):
        """The window's size and place, as the user left them, at the next start."""
        self.wine.run("reg", "delete", r"HKCU\Software\Calvoran", "/v", "window", "/f")
        port = free_port()
        for step in ("moved", "next start"):
            program = self.program = self.wine.start(CALVORAN, "--port", str(port))
            self.addCleanup(self.stop, program)
            self.drive("wait-log", "Listening on")
            if step == "moved":
                self.drive("move", "40", "30", "600", "420")
            self.assertEqual(self.drive("rect"), "40 30 600 420\n")
            self.drive("quit")
            self.assertEqual(program.wait(LIMIT), 0)

    def test_setup_closes_a_running_calvoran(self):
        """The setup program and the uninstaller, run silently while the installed Calvoran
        runs, quit it first: installed over it, then removed without a file left."""
        setups = glob.glob(os.path.join(os.path.dirname(CALVORAN), "calvoran-*-setup.exe"))
        if not setups:
            self.skipTest("no setup program beside calvoran.exe")
        folder = os.path.join(self.wine.env["WINEPREFIX"], "drive_c", "Program Files", "Calvoran")
        installed = r"C:\Program Files\Calvoran\calvoran.exe"
        status, out = self.wine.run(setups[0], "/S")
        self.assertEqual(status, 0, out)
        for step in ("install over it", "uninstall"):
            with self.subTest(step=step):
                port = free_port()
                program = self.program = self.wine.start(installed, "--port", str(port))
                self.addCleanup(self.stop, program)
                self.drive("wait-log", "Listening on")
                if step == "install over it":
                    status, out = self.wine.run(setups[0], "/S")
                else:
                    status, out = self.wine.run(r"C:\Program Files\Calvoran\uninstall.exe", "/S")
                self.assertEqual(status, 0, out)
                self.assertEqual(program.wait(LIMIT), 0)
                self.assertFalse(connects(port))
        # The uninstaller goes on from a copy of itself, so the folder goes a little later.
        self.wait_for(lambda: not os.path.exists(folder))

    def wait_for(self, condition):
        deadline = time.monotonic() + LIMIT
        while not condition():
            self.assertLess(time.monotonic(), deadline, "never came to be")
            time.sleep(0.2)

    def test_zz_screenshot(self):
        if not SCREENSHOT:
            self.skipTest("no --screenshot")
        port = free_port()
        # A Wine desktop draws the window's frame and caption, which bare X (no window manager)
        # leaves out.
        width, height = 560, 400
        desktop = "/desktop=Calvoran,%dx%d" % (width, height)
        self.wine.run("reg", "delete", r"HKCU\Software\Calvoran", "/v", "window", "/f")
        program = self.program = self.wine.start("explorer", desktop, CALVORAN, "--port",
                                                 str(port))
        try:
            deadline = time.monotonic() + LIMIT
            while not connects(port):
                self.assertLess(time.monotonic(), deadline, "the window's proxy did not start")
                time.sleep(0.2)
            for _ in range(2):
                self.get(port)
            time.sleep(2)  # the log's lines and the status line on screen
            crop = ["-crop", "%dx%d+0+0" % (width, height), "+repage"]
            subprocess.run(["import", "-display", self.display.name, "-window", "root"] + crop +
                           [SCREENSHOT], check=True, timeout=LIMIT)
            # The tray icon's menu, opened near the desktop's corner as the notification area
            # would have it.
            self.wine.run("explorer", desktop, DRIVER, "tray-menu", str(width - 40),
                          str(height - 10))
            time.sleep(1)
            menu = SCREENSHOT[:-len(".png")] + "-tray.png"
            subprocess.run(["import", "-display", self.display.name, "-window", "root"] + crop +
                           [menu], check=True, timeout=LIMIT)
            self.wine.run("explorer", desktop, DRIVER, "end-menu")
            status, _ = self.wine.run("explorer", desktop, DRIVER, "quit")
            self.assertEqual(status, 0)
            program.wait(LIMIT)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait(LIMIT)


if __name__ == "__main__":
    arguments = sys.argv[1:]
    if "--screenshot" in arguments:
        at = arguments.index("--screenshot")
        SCREENSHOT = os.path.abspath(arguments[at + 1])
        del arguments[at:at + 2]
    if len(arguments) != 2:
        sys.exit(__doc__)
    CALVORAN, DRIVER = (os.path.abspath(path) for path in arguments)
    result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=2).result
    sys.exit(0 if result.wasSuccessful() else 1)
