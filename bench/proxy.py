"""What only `bench.py proxy` needs: server instances in network namespaces of
their own, nginx running the project's site config with a plain-HTTP listener
added for the bench, and clients that connect and then send nothing. The
namespaces, the site's rendering and the throwaway certificate are those of
the deployment tests (tests/deploy/fixture.py), so that the bench measures
the proxy the tests check."""

import re
import socket
import ssl
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ beside the tests' sources
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "deploy"))
import fixture  # noqa: E402

HOST = fixture.HOST
PLAIN_PORT = 8080  # a plain-HTTP listener added for the bench: the proxy's cost without TLS
Instance = fixture.Instance  # a namespace of its own, reached over a veth pair
make_ca = fixture.make_ca


def site_config(folder, cert, key, addresses, header_timeout):
    """deploy/nginx/forkserve.conf as shipped, with this run's paths and
    instances; access logging off, as it is not what is measured, and a
    per-address limit that wrk, all from one address, cannot reach."""
    text = fixture.render_site(str(folder), cert, key, addresses, overrides={
        "access_log": ("off", 2), "client_header_timeout": (header_timeout, 2),
        "limit_conn": ("forkserve_per_address 60000", 1)})
    text, found = re.subn(r"^(\s*)(listen 443 ssl http2 default_server;)$", rf"\1\2\n\1listen {PLAIN_PORT};", text,
                          flags=re.M)
    if found != 1:
        raise ValueError("deploy/nginx/forkserve.conf: no one 'listen 443 ssl http2 default_server;' line")
    return text


def write_nginx_config(folder, cert, key, addresses, header_timeout, workers):
    """Writes the site and an nginx.conf like Debian's that includes it into
    `folder`; returns the nginx.conf's path."""
    folder = Path(folder)
    (folder / "tmp").mkdir(parents=True, exist_ok=True)
    site = folder / "forkserve.conf"
    site.write_text(site_config(folder, cert, key, addresses, header_timeout))
    main = folder / "nginx.conf"
    main.write_text(fixture.main_conf(str(folder), str(site), workers))
    return main


def hold_idle(address, count, handshake=False, seconds=180):
    """`count` connections that send nothing (after the TLS handshake, with
    `handshake`), opened one after the other, within `seconds`."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    held = []
    deadline = time.monotonic() + seconds
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        sock = socket.socket()
        sock.settimeout(10)
        try:
            sock.connect(address)
            if handshake:
                sock = context.wrap_socket(sock, server_hostname=HOST)
        except OSError:
            sock.close()
            continue
        held.append(sock)
    return held
