"""What the deployment tests start and stop beyond what harness does:
server instances in network namespaces of their own joined by veth pairs,
nginx with the project's site config rendered for a scratch folder, and a
throwaway CA.

Everything here runs inside the network namespace deploy_test.py enters
first thing (harness.netns). Every process it starts is a harness Server in a
process group of its own that dies with the test, so that stopping one ends
the children it left, and nothing outlives a run that is killed."""

import http.client
import os
import re
import ssl
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from harness import netns, procs, server as harness_server  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPLOY = os.path.join(REPO, "deploy")
PORT = 3000
HOST = "localhost"
_outer_network = None  # the namespace this process left, once it has entered its own


def sh(*argv, **kwargs):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **kwargs).stdout


def enter_own_network():
    """Moves this process into a network namespace of its own, lo up; call
    it before any thread starts. Raises netns.PrivateNetworkUnavailable."""
    global _outer_network
    _outer_network = netns.enter_private_network()


def require_own_netns():
    if _outer_network is None or not netns.in_private_network(_outer_network):
        raise SystemExit("refusing to run outside a network namespace of its own; use tests/deploy/run")


def own_scratch(prefix):
    """A scratch folder the unprivileged nginx workers can enter."""
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, 0o755)
    return path


# ---------------------------------------------------------------- processes


def start(binary, workdir, label, cwd=None, prefix=(), args=()):
    """`binary` (under `prefix`, which executes it) as a harness Server: its
    output in workdir/LABEL.stdout and .stderr, a process group of its own,
    killed when this process dies."""
    return harness_server.Server(binary, cwd or workdir, workdir, label, prefix=prefix, args=args,
                                 stop_timeout=10, own_group=True, die_with_parent=True)


def start_server(binary, workdir, label, prefix=()):
    """The server under test, in a copy of the site's pages."""
    return start(binary, workdir, label, cwd=site_copy(workdir), prefix=prefix)


def site_copy(workdir):
    """The site's pages in a folder of their own: a server's working directory."""
    site = os.path.join(workdir, "site")
    if os.path.isdir(site):
        return site
    public = os.path.join(REPO, "public")
    pages = {}
    for name in os.listdir(public):
        with open(os.path.join(public, name), "rb") as page:
            pages[name] = page.read()
    return harness_server.make_site(workdir, pages)


# ---------------------------------------------------------------- namespaces


class Instance:
    """A server in a network namespace of its own, as a container would run
    it, reached from this namespace over a veth pair: it is 10.77.N.2 there
    and this side is 10.77.N.1. The namespace is held by a sleeping process,
    so the server can be killed and started again in it."""

    def __init__(self, binary, workdir, number):
        self.binary = binary
        self.workdir = workdir
        self.number = number
        self.address = f"10.77.{number}.2"
        self.label = f"instance{number}"
        self.holder = start("sleep", workdir, f"{self.label}-netns", prefix=("unshare", "-n", "--"),
                            args=("infinity",))
        self.server = None
        own = netns.namespace_id()
        if not procs.wait_for(lambda: netns.namespace_id(self.holder.pid) != own, 10):
            raise RuntimeError(f"{self.label}: its namespace was not made")
        outside, inside = f"fs{number}-proxy", f"fs{number}-server"
        sh("ip", "link", "add", outside, "type", "veth", "peer", "name", inside)
        sh("ip", "link", "set", inside, "netns", str(self.holder.pid))
        self.inside("ip", "link", "set", "lo", "up")
        self.inside("ip", "addr", "add", f"{self.address}/24", "dev", inside)
        self.inside("ip", "link", "set", inside, "up")
        sh("ip", "addr", "add", f"10.77.{number}.1/24", "dev", outside)
        sh("ip", "link", "set", outside, "up")

    def enter(self):
        """The prefix that runs a program in the instance's namespace."""
        return ("nsenter", "-t", str(self.holder.pid), "-n", "--")

    def inside(self, *argv):
        return sh(*self.enter(), *argv)

    def start(self):
        if self.server:
            self.server.stop()  # reaped before its successor starts
        self.server = start_server(self.binary, self.workdir, self.label, prefix=self.enter())
        self.server.wait_listening((self.address, PORT))

    def log_lines(self):
        return self.server.log_lines() if self.server else []

    def close(self):
        if self.server:
            self.server.stop()
        # Deleting this end removes the pair now, not when the namespace goes.
        subprocess.run(["ip", "link", "del", f"fs{self.number}-proxy"], stderr=subprocess.DEVNULL)
        self.holder.stop()


# ---------------------------------------------------------------- certificates


def make_ca(workdir):
    """A throwaway CA and a certificate for localhost signed by it. Returns
    (ca.pem, fullchain.pem, privkey.pem)."""
    ca_key, ca_pem = os.path.join(workdir, "ca.key"), os.path.join(workdir, "ca.pem")
    key, csr = os.path.join(workdir, "privkey.pem"), os.path.join(workdir, "site.csr")
    cert, ext = os.path.join(workdir, "fullchain.pem"), os.path.join(workdir, "site.ext")
    sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=forkserve test CA")
    sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", key, "-out", csr, "-subj", f"/CN={HOST}")
    with open(ext, "w") as out:
        out.write(f"subjectAltName=DNS:{HOST},IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    sh("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
       "-out", cert, "-days", "2", "-extfile", ext)
    return ca_pem, cert, key


def spki_hash(cert):
    """base64 SHA-256 of the certificate's public key, as Chromium's
    --ignore-certificate-errors-spki-list takes it."""
    pub = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True,
                         capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub, check=True,
                         capture_output=True).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der, check=True,
                            capture_output=True).stdout
    return subprocess.run(["openssl", "base64", "-A"], input=digest, check=True,
                          capture_output=True).stdout.decode().strip()


# ---------------------------------------------------------------- nginx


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
        self.process = start("nginx", self.workdir, "nginx", args=("-c", self.conf))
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


ACCESS_LINE = re.compile(r'^(\S+) \[[^\]]*\] "(\S+) (\S+) [^"]*" (\d{3}) (\d+) (\S+) (\S+) '
                         r'upstream=(.*) status=(.*) sent=(.*)$')


def parse_access(line):
    """(method, path, status, [(upstream, status, bytes sent)]) of an access-log line."""
    m = ACCESS_LINE.match(line)
    if not m:
        raise AssertionError(f"access log line of another shape: {line!r}")
    attempts = []
    if m.group(8) != "-":
        # Attempts are listed with ", " between tries and " : " between groups.
        split = lambda text: re.split(r", | : ", text)
        attempts = list(zip(split(m.group(8)), split(m.group(9)), split(m.group(10))))
    return m.group(2), m.group(3), int(m.group(4)), attempts


def tls_context(ca):
    context = ssl.create_default_context(cafile=ca)
    context.set_alpn_protocols(["http/1.1"])
    return context


def https_connection(ca, timeout=10):
    return http.client.HTTPSConnection(HOST, 443, context=tls_context(ca), timeout=timeout)
