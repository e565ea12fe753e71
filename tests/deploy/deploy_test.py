#!/usr/bin/env python3
"""The deployment as an operator would run it: the systemd unit checked by
systemd-analyze, and the server behind nginx with the config in deploy/nginx,
driven by curl, Chromium and idle, slow and ordinary clients.

Usage (through tests/deploy/run, which makes the network namespace):
    deploy_test.py SERVER_BINARY [unittest arguments, e.g. ProxyTest]"""

import concurrent.futures
import grp
import hashlib
import base64
import http.client
import os
import pwd
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import fixture
from fixture import PORT
from harness import activate, cgroup, instance as harness_instance, nginx as harness_nginx, outcome, tls
from harness import server as harness_server
from harness.server import REPO, site_copy
from harness.tls import HOST
from harness.procs import wait_for

SERVER = None  # the binary under test, from the command line
PAGES = {name: open(os.path.join(REPO, "public", name), "rb").read()
         for name in ("index.html", "clicked.html")}
HTML = "text/html; charset=utf-8"
TEXT = "text/plain; charset=utf-8"
# Every answer over HTTPS carries these, whoever made it (the server or nginx).
ADDED = {
    "x-content-type-options": "nosniff",
    "strict-transport-security": "max-age=31536000",
    "referrer-policy": "same-origin",
}


def read_headers_conf():
    with open(os.path.join(harness_nginx.DEPLOY, "nginx", "forkserve-headers.conf")) as conf:
        return conf.read()


def declared_csp():
    found = re.search(r'add_header Content-Security-Policy "([^"]*)" always;', read_headers_conf())
    assert found, "forkserve-headers.conf sets no Content-Security-Policy"
    return found.group(1)


def blocks(dump):
    """The header blocks of a curl --dump-header file, each a dict with the
    status under ':status' and the names in lower case."""
    answers = []
    for block in re.split(r"\r\n\r\n", dump.decode("latin-1")):
        lines = [line for line in block.split("\r\n") if line]
        if not lines:
            continue
        headers = {":status": lines[0].split()[1]}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            key = name.strip().lower()
            headers[key] = headers[key] + "\n" + value.strip() if key in headers else value.strip()
        answers.append(headers)
    return answers


def missing_headers(headers, content_type):
    """What an answer lacks of the headers the proxy adds, as texts."""
    wanted = dict(ADDED, **{"content-type": content_type, "content-security-policy": declared_csp()})
    return [f"{name}: {headers.get(name)!r}, not {value!r}" for name, value in wanted.items()
            if headers.get(name) != value]


def curl_many(ca, workdir, protocol, requests, label):
    """One curl run over one connection (keep-alive), one transfer per
    (method, path) in `requests`. Returns ([(http version, status,
    new connections, body bytes)], header blocks)."""
    config = os.path.join(workdir, f"{label}.curl")
    dump = os.path.join(workdir, f"{label}.headers")
    with open(config, "w") as out:
        for method, path in requests:
            out.write(f'url = "https://{HOST}{path}"\noutput = "/dev/null"\n')
            if method != "GET":
                out.write(f'request = "{method}"\n')
    done = subprocess.run(
        ["curl", protocol, "--silent", "--show-error", "--cacert", ca, "--max-time", "120",
         "--config", config, "--dump-header", dump,
         "--write-out", "%{http_version} %{response_code} %{num_connects} %{size_download}\\n"],
        capture_output=True, text=True, timeout=180)
    rows = [tuple(line.split()) for line in done.stdout.splitlines()]
    with open(dump, "rb") as headers:
        return rows, blocks(headers.read())


def https_get_many(ca, count, path="/", method="GET", timeout=20):
    """`count` requests over one kept-alive HTTP/1.1 connection from Python;
    statuses, with the exception's name for a request that got no answer."""
    statuses = []
    connection = tls.https_connection(ca, timeout)
    try:
        for _ in range(count):
            try:
                connection.request(method, path, body=b"" if method == "POST" else None)
                response = connection.getresponse()
                response.read()
                statuses.append(response.status)
                if response.will_close:
                    connection.close()
            except (OSError, http.client.HTTPException) as error:
                statuses.append(type(error).__name__)
                connection.close()
    finally:
        connection.close()
    return statuses


class Site:
    """A CA, instances in namespaces of their own and nginx in front, for one
    test class; everything stopped and removed in tearDownClass."""

    def __init__(self, instances=1, overrides=None, workers=2, upstream_params=None):
        self.workdir = fixture.own_scratch("/tmp/forkserve-deploy.")
        self.instances = []
        self.nginx = None
        try:
            self.ca, cert, key = tls.make_ca(self.workdir)
            self.cert = cert
            for number in range(1, instances + 1):
                instance = harness_instance.Instance(SERVER, self.workdir, number)
                self.instances.append(instance)
                instance.start()
            self.nginx = harness_nginx.Nginx(self.workdir, cert, key, [i.address for i in self.instances],
                                       overrides, workers, upstream_params)
            self.nginx.start()
        except BaseException:
            self.close()
            raise

    def log_counts(self):
        return [len(instance.log_lines()) for instance in self.instances]

    def close(self, keep=False):
        if self.nginx:
            self.nginx.stop()
        for instance in self.instances:
            instance.close()
        if keep:
            print(f"logs kept in {self.workdir}", file=sys.stderr)
        else:
            shutil.rmtree(self.workdir, ignore_errors=True)


class SiteTestCase(unittest.TestCase):
    site_options = {}

    @classmethod
    def setUpClass(cls):
        fixture.require_own_netns()
        cls.site = Site(**cls.site_options)

    @classmethod
    def tearDownClass(cls):
        cls.site.close(keep=bool(os.environ.get("FORKSERVE_DEPLOY_KEEP")))


# ================================================================ the unit and the config


def unit_settings(path):
    """{key: [values]} of a unit file, comments left out."""
    settings = {}
    with open(path) as unit:
        for line in unit:
            if "=" in line and not line.lstrip().startswith("#"):
                key, _, value = line.partition("=")
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings


