"""What the client tests share: free loopback ports, waiting for a server to listen, and an
nginx origin."""

import os
import shutil
import socket
import subprocess
import time

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, seconds=20):
    """Waits until something listens on 127.0.0.1:port; fails when `proc` exits first."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("exited with %s" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("port %d not listening" % port)


def served_folder(root):
    """Makes `root` and a new folder www in it open to nginx's workers, which run as an
    unprivileged user; returns the folder's path."""
    os.chmod(root, 0o777)
    www = os.path.join(root, "www")
    os.mkdir(www)
    os.chmod(www, 0o777)
    return www


def start_nginx(root, port, server, log="access_log off;", seconds=20):
    """Starts nginx from a configuration written into `root`: one worker, its files under `root`,
    bodies of any size, the `log` lines, and one server on 127.0.0.1:port with the `server`
    lines in its block. Returns the process once it listens (within `seconds`)."""
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""
worker_processes 1;
daemon off;
pid %(root)s/nginx.pid;
error_log %(root)s/error.log;
events { worker_connections 64; }
http {
    %(log)s
    client_body_temp_path %(root)s/body;
    proxy_temp_path %(root)s/proxy;
    fastcgi_temp_path %(root)s/fastcgi;
    uwsgi_temp_path %(root)s/uwsgi;
    scgi_temp_path %(root)s/scgi;
    client_max_body_size 0;
    server {
        listen 127.0.0.1:%(port)d;
        %(server)s
    }
}
""" % {"root": root, "port": port, "log": log, "server": server})
    proc = subprocess.Popen([NGINX, "-c", conf, "-p", root],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, proc, seconds)
    return proc
