#!/usr/bin/env python3
"""Load: many concurrent clients through `calvoran --headless`, each doing GETs and POSTs with
random bodies of up to 1 MiB and a tunnel with random traffic, every byte checked with SHA-256
on the far side. Prints a summary and exits non-zero on any loss, mix-up or failure.

    tests/load/load.py [--calvoran build/calvoran] [--clients 500] [--rounds 2]
"""
import argparse
import hashlib
import os
import random
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

MAX_BODY = 1 << 20


def blob(seed, size):
    return random.Random(seed).randbytes(size)


def read_head(f):
    lines = []
    while True:
        line = f.readline(65536)
        if not line:
            raise EOFError("closed inside the header block")
        if line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.rstrip(b"\r\n"))


class OriginHandler(socketserver.StreamRequestHandler):
    def handle(self):
        head = read_head(self.rfile)
        method, target = head[0].split(b" ")[:2]
        headers = {l.split(b":", 1)[0].strip().lower(): l.split(b":", 1)[1].strip()
                   for l in head[1:] if b":" in l}
        if method == b"GET":
            _, _, seed, size = target.decode().split("/")
            body = blob(int(seed), int(size))
        else:
            data = self.rfile.read(int(headers.get(b"content-length", b"0")))
            body = hashlib.sha256(data).hexdigest().encode()
        self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


class EchoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def exchange(proxy_port, request, body=b""):
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=60) as s:
        s.sendall(request + body)
        f = s.makefile("rb")
        head = read_head(f)
        length = next(int(l.split(b":", 1)[1]) for l in head if l.lower().startswith(b"content-length"))
        data = f.read(length)
        if len(data) != length:
            raise EOFError("short body")
        return head[0], data


def client(n, args, origin, echo, failures):
    rng = random.Random(n)
    try:
        for _ in range(args.rounds):
            seed, size = rng.randrange(1 << 30), rng.randrange(MAX_BODY + 1)
            status, data = exchange(args.port, b"GET http://127.0.0.1:%d/blob/%d/%d HTTP/1.1\r\n"
                                    b"Host: x\r\n\r\n" % (origin, seed, size))
            if hashlib.sha256(data).digest() != hashlib.sha256(blob(seed, size)).digest():
                raise ValueError("GET body differs")
            body = rng.randbytes(rng.randrange(MAX_BODY + 1))
            status, data = exchange(args.port, b"POST http://127.0.0.1:%d/hash HTTP/1.1\r\n"
                                    b"Content-Length: %d\r\n\r\n" % (origin, len(body)), body)
            if data != hashlib.sha256(body).hexdigest().encode():
                raise ValueError("POST body differs at the origin")
            with socket.create_connection(("127.0.0.1", args.port), timeout=60) as s:
                s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % echo)
                f = s.makefile("rb")
                if read_head(f)[0] != b"HTTP/1.0 200 Connection established":
                    raise ValueError("no tunnel")
                sent = hashlib.sha256()
                got = hashlib.sha256()
                for _ in range(rng.randrange(1, 8)):
                    chunk = rng.randbytes(rng.randrange(1, 64 * 1024))
                    s.sendall(chunk)
                    sent.update(chunk)
                    back = f.read(len(chunk))
                    got.update(back)
                if sent.digest() != got.digest():
                    raise ValueError("tunnel bytes differ")
    except Exception as e:  # noqa: BLE001 - every failure is counted and shown
        failures.append("client %d: %r" % (n, e))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--calvoran", default="build/calvoran")
    p.add_argument("--clients", type=int, default=500)
    p.add_argument("--rounds", type=int, default=2)
    args = p.parse_args()

    origin = Server(("127.0.0.1", 0), OriginHandler)
    echo = Server(("127.0.0.1", 0), EchoHandler)
    for server in (origin, echo):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        args.port = s.getsockname()[1]
    tmp = tempfile.TemporaryDirectory()
    proxy = subprocess.Popen([args.calvoran, "--headless", "--port", str(args.port)],
                             stdout=subprocess.DEVNULL, env=dict(os.environ, XDG_CONFIG_HOME=tmp.name))
    time.sleep(1)
    start_rss = rss_kib(proxy.pid)
    failures = []
    threads = [threading.Thread(target=client, args=(n, args, origin.server_address[1],
                                                     echo.server_address[1], failures))
               for n in range(args.clients)]
    started = time.monotonic()
    for t in threads:
        t.start()
    peak = start_rss
    while any(t.is_alive() for t in threads):
        peak = max(peak, rss_kib(proxy.pid))
        time.sleep(0.2)
    elapsed = time.monotonic() - started
    time.sleep(1)
    end_rss = rss_kib(proxy.pid)
    proxy.terminate()
    code = proxy.wait(20)
    print("%d clients x %d rounds in %.1f s; proxy RSS %d KiB at start, %d KiB peak, %d KiB after;"
          " exit %d" % (args.clients, args.rounds, elapsed, start_rss, peak, end_rss, code))
    for f in failures[:20]:
        print(f)
    ok = not failures and code == 0 and end_rss < start_rss + 24 * 1024
    print("PASS" if ok else "FAIL (%d failures)" % len(failures))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