class ServiceTest(unittest.TestCase):
    """deploy/forkserve.service and forkserve.socket as systemd reads them.
    No service manager runs here, so the units are checked, not started."""

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="forkserve-unit.")
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        with open(os.path.join(harness_nginx.DEPLOY, "forkserve.service")) as unit:
            text = unit.read()
        # verify wants ExecStart to exist: this build's binary stands in.
        text, found = re.subn(r"^ExecStart=.*$", f"ExecStart={SERVER}", text, flags=re.M)
        self.assertEqual(found, 1, "the unit has not one ExecStart=")
        self.unit = os.path.join(self.workdir, "forkserve.service")
        with open(self.unit, "w") as out:
            out.write(text)
        self.socket_unit = os.path.join(self.workdir, "forkserve.socket")
        shutil.copy(os.path.join(harness_nginx.DEPLOY, "forkserve.socket"), self.socket_unit)

    def analyze(self, *argv, units=None):
        return subprocess.run(["systemd-analyze", *argv, *(units or [self.unit])], capture_output=True,
                              text=True, cwd=self.workdir, timeout=60)

    def test_verify_finds_nothing_to_say(self):
        # An unknown or misspelt setting is only a warning for systemd: the
        # unit would start without it, so any output at all is a failure.
        verified = self.analyze("verify", units=[self.socket_unit, self.unit])
        self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))

    def test_the_socket_is_nginxs_alone_and_a_stop_waits_for_answers(self):
        socket_settings, service = unit_settings(self.socket_unit), unit_settings(self.unit)
        # The path nginx's upstream names, open to root and nginx's group only.
        listen = socket_settings["ListenStream"]
        self.assertEqual(len(listen), 1)
        with open(os.path.join(harness_nginx.DEPLOY, "nginx", "forkserve.conf")) as conf:
            self.assertIn(f"server unix:{listen[0]} ", conf.read())
        # A group of nginx's alone, not www-data, which other web software shares.
        self.assertEqual((socket_settings["SocketMode"], socket_settings["SocketGroup"]),
                         (["0660"], [SocketTest.GROUP]))
        self.assertEqual(service["Requires"], ["forkserve.socket"])
        # SIGTERM to the server alone, then time for the slowest lingering
        # close (2 s without data, 30 s in all) before SIGKILL.
        self.assertEqual(service["KillMode"], ["mixed"])
        self.assertGreater(int(service["TimeoutStopSec"][-1].removesuffix("s")), 32)

    def test_exposure_is_low_and_each_hardening_counts(self):
        review = self.analyze("security", "--offline=yes")
        self.assertEqual(review.returncode, 0, review.stderr)
        score = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", review.stdout)
        self.assertIsNotNone(score, review.stdout)
        print(f"systemd-analyze security: exposure {score.group(1)}", file=sys.stderr)
        # systemd scores in tenths: 10 is an exposure of 1.0.
        self.assertLessEqual(float(score.group(1)), 0.3, review.stdout)
        # The settings the unit exists for, as systemd understood them: a
        # typo or a value systemd reads otherwise leaves its line unticked.
        taken = {line.split()[1] for line in review.stdout.splitlines() if line.startswith("✓")}
        for setting in ["User=/DynamicUser=", "NoNewPrivileges=", "ProtectSystem=", "ProtectHome=",
                        "PrivateTmp=", "PrivateDevices=", "PrivateNetwork=", "IPAddressDeny=",
                        "RestrictAddressFamilies=~AF_(INET|INET6)", "RestrictAddressFamilies=~AF_UNIX",
                        "RestrictAddressFamilies=~AF_NETLINK", "RestrictAddressFamilies=~AF_PACKET",
                        "CapabilityBoundingSet=~CAP_SYS_ADMIN", "CapabilityBoundingSet=~CAP_NET_ADMIN",
                        "CapabilityBoundingSet=~CAP_NET_(BIND_SERVICE|BROADCAST|RAW)", "SystemCallFilter=~@privileged",
                        "SystemCallFilter=~@mount", "MemoryDenyWriteExecute=", "RestrictNamespaces=~net"]:
            with self.subTest(setting=setting):
                self.assertIn(setting, taken)

    def test_bounds_and_the_read_only_pages(self):
        # Not scored by systemd: read from the unit itself.
        settings = unit_settings(self.unit)
        # An operator who moves the site must move its read-only path too.
        self.assertIn(settings["WorkingDirectory"][-1], " ".join(settings.get("ReadOnlyPaths", [])).split(),
                      "the pages' directory is not read-only")
        # Nothing executable but the server: the binary the unit starts.
        shipped = unit_settings(os.path.join(harness_nginx.DEPLOY, "forkserve.service"))
        self.assertEqual(shipped["NoExecPaths"], ["/"])
        self.assertEqual(shipped["ExecPaths"], shipped["ExecStart"],
                         "the binary may not be executed where it is installed")
        # Far below this machine's pid_max, so that a flood of connections
        # stays inside the unit.
        with open("/proc/sys/kernel/pid_max") as pid_max:
            self.assertLess(int(settings["TasksMax"][-1]), int(pid_max.read()) // 8)
        self.assertRegex(settings["MemoryMax"][-1], r"^\d+[KMG]$")
        # A child killed for memory is one connection lost, not the service;
        # the children's scores are raised above the parent's by the server.
        self.assertEqual(settings["OOMPolicy"], ["continue"])
        self.assertLess(int(settings["OOMScoreAdjust"][-1]), 0)


class ConfigTest(unittest.TestCase):
    def test_rendered_config_passes_nginx_t(self):
        workdir = fixture.own_scratch("/tmp/forkserve-conf.")
        self.addCleanup(shutil.rmtree, workdir, ignore_errors=True)
        _, cert, key = tls.make_ca(workdir)
        checked = harness_nginx.Nginx(workdir, cert, key, ["10.77.1.2", "10.77.2.2"]).check()
        self.assertEqual(checked.returncode, 0, checked.stderr)

    def test_pages_need_nothing_the_policy_refuses(self):
        """The policy allows inline styles by hash: a page whose style
        changed, or that gained a script, an event handler or an outside
        resource, would be broken by it in every browser."""
        policy = declared_csp()
        allowed_styles = set(re.findall(r"'(sha256-[^']+)'", policy))
        used_styles = set()
        for name, page in PAGES.items():
            html = page.decode()
            with self.subTest(page=name):
                for style in re.findall(r"<style>(.*?)</style>", html, re.S):
                    digest = base64.b64encode(hashlib.sha256(style.encode()).digest()).decode()
                    used_styles.add(f"sha256-{digest}")
                    self.assertIn(f"sha256-{digest}", allowed_styles, "an inline style not in the policy")
                self.assertNotRegex(html, r"(?i)<script|\son\w+\s*=|\sstyle\s*=", "script or inline handler")
                for url in re.findall(r'(?i)\s(?:src|href|action)="([^"]*)"', html):
                    self.assertTrue(url.startswith("/") or url.startswith("data:"), f"outside resource {url}")
        self.assertEqual(allowed_styles, used_styles, "the policy allows styles no page has")


class Capture:
    """A stand-in instance on a Unix socket: it records the bytes of each
    request nginx passes (its head and as much body as Content-Length says)
    and answers 200 with "ok"."""

    def __init__(self, path):
        self.requests = []
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        os.chmod(path, 0o666)  # nginx's workers are another user
        self.listener.listen(16)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:  # closed
                return
            with connection:
                connection.settimeout(10)
                data = b""
                while b"\r\n\r\n" not in data or len(data) < self._expected(data):
                    chunk = connection.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                self.requests.append(data)
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")

    @staticmethod
    def _expected(data):
        head, _, _ = data.partition(b"\r\n\r\n")
        length = re.search(rb"(?im)^content-length: *(\d+)", head)
        return len(head) + 4 + (int(length.group(1)) if length else 0)

    def close(self):
        self.listener.close()


class LimitsTest(unittest.TestCase):
    """What nginx passes fits the server's limits, a head of 8 KiB and a body
    of 1 MiB: the longest request line and the largest body nginx lets
    through, sent to a stand-in instance, arrive whole and within them; one
    byte more of either is refused by nginx."""

    HEAD_LIMIT = 8192
    BODY_LIMIT = 1048576

    @classmethod
    def setUpClass(cls):
        fixture.require_own_netns()
        cls.workdir = fixture.own_scratch("/tmp/forkserve-limits.")
        cls.capture = Capture(os.path.join(cls.workdir, "capture.sock"))
        cls.ca, cert, key = tls.make_ca(cls.workdir)
        cls.nginx = harness_nginx.Nginx(cls.workdir, cert, key, [f"unix:{cls.workdir}/capture.sock"])
        cls.nginx.start()
        with open(cls.nginx.site_conf) as conf:
            cls.body_limit = int(re.search(r"^\s*client_max_body_size (\d+);", conf.read(), re.M).group(1))

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()
        cls.capture.close()
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def status(self, protocol, path, body):
        """nginx's status for a POST of `body` to `path`; the request that
        reached the stand-in, if one did."""
        before = len(self.capture.requests)
        done = subprocess.run(["curl", protocol, "-sS", "--cacert", self.ca, "-o", "/dev/null",
                               "--write-out", "%{response_code}", "--max-time", "20",
                               "-H", "Content-Type:", "--data-binary", "@-", f"https://{HOST}{path}"],
                              input=body, capture_output=True, timeout=30)
        passed = self.capture.requests[before:]
        return done.stdout.decode(), passed[0] if passed else None

    def longest_path(self, protocol):
        """The longest path nginx passes on, by bisection."""
        accepted, refused = 1, 8192
        while refused - accepted > 1:
            middle = (accepted + refused) // 2
            code, _ = self.status(protocol, "/" + "a" * (middle - 1), b"")
            self.assertIn(code, ("200", "414"))
            accepted, refused = (middle, refused) if code == "200" else (accepted, middle)
        return accepted

    def test_the_largest_request_nginx_passes_fits_the_servers_limits(self):
        for protocol in ("--http1.1", "--http2"):
            with self.subTest(protocol=protocol):
                length = self.longest_path(protocol)
                path = "/" + "a" * (length - 1)
                code, passed = self.status(protocol, path, b"b" * self.body_limit)
                print(f"limits {protocol}: a path of {length} bytes and a body of {self.body_limit} "
                      f"reach the instance as {len(passed or b'')} bytes", file=sys.stderr)
                self.assertEqual(code, "200")
                self.assertTrue(passed.startswith(f"POST {path} HTTP/1.0\r\n".encode()), passed[:100])
                self.assertTrue(passed.endswith(b"\r\n\r\n" + b"b" * self.body_limit))
                self.assertEqual(self.body_limit, self.BODY_LIMIT)
                self.assertLessEqual(len(passed) - self.body_limit, self.HEAD_LIMIT)
                # One byte more of body is refused before any instance sees it.
                self.assertEqual(self.status(protocol, path, b"b" * (self.body_limit + 1)), ("413", None))

    def test_the_clients_own_headers_stay_at_nginx(self):
        code, passed = self.status("--http1.1", "/clicked", b"a=1")
        self.assertEqual(code, "200")
        head = passed.split(b"\r\n\r\n")[0].decode().split("\r\n")
        self.assertEqual(head[0], "POST /clicked HTTP/1.0")
        self.assertEqual(sorted(line.split(":")[0].lower() for line in head[1:]),
                         ["connection", "content-length", "host"])


# ================================================================ through the proxy


class ProxyTest(SiteTestCase):
    """One instance behind nginx; curl and Chromium over HTTPS."""

    def test_a_thousand_requests_on_one_connection(self):
        for protocol, version in [("--http2", "2"), ("--http1.1", "1.1")]:
            with self.subTest(protocol=protocol):
                before = self.site.log_counts()[0]
                rows, answers = curl_many(self.site.ca, self.site.workdir, protocol,
                                          [("GET", "/")] * 1000, f"many{protocol}")
                self.assertEqual(len(rows), 1000)
                failed = [row for row in rows if row[:2] != (version, "200")
                          or row[3] != str(len(PAGES["index.html"]))]
                self.assertEqual(failed, [], f"{len(failed)} of 1000 failed")
                self.assertEqual(sum(int(row[2]) for row in rows), 1, "not one kept-alive connection")
                self.assertEqual(len(answers), 1000)
                lacking = [missing for missing in (missing_headers(a, HTML) for a in answers) if missing]
                self.assertEqual(lacking[:3], [], f"{len(lacking)} answers lack added headers")
                # Each request reached the server once: nothing answered from
                # a cache, nothing sent twice.
                self.assertTrue(wait_for(lambda: self.site.log_counts()[0] - before >= 1000, 10))
                self.assertEqual(self.site.log_counts()[0] - before, 1000)

    def test_every_kind_of_answer_has_the_added_headers(self):
        # (method, path, curl arguments, status, Content-Type)
        cases = [
            ("GET", "/", [], "200", HTML),
            ("POST", "/clicked", [], "200", HTML),
            ("POST", "/clicked", ["--data", "a=1"], "200", HTML),
            # The server's own type, passed on: HEAD / is answered as GET / is.
            ("HEAD", "/", ["--head"], "200", HTML),
            ("GET", "/clicked", [], "404", TEXT),
            ("GET", "/missing", [], "404", TEXT),
            ("POST", "/", [], "404", TEXT),
            # Made by nginx: a body past the server's limit of 1 MiB.
            ("POST", "/clicked", ["--data-binary", "@-"], "413", "text/html"),
        ]
        for protocol in ["--http2", "--http1.1"]:
            for method, path, extra, status, content_type in cases:
                with self.subTest(protocol=protocol, method=method, path=path, extra=extra):
                    argv = ["curl", protocol, "-sS", "--cacert", self.site.ca, "-o", "/dev/null",
                            "-D", "-", "--max-time", "20", *extra, f"https://{HOST}{path}"]
                    if method not in ("GET", "HEAD") and "--data" not in extra and "--data-binary" not in extra:
                        argv[1:1] = ["-X", method]
                    done = subprocess.run(argv, input=b"x" * (LimitsTest.BODY_LIMIT + 1), capture_output=True, timeout=30)
                    answers = blocks(done.stdout)
                    self.assertEqual(len(answers), 1, done.stderr)
                    self.assertEqual(answers[0][":status"], status)
                    self.assertEqual(missing_headers(answers[0], content_type), [])

    def test_plain_http_is_only_redirected(self):
        before = self.site.log_counts()[0]
        for method, path in [("GET", "/"), ("POST", "/clicked"), ("GET", "/a?b=c")]:
            with self.subTest(method=method, path=path):
                done = subprocess.run(["curl", "-sS", "-X", method, "-o", "/dev/null", "-D", "-",
                                       f"http://{HOST}{path}"], capture_output=True, timeout=30)
                answer = blocks(done.stdout)[0]
                self.assertEqual(answer[":status"], "301")
                self.assertEqual(answer["location"], f"https://{HOST}{path}")
        self.assertEqual(self.site.log_counts()[0], before, "a plain-HTTP request reached the server")

    def test_plain_http_answers_the_acme_challenge(self):
        challenge = os.path.join(self.site.workdir, "acme", ".well-known", "acme-challenge")
        os.makedirs(challenge, exist_ok=True)
        with open(os.path.join(challenge, "token-1"), "w") as token:
            token.write("token-1.thumbprint")
        os.chmod(os.path.join(challenge, "token-1"), 0o644)
        for parent in (challenge, os.path.dirname(challenge), os.path.dirname(os.path.dirname(challenge))):
            os.chmod(parent, 0o755)
        for path, status, body in [("/.well-known/acme-challenge/token-1", "200", b"token-1.thumbprint"),
                                   ("/.well-known/acme-challenge/missing", "404", None)]:
            with self.subTest(path=path):
                done = subprocess.run(["curl", "-sS", "-D", "-", f"http://{HOST}{path}"], capture_output=True,
                                      timeout=30)
                head, _, got = done.stdout.partition(b"\r\n\r\n")
                self.assertEqual(blocks(head + b"\r\n\r\n")[0][":status"], status)
                if body:
                    self.assertEqual(got, body)

    def test_slow_bodies_wait_at_the_proxy_up_to_the_per_address_limit(self):
        limit = int(re.search(r"^\s*limit_conn forkserve_per_address (\d+);", open(self.site.nginx.site_conf).read(),
                              re.M).group(1))
        server = self.site.instances[0].server
        before = len(self.site.instances[0].log_lines())
        context = tls.tls_context(self.site.ca)
        head = b"POST /clicked HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n"
        slow = []
        self.addCleanup(lambda: [sock.close() for sock in slow])
        for _ in range(limit):
            sock = context.wrap_socket(socket.create_connection(("127.0.0.1", 443), timeout=10),
                                       server_hostname=HOST)
            sock.sendall(head + b"abc")  # 7 bytes of the body still to come
            slow.append(sock)
        time.sleep(0.5)
        # Each waits for its body in nginx: no process at the server.
        self.assertEqual(server.children(), [])
        over = https_get_many(self.site.ca, 1)
        self.assertEqual(over, [429], "the connection over the per-address limit was not refused")
        # A body that completes goes to the server, once, whole.
        slow[0].sendall(b"defghij")
        answer = b""
        while b"\r\n\r\n" not in answer or len(answer.split(b"\r\n\r\n", 1)[1]) < len(PAGES["clicked.html"]):
            chunk = slow[0].recv(65536)
            if not chunk:
                break
            answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:200])
        self.assertTrue(answer.endswith(PAGES["clicked.html"]))
        for sock in slow:
            sock.close()
        slow.clear()
        self.assertEqual(wait_for(lambda: https_get_many(self.site.ca, 1) == [200] and [200], 5), [200])
        self.assertTrue(wait_for(lambda: len(self.site.instances[0].log_lines()) - before >= 2, 5))
        self.assertEqual(self.site.instances[0].log_lines()[before:], ["POST /clicked -> 200 OK", "GET / -> 200 OK"])

    def test_only_tls_1_2_and_1_3(self):
        # (openssl s_client option, accepted); SECLEVEL=0 so that the client
        # itself is willing to offer the old protocol.
        for option, accepted in [("-tls1_3", True), ("-tls1_2", True), ("-tls1_1", False), ("-tls1", False)]:
            with self.subTest(protocol=option):
                done = subprocess.run(["openssl", "s_client", option, "-cipher", "DEFAULT:@SECLEVEL=0",
                                       "-connect", f"127.0.0.1:443", "-servername", HOST,
                                       "-CAfile", self.site.ca, "-verify_return_error", "-alpn", "h2"],
                                      input=b"", capture_output=True, timeout=30)
                output = done.stdout.decode("latin-1") + done.stderr.decode("latin-1")
                handshake = re.search(r"^New, TLSv1\.[23], Cipher is (?!\(NONE\))", output, re.M)
                self.assertEqual(bool(handshake), accepted, output[-1500:])
                if accepted:
                    self.assertIn("ALPN protocol: h2", output)
                    self.assertIn("Verify return code: 0 (ok)", output)
                else:
                    self.assertIn("alert protocol version", output)

    def test_chromium_walks_the_site_over_http2(self):
        done = walk_in_chromium(self.site.cert, self.site.workdir, self.site.nginx)
        self.assertEqual(done.returncode, 0, done.stdout[-6000:] + done.stderr[-3000:])


