"""Test certificates, made with the openssl command at test time."""

import os
import subprocess


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(directory, name):
    """A self-signed CA: returns (cert path, key path)."""
    cert, key = f"{name}.crt", f"{name}.key"
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
             "-subj", f"/CN=netcheck test {name}", "-keyout", key, "-out", cert,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    return os.path.join(directory, cert), os.path.join(directory, key)


def make_server_cert(directory, name, ca, hosts, key_type="ec"):
    """A server certificate signed by `ca` for the given host names and IP addresses, with an
    elliptic-curve key or ("rsa") an RSA one."""
    ca_cert, ca_key = ca
    cert, key, csr, ext = f"{name}.crt", f"{name}.key", f"{name}.csr", f"{name}.ext"
    san = ",".join(("IP:" if h[0].isdigit() or ":" in h else "DNS:") + h for h in hosts)
    with open(os.path.join(directory, ext), "w") as f:
        f.write(f"subjectAltName={san}\nextendedKeyUsage=serverAuth\n")
    new_key = ["rsa:2048"] if key_type == "rsa" else ["ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
    _openssl("req", "-newkey", *new_key, "-nodes", "-subj", f"/CN={hosts[0]}",
             "-keyout", key, "-out", csr, cwd=directory)
    _openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
             "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert, cwd=directory)
    return os.path.join(directory, cert), os.path.join(directory, key)
