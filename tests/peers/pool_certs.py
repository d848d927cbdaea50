"""Certificates for the loopback test pool, made with the openssl command line.

make_certificates(directory) writes, into a directory the test owns:
  ca.pem                      a throw-away certificate authority (the CA file)
  server.pem / server.key     a server certificate for localhost and 127.0.0.1, signed by the CA
  wronghost.pem / .key        signed by the CA, but for the name pool.invalid only
  selfsigned.pem / .key       localhost and 127.0.0.1, signed by itself
and returns a dict of those paths. Keys are P-256 so that generation stays fast.
"""

import os
import subprocess

_LOCAL_NAMES = "subjectAltName=DNS:localhost,IP:127.0.0.1"


def _openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _ec_key_args(key_path):
    return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key_path]


def _signed(directory, name, san, ca_pem, ca_key):
    key = os.path.join(directory, name + ".key")
    csr = os.path.join(directory, name + ".csr")
    pem = os.path.join(directory, name + ".pem")
    ext = os.path.join(directory, name + ".ext")
    with open(ext, "w", encoding="ascii") as f:
        f.write(san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    _openssl("req", *_ec_key_args(key), "-out", csr, "-subj", "/CN=" + name)
    _openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
             "-out", pem, "-days", "2", "-extfile", ext)
    return pem, key


def make_certificates(directory):
    os.makedirs(directory, exist_ok=True)
    ca_pem = os.path.join(directory, "ca.pem")
    ca_key = os.path.join(directory, "ca.key")
    _openssl("req", "-x509", *_ec_key_args(ca_key), "-out", ca_pem, "-days", "2",
             "-subj", "/CN=korvane test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    server = _signed(directory, "server", _LOCAL_NAMES, ca_pem, ca_key)
    wronghost = _signed(directory, "wronghost", "subjectAltName=DNS:pool.invalid", ca_pem, ca_key)
    self_key = os.path.join(directory, "selfsigned.key")
    self_pem = os.path.join(directory, "selfsigned.pem")
    _openssl("req", "-x509", *_ec_key_args(self_key), "-out", self_pem, "-days", "2",
             "-subj", "/CN=localhost", "-addext", _LOCAL_NAMES)
    return {
        "ca": ca_pem,
        "server": server,
        "wronghost": wronghost,
        "selfsigned": (self_pem, self_key),
    }