def walk_in_chromium(cert, workdir, nginx):
    """browser.test.mjs through nginx: the site walked in Chromium over HTTP/2."""
    env = dict(os.environ, BASE_URL=f"https://{HOST}/", SPKI_HASH=tls.spki_hash(cert),
               PUBLIC_DIR=os.path.join(REPO, "public"), SCREENSHOT_DIR=workdir,
               CSP=declared_csp(), ACCESS_LOG=nginx.access_log)
    return subprocess.run(["setpriv", "--pdeathsig", "KILL", "node", "--test",
                           os.path.join(os.path.dirname(__file__), "browser.test.mjs")],
                          env=env, capture_output=True, text=True, timeout=240, cwd=os.path.dirname(__file__))


# ================================================================ idle and slow clients


class IdleTest(SiteTestCase):
    """Idle and dribbling clients are nginx's to hold: the server never sees them."""

    TIMEOUT = 12  # seconds; the production config has 10 s
    site_options = dict(overrides={"client_header_timeout": (f"{TIMEOUT}s", 2)})
    IDLE = 1000
    REQUESTS = 5000

    def open_idle(self):
        """Half connect and send nothing; half finish the TLS handshake and
        then send a request header one byte at a time."""
        context = tls.tls_context(self.site.ca)
        silent, dribbling = [], []
        for index in range(self.IDLE):
            sock = socket.create_connection(("127.0.0.1", 443), timeout=10)
            if index % 2:
                sock = context.wrap_socket(sock, server_hostname=HOST)
                dribbling.append(sock)
            else:
                silent.append(sock)
        return silent, dribbling

    def test_idle_clients_cost_the_server_nothing(self):
        server = self.site.instances[0].server
        opened = time.monotonic()
        silent, dribbling = self.open_idle()
        everyone = silent + dribbling
        self.addCleanup(lambda: [sock.close() for sock in everyone])
        stop = threading.Event()
        header = b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"a" * 4000

        def dribble():
            for position in range(len(header)):
                if stop.wait(0.25):
                    return
                for sock in dribbling:
                    try:
                        sock.send(header[position:position + 1])
                    except OSError:
                        pass

        dribbler = threading.Thread(target=dribble)
        dribbler.start()
        self.addCleanup(dribbler.join)
        self.addCleanup(stop.set)
        time.sleep(1)
        held_before = len(server.children())

        # 5,000 ordinary requests, 16 kept-alive clients at a time.
        peak = 0
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            runs = [pool.submit(https_get_many, self.site.ca, self.REQUESTS // 16 + (i < self.REQUESTS % 16))
                    for i in range(16)]
            while not all(run.done() for run in runs):
                peak = max(peak, len(server.children()))
                time.sleep(0.05)
            statuses = [status for run in runs for status in run.result()]
        loaded = time.monotonic() - opened
        held_after = wait_for(lambda: len(server.children()) == 0, 5)
        # During the load the server has children for the ordinary requests
        # (more than 16 at a time where exiting is slow, as under ASan), so
        # the idle ones are counted before and after it.
        print(f"idle: {self.IDLE} idle clients held, {statuses.count(200)} of {len(statuses)} ordinary "
              f"requests answered in {loaded:.1f} s from the first idle connect; server children "
              f"{held_before} before, at most {peak} seen during", file=sys.stderr)
        self.assertEqual(held_before, 0)
        self.assertEqual(len(statuses), self.REQUESTS)
        self.assertEqual(statuses.count(200), self.REQUESTS, [s for s in statuses if s != 200][:5])
        self.assertTrue(held_after, "children left with only idle clients connected")
        self.assertLess(loaded, self.TIMEOUT, "the load outlasted the timeout: rerun, or raise TIMEOUT")

        # Then the proxy closes every idle one, the dribblers included: the
        # header timeout is for the whole header, not for each byte.
        open_now = [sock for sock in everyone if not closed_by_peer(sock)]
        self.assertEqual(len(open_now), self.IDLE, "idle clients closed before the timeout")
        deadline = opened + self.TIMEOUT + 5
        while open_now and time.monotonic() < deadline:
            time.sleep(0.2)
            open_now = [sock for sock in open_now if not closed_by_peer(sock)]
        waited = time.monotonic() - opened
        self.assertEqual(len(open_now), 0, f"{len(open_now)} idle clients still open after {waited:.1f} s")
        self.assertEqual(len(server.children()), 0)
        self.assertEqual(server.stderr_lines(), [])


def closed_by_peer(sock):
    """Whether the other side has closed or reset: a read that would block
    means the connection is still open."""
    raw = sock if not isinstance(sock, ssl.SSLSocket) else socket.socket(fileno=os.dup(sock.fileno()))
    try:
        raw.setblocking(False)
        try:
            return raw.recv(65536, socket.MSG_PEEK) == b"" or _drain_after_alert(raw)
        except BlockingIOError:
            return False
        except OSError:
            return True
    finally:
        if raw is not sock:
            raw.close()


def _drain_after_alert(raw):
    """nginx may send a TLS alert before closing; the bytes are read and
    the close is looked for behind them."""
    while True:
        try:
            if raw.recv(65536) == b"":
                return True
        except BlockingIOError:
            return False
        except OSError:
            return True


# ================================================================ several instances


def mixed_load(ca, requests_per_client, clients, on_progress=None):
    """Kept-alive HTTPS clients of nginx sending GET / and POST /clicked in
    turn; on_progress(requests so far) after each. Returns [(method, status)]."""
    results = []
    lock = threading.Lock()

    def client(_):
        mine = []
        connection = tls.https_connection(ca, 20)
        try:
            for index in range(requests_per_client):
                method, path = ("GET", "/") if index % 2 == 0 else ("POST", "/clicked")
                try:
                    connection.request(method, path, body=b"" if method == "POST" else None)
                    response = connection.getresponse()
                    response.read()
                    mine.append((method, response.status))
                    if response.will_close:
                        connection.close()
                except (OSError, http.client.HTTPException) as error:
                    mine.append((method, type(error).__name__))
                    connection.close()
                if on_progress:
                    with lock:
                        results.append(None)
                        on_progress(len(results))
        finally:
            connection.close()
        return mine

    with concurrent.futures.ThreadPoolExecutor(clients) as pool:
        return [result for mine in pool.map(client, range(clients)) for result in mine]


class InstancesTest(SiteTestCase):
    """Three instances, each in a namespace of its own, over veth pairs."""

    FAIL_TIMEOUT = 2
    site_options = dict(instances=3, upstream_params=f"max_fails=1 fail_timeout={FAIL_TIMEOUT}s")

    def load(self, requests_per_client, clients, on_progress=None):
        return mixed_load(self.site.ca, requests_per_client, clients, on_progress)

    def all_take_load(self):
        """Whether a short load reaches every instance, its log lines all
        written before it returns."""
        before = self.site.log_counts()
        self.load(4, 6)
        self.assertTrue(wait_for(lambda: sum(self.site.log_counts()) - sum(before) >= 24, 10))
        return all(after > start for after, start in zip(self.site.log_counts(), before))

    def test_spread_kill_and_restart(self):
        site = self.site
        # An instance that a test before this one restarted may still be
        # resting for nginx's fail_timeout: first all three take load.
        self.assertTrue(wait_for(self.all_take_load, 10), "an instance stays out of nginx's rotation")
        # 1. Spread: round robin over three.
        before = site.log_counts()
        results = self.load(100, 12)
        spread = [after - start for after, start in zip(site.log_counts(), before)]
        print(f"instances: {len(results)} requests spread {spread}", file=sys.stderr)
        self.assertEqual([s for s in results if s[1] != 200], [])
        self.assertTrue(wait_for(lambda: sum(c - b for c, b in zip(site.log_counts(), before)) >= 1200, 10))
        spread = [after - start for after, start in zip(site.log_counts(), before)]
        self.assertEqual(sum(spread), 1200)
        for count in spread:
            self.assertGreater(count, 1200 // 4, f"not spread over all three: {spread}")

        # 2. One killed in the middle of a run, with every process it had.
        # It hangs first for half a second, as a crashing instance often
        # does, so that requests are in flight to it when it dies: the GETs
        # among them must be passed on, the POSTs must not.
        victim = site.instances[1]
        access_before = len(site.nginx.access_lines())
        third = threading.Event()
        killed = threading.Event()

        def kill_at_a_third():
            if third.wait(60):
                victim.server.signal(signal.SIGSTOP)
                time.sleep(0.5)
                victim.server.signal(signal.SIGKILL)
                killed.set()

        killer = threading.Thread(target=kill_at_a_third)
        killer.start()
        try:
            results = self.load(300, 12, on_progress=lambda done: done >= 1200 and third.set())
        finally:
            third.set()
            killer.join()
        self.assertTrue(killed.is_set())
        victim_address = f"{victim.address}:{PORT}"
        failed_gets = [r for r in results if r[0] == "GET" and r[1] != 200]
        failed_posts = [r for r in results if r[0] == "POST" and r[1] != 200]
        lines = [fixture.parse_access(line) for line in site.nginx.access_lines()[access_before:]]
        self.assertEqual(len(lines), len(results))
        posts = [line for line in lines if line[0] == "POST"]
        # Sent twice would be two attempts that both carried bytes.
        sent_twice = [line for line in posts if sum(1 for _, _, sent in line[3] if sent not in ("0", "-")) > 1]
        passed_on = [line for line in lines if len(line[3]) > 1]
        failed_lines = [line for line in lines if line[2] != 200]
        print(f"instances: hung, then killed {victim_address} after 1200 of {len(results)} requests; "
              f"{len(failed_gets)} GETs failed; {len(failed_posts)} POSTs failed, each sent to the "
              f"killed instance before it died and never retried; {len(passed_on)} requests passed "
              f"on to another instance (refused connections of POSTs included, none sent twice: "
              f"{len(sent_twice)})", file=sys.stderr)
        self.assertEqual(failed_gets, [])
        self.assertEqual(sent_twice, [])
        self.assertEqual(len(failed_lines), len(failed_posts))
        for method, path, status, attempts in failed_lines:
            with self.subTest(failed=(method, path, status, attempts)):
                # Only a POST that had reached the dying instance may fail:
                # one attempt, to it, with the request sent.
                self.assertEqual((method, status), ("POST", 502))
                self.assertEqual(len(attempts), 1)
                self.assertEqual(attempts[0][0], victim_address)
                self.assertNotIn(attempts[0][2], ("0", "-"))
        self.assertLessEqual(len(failed_posts), 12, "more failed POSTs than requests in flight")
        # nginx's own account: a reset from the killed instance for each.
        resets = [line for line in site.nginx.error_lines() if "while reading response header from upstream" in line
                  and "[error]" in line and f'upstream: "http://{victim_address}/' in line]
        post_resets = [line for line in resets if 'request: "POST /clicked ' in line]
        self.assertEqual(len(post_resets), len(failed_posts), "\n".join(resets))

        # 3. Started again, it takes load once its fail_timeout is over.
        victim.start()
        time.sleep(self.FAIL_TIMEOUT + 0.5)
        before = site.log_counts()
        results = self.load(50, 12)
        self.assertEqual([s for s in results if s[1] != 200], [])
        wait_for(lambda: sum(c - b for c, b in zip(site.log_counts(), before)) >= 600, 10)
        spread = [after - start for after, start in zip(site.log_counts(), before)]
        print(f"instances: after the restart 600 requests spread {spread}", file=sys.stderr)
        self.assertEqual(sum(spread), 600)
        self.assertGreater(spread[1], 0, "the restarted instance took no load")


    def test_a_graceful_restart_of_one_loses_at_most_the_posts_queued_at_it(self):
        # SIGTERM to the server alone, as systemd's KillMode=mixed sends it:
        # what it had accepted is answered, and nginx passes the connections
        # it then refuses (nothing sent yet, POSTs included) to another. What
        # nginx had already sent into the listen queue is reset as the socket
        # closes: a GET goes to another instance, a POST is answered 502,
        # never sent twice. The held socket of SocketTest loses none.
        victim = self.site.instances[2]
        victim_address = f"{victim.address}:{PORT}"
        access_before = len(self.site.nginx.access_lines())
        progress = threading.Semaphore(0)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            running = pool.submit(mixed_load, self.site.ca, 200, 12,
                                  on_progress=lambda done: done == 1200 and progress.release())
            self.assertTrue(progress.acquire(timeout=60))
            os.kill(victim.server.pid, signal.SIGTERM)
            status = victim.server.proc.wait(10)
            victim.start()  # binds port 3000 anew
            # nginx rests it for its fail_timeout: over before the next test.
            self.addCleanup(time.sleep, self.FAIL_TIMEOUT + 0.5)
            results = running.result(timeout=120)
        failed = [result for result in results if result[1] != 200]
        lines = [fixture.parse_access(line) for line in self.site.nginx.access_lines()[access_before:]]
        failed_lines = [line for line in lines if line[2] != 200]
        print(f"instances: a graceful restart of one of three, binding anew, during {len(results)} "
              f"requests: {len(failed)} failed {failed[:3]}", file=sys.stderr)
        self.assertEqual(status, 0)
        self.assertEqual([result for result in results if result[0] == "GET" and result[1] != 200], [])
        self.assertEqual(len(failed_lines), len(failed))
        for method, path, code, attempts in failed_lines:
            with self.subTest(failed=(method, path, code, attempts)):
                self.assertEqual((method, code, len(attempts), attempts[0][0]), ("POST", 502, 1, victim_address))
        self.assertLessEqual(len(failed), 12, "more failed POSTs than requests in flight")


# ================================================================ on the socket systemd holds


class SocketTest(unittest.TestCase):
    """The recommended set-up: the server on a Unix socket that the test
    holds as systemd holds forkserve.socket's (root and the group of
    nginx's alone, mode 0660), in a network namespace of its own with
    nothing in it (PrivateNetwork=yes), and nginx, its workers www-data as
    on Debian, in front with the upstream on that socket. The group is made
    and www-data joins it as the socket unit's install lines say, once per
    machine, and is left in place like an installed package."""

    GROUP = "forkserve-proxy"
    NGINX_USER = "www-data"

    RESTARTS = 5

    @classmethod
    def join_group(cls):
        # -f: a run beside this one may have made it meanwhile.
        subprocess.run(["groupadd", "--system", "-f", cls.GROUP], check=True)
        if cls.NGINX_USER not in grp.getgrnam(cls.GROUP).gr_mem:
            subprocess.run(["usermod", "-a", "-G", cls.GROUP, cls.NGINX_USER], check=True)

    @classmethod
    def setUpClass(cls):
        fixture.require_own_netns()
        cls.join_group()
        cls.workdir = fixture.own_scratch("/tmp/forkserve-socket.")
        cls.server = cls.nginx = None
        try:
            cls.path = os.path.join(cls.workdir, "forkserve.sock")
            cls.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            cls.listener.bind(cls.path)
            os.chown(cls.path, 0, grp.getgrnam(cls.GROUP).gr_gid)
            os.chmod(cls.path, 0o660)
            cls.listener.listen(4096)
            cls.generation = 0
            cls.start_server()
            cls.ca, cls.cert, key = tls.make_ca(cls.workdir)
            cls.nginx = harness_nginx.Nginx(cls.workdir, cls.cert, key, [f"unix:{cls.path}"],
                                           user=cls.NGINX_USER)
            cls.nginx.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_server(cls):
        fd = cls.listener.fileno()
        cls.generation += 1
        cls.server = harness_server.Server(
            SERVER, site_copy(cls.workdir), cls.workdir, f"held{cls.generation}",
            prefix=(*activate.prefix(fd), "unshare", "--net", "--"), pass_fds=(fd,), stop_timeout=10,
            die_with_parent=True)

    @classmethod
    def tearDownClass(cls):
        if cls.nginx:
            cls.nginx.stop()
        if cls.server:
            cls.server.stop()
        cls.listener.close()
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def connect_as(self, user, with_groups):
        """What connecting to the socket as `user` gives: "connected" or
        the error's name. With `with_groups` the process has the user's
        groups, as nginx's workers do (initgroups); without, its own group
        alone, as other software of that user's group may run."""
        probe = ("import socket, sys\ns = socket.socket(socket.AF_UNIX)\n"
                 "try:\n    s.connect(sys.argv[1]); print('connected')\n"
                 "except OSError as e:\n    print(type(e).__name__)\n")
        account = pwd.getpwnam(user)
        groups = "--init-groups" if with_groups else "--clear-groups"
        done = subprocess.run(["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}", groups,
                               sys.executable, "-c", probe, self.path], capture_output=True, text=True, timeout=30)
        return done.stdout.strip() or done.stderr

    def test_only_nginxs_group_may_connect_and_the_server_has_no_network(self):
        self.assertEqual(self.connect_as(self.NGINX_USER, with_groups=True), "connected")
        # www-data's group alone, as PHP-FPM or a CGI script runs, is refused.
        self.assertEqual(self.connect_as(self.NGINX_USER, with_groups=False), "PermissionError")
        self.assertEqual(self.connect_as("nobody", with_groups=True), "PermissionError")
        with open(f"/proc/{self.server.pid}/net/dev") as devices:
            self.assertEqual([line.split(":")[0].strip() for line in devices][2:], ["lo"])
        self.assertNotEqual(fixture.netns.namespace_id(self.server.pid), fixture.netns.namespace_id())

    def test_chromium_walks_the_site(self):
        done = walk_in_chromium(self.cert, self.workdir, self.nginx)
        self.assertEqual(done.returncode, 0, done.stdout[-6000:] + done.stderr[-3000:])

    def test_restarts_behind_nginx_lose_nothing(self):
        # The restarts are made from this thread and the load runs in
        # another: a server dies with the thread that started it.
        cls = type(self)
        progress = threading.Semaphore(0)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            running = pool.submit(mixed_load, self.ca, 250, 12,
                                  on_progress=lambda done: done % 400 == 0 and progress.release())
            restarted = []
            while len(restarted) < self.RESTARTS and progress.acquire(timeout=60):
                cls.server.signal(signal.SIGTERM)
                restarted.append(cls.server.proc.wait(10))
                cls.start_server()
            results = running.result(timeout=120)
        failed = [result for result in results if result[1] != 200]
        print(f"socket: {len(restarted)} restarts behind nginx on the held socket during {len(results)} "
              f"requests: {len(failed)} failed {failed[:3]}", file=sys.stderr)
        self.assertEqual(restarted, [0] * self.RESTARTS)
        self.assertEqual(failed, [])


# ================================================================ the process bound without systemd


class CgroupTest(unittest.TestCase):
    LIMIT = 64
    # Past the limit, and yet within the listen backlog (128) beyond the
    # children, so that every connect succeeds even when the server stops
    # accepting for a while after a failed fork.
    IDLE = 150

    def test_pids_limit_bounds_the_server(self):
        fixture.require_own_netns()
        try:
            group = cgroup.PidsCgroup("forkserve-deploy", limit=self.LIMIT)
        except cgroup.Unavailable as error:
            raise unittest.SkipTest(str(error)) from error
        self.addCleanup(group.close)
        workdir = tempfile.mkdtemp(prefix="forkserve-cgroup.")
        self.addCleanup(shutil.rmtree, workdir, ignore_errors=True)
        # The shell joins the group and becomes the server, so that nothing
        # the server forks is ever outside it.
        server = fixture.start_server(SERVER, workdir, "bounded", prefix=group.join_prefix())
        self.addCleanup(server.stop)
        server.wait_listening(("127.0.0.1", PORT))
        idle = []
        self.addCleanup(lambda: [sock.close() for sock in idle])
        for _ in range(self.IDLE):
            idle.append(socket.create_connection(("127.0.0.1", PORT), timeout=10))
        full = wait_for(lambda: group.current() >= self.LIMIT
                        and any(line.startswith("fork: ") for line in server.stderr_lines()), 20)
        children = len(server.children())
        fork_lines = [line for line in server.stderr_lines() if line.startswith("fork: ")]
        # Outside the group, forking goes on as before.
        outside = [subprocess.run(["true"]).returncode for _ in range(50)]
        print(f"cgroup: pids.max {self.LIMIT}, {self.IDLE} idle clients: {children} children, "
              f"{len(fork_lines)} lines like {fork_lines[:1]}; 50 forks outside: "
              f"{outside.count(0)} ok", file=sys.stderr)
        self.assertTrue(full, f"pids.current {group.current()}, stderr {server.stderr_lines()[:3]}")
        self.assertTrue(server.alive(), "the server died at its limit")
        self.assertLessEqual(children, self.LIMIT - 1)
        self.assertEqual(outside, [0] * 50)
        self.assertTrue(all(re.match(r"^fork: .+", line) for line in fork_lines))

        # Once the idle clients leave, it serves again.
        for sock in idle:
            sock.close()
        idle.clear()
        self.assertTrue(wait_for(lambda: len(server.children()) == 0, 20))
        answer = wait_for(lambda: fetch_direct(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"), 10, step=0.2)
        self.assertTrue(answer and answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assertTrue(answer.endswith(PAGES["index.html"]))


def fetch_direct(request):
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as sock:
            sock.sendall(request)
            data = b""
            while chunk := sock.recv(65536):
                data += chunk
            return data
    except OSError:
        return None


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SERVER = os.path.abspath(sys.argv[1])
    try:
        fixture.enter_own_network()
    except fixture.netns.PrivateNetworkUnavailable as error:
        sys.exit(f"deploy: {error}")
    outcome.unittest_main([sys.argv[0], "-v", *sys.argv[2:]])
