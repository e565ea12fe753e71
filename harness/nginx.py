"""nginx running the project's site config (deploy/nginx) from a scratch folder.

render_site() gives deploy/nginx/forkserve.conf with a run's paths, host
name and instances, and any directive changed; main_conf() an nginx.conf
like Debian's whose http block includes it; Nginx writes both into a folder
and runs nginx from them on ports 80 and 443 of the current network
namespace, as a harness server (a process group of its own that dies with
the caller).
"""

import os
import re
import subprocess

from .server import start_owned
from .tls import HOST

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEPLOY = os.path.join(REPO, "deploy")
PORT = 3000  # the instances' port


def set_directive(text, name, value, count):
    """Sets every `name ...;` line to `name value;`, keeping its comment.
    The number of lines must be `count`, so a config that changed shape fails
    loudly instead of being rendered half."""
    pattern = re.compile(rf"^(\s*){re.escape(name)}\s[^;#]*;", re.M)
    text, found = pattern.subn(lambda m: f"{m.group(1)}{name} {value};", text)
    if found != count:
        raise AssertionError(f"deploy/nginx: expected {count} '{name}' lines, found {found}")
    return text


def render_site(workdir, cert, key, instances, overrides=None, upstream_params=None):
    """deploy/nginx/forkserve.conf with this run's paths, host name and
    instances, and any directive values in `overrides` ({name: (value, count)}),
    such as shorter timeouts; `upstream_params` replaces the parameters of
    the instance lines (max_fails=...). `instances` are IP addresses, each
    reached on port 3000, or Unix sockets as "unix:PATH"."""
    with open(os.path.join(DEPLOY, "nginx", "forkserve.conf")) as conf:
        text = conf.read()
    headers = os.path.join(DEPLOY, "nginx", "forkserve-headers.conf")
    text = set_directive(text, "server_name", HOST, 2)
    text = set_directive(text, "ssl_certificate", cert, 1)
    text = set_directive(text, "ssl_certificate_key", key, 1)
    text = set_directive(text, "access_log", f"{workdir}/access.log forkserve", 2)
    text = set_directive(text, "include", headers, 1)
    text = set_directive(text, "root", f"{workdir}/acme", 1)
    # Only IPv4 inside the namespace's loopback: the [::] lines are dropped.
    text, found = re.subn(r"^\s*listen \[::\]:.*\n", "", text, flags=re.M)
    if found != 2:
        raise AssertionError(f"deploy/nginx: expected 2 IPv6 listen lines, found {found}")
    for name, (value, count) in (overrides or {}).items():
        text = set_directive(text, name, value, count)
    server_line = re.compile(r"^(\s*)server unix:/run/forkserve\.sock ([^;]*);.*$", re.M)
    match = server_line.search(text)
    if not match or len(server_line.findall(text)) != 1:
        raise AssertionError("deploy/nginx: expected one instance line in the upstream")
    indent, parameters = match.group(1), match.group(2)
    parameters = upstream_params or parameters
    lines = "\n".join(f"{indent}server {upstream_address(address)} {parameters};" for address in instances)
    return text[:match.start()] + lines + text[match.end():]


def upstream_address(address):
    """An instance's place in the upstream: a Unix socket ("unix:PATH") as
    it is, an IP address with the server's port."""
    return address if address.startswith("unix:") else f"{address}:{PORT}"


def main_conf(workdir, site_conf, workers=2, user=None):
    """An nginx.conf like Debian's, its http block including the site, every
    path inside `workdir`; its workers run as `user` where given (Debian's
    runs them as www-data), else as nginx's default. Debian's http block
    allows TLS 1.0 and 1.1, so the site has to narrow that itself."""
    user_line = f"user {user};" if user else ""
    return f"""
daemon off;
{user_line}
worker_processes {workers};
pid {workdir}/nginx.pid;
error_log {workdir}/error.log info;
worker_rlimit_nofile 16384;
events {{ worker_connections 12000; }}
http {{
    sendfile on;
    tcp_nopush on;
    types_hash_max_size 2048;
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers on;
    access_log {workdir}/default-access.log;
    gzip on;
    client_body_temp_path {workdir}/tmp/body;
    proxy_temp_path {workdir}/tmp/proxy;
    fastcgi_temp_path {workdir}/tmp/fastcgi;
    uwsgi_temp_path {workdir}/tmp/uwsgi;
    scgi_temp_path {workdir}/tmp/scgi;
    include {site_conf};
}}
"""


class Nginx:
    """nginx with the rendered site, listening on 80 and 443 in this namespace."""

    def __init__(self, workdir, cert, key, instances, overrides=None, workers=2, upstream_params=None,
                 user=None):
        self.workdir = workdir
        os.makedirs(os.path.join(workdir, "tmp"), exist_ok=True)
        self.site_conf = os.path.join(workdir, "forkserve.conf")
        self.conf = os.path.join(workdir, "nginx.conf")
        with open(self.site_conf, "w") as out:
            out.write(render_site(workdir, cert, key, instances, overrides, upstream_params))
        with open(self.conf, "w") as out:
            out.write(main_conf(workdir, self.site_conf, workers, user))
        self.access_log = os.path.join(workdir, "access.log")
        self.error_log = os.path.join(workdir, "error.log")
        self.process = None

    def check(self):
        """nginx -t on the rendered config: its output."""
        return subprocess.run(["nginx", "-t", "-c", self.conf], capture_output=True, text=True)

    def start(self):
        checked = self.check()
        if checked.returncode != 0:
            raise RuntimeError(f"nginx -t failed:\n{checked.stderr}")
        self.process = start_owned("nginx", self.workdir, "nginx", args=("-c", self.conf))
        self.process.wait_listening(("127.0.0.1", 443))

    def workers(self):
        return [child.pid for child in self.process.children()]

    def access_lines(self):
        try:
            with open(self.access_log, encoding="latin-1") as log:
                return log.read().splitlines()
        except FileNotFoundError:
            return []

    def error_lines(self):
        with open(self.error_log, encoding="latin-1") as log:
            return log.read().splitlines()

    def stop(self):
        if self.process:
            self.process.stop()
