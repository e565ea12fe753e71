"""A throwaway certificate authority and what a client needs to trust it.

make_ca(dir) makes a CA and a certificate for HOST (and 127.0.0.1) signed by
it, with openssl, in `dir`; tls_context(ca) and https_connection(ca) trust
only that CA. spki_hash(cert) is the key's pin as Chromium takes it.
"""

import http.client
import os
import ssl
import subprocess

HOST = "localhost"  # the name the certificate is for


def _sh(*argv):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True).stdout


def make_ca(workdir):
    """A throwaway CA and a certificate for localhost signed by it. Returns
    (ca.pem, fullchain.pem, privkey.pem)."""
    ca_key, ca_pem = os.path.join(workdir, "ca.key"), os.path.join(workdir, "ca.pem")
    key, csr = os.path.join(workdir, "privkey.pem"), os.path.join(workdir, "site.csr")
    cert, ext = os.path.join(workdir, "fullchain.pem"), os.path.join(workdir, "site.ext")
    _sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=forkserve test CA")
    _sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", key, "-out", csr, "-subj", f"/CN={HOST}")
    with open(ext, "w") as out:
        out.write(f"subjectAltName=DNS:{HOST},IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    _sh("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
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


def tls_context(ca):
    context = ssl.create_default_context(cafile=ca)
    context.set_alpn_protocols(["http/1.1"])
    return context


def https_connection(ca, timeout=10):
    return http.client.HTTPSConnection(HOST, 443, context=tls_context(ca), timeout=timeout)
