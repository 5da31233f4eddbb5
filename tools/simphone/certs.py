"""Certificates and pairing records for simulated phones, made with the openssl
command line so nothing here shares code with the client under test."""

import base64
import os
import plistlib
import secrets
import subprocess
import uuid

CA_CONFIG = """\
[ ca ]
default_ca = CA_default
[ CA_default ]
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
[ policy_any ]
commonName = supplied
[ ext_leaf ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
[ ext_ca ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
"""


def _run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Authority:
    """A root (or intermediate) that signs leaf certificates, in its own folder."""

    def __init__(self, folder, name, key_type="rsa", issuer=None, days=3650):
        self.folder = folder
        self.name = name
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "index.txt"), "w"):
            pass
        with open(os.path.join(folder, "serial"), "w") as f:
            f.write(secrets.token_hex(8).upper() + "\n")
        with open(os.path.join(folder, "ca.cnf"), "w") as f:
            f.write(CA_CONFIG.format(dir=folder))
        self.key = make_key(os.path.join(folder, name + ".key"), key_type)
        self.cert = os.path.join(folder, name + ".pem")
        if issuer is None:
            _run("req", "-x509", "-new", "-key", self.key, "-subj", "/CN=" + name, "-days", str(days),
                 "-sha256", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", self.cert)
        else:
            issuer.sign(self.key, self.cert, name, extensions="ext_ca")

    def sign(self, key, out, common_name, digest="sha256", start=None, end=None, extensions="ext_leaf"):
        csr = out + ".csr"
        _run("req", "-new", "-key", key, "-subj", "/CN=" + common_name, "-out", csr)
        dates = ["-startdate", start or "20200101000000Z", "-enddate", end or "20491231000000Z"]
        _run("ca", "-batch", "-config", os.path.join(self.folder, "ca.cnf"), "-keyfile", self.key,
             "-cert", self.cert, "-in", csr, "-out", out, "-md", digest, "-extensions", extensions,
             "-notext", *dates)
        return out


def make_key(path, key_type="rsa"):
    if key_type == "ec":
        _run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
    else:
        _run("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", path)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def der_of(pem_path):
    text = read(pem_path).decode()
    body = text.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    return base64.b64decode("".join(body.split()))


def stored_certificate(pem_path, form):
    """A certificate in one of the forms a pairing record may hold it."""
    if form == "pem":
        return read(pem_path)
    der = der_of(pem_path)
    if form == "der":
        return der
    if form == "base64":
        text = base64.b64encode(der).decode()
        return "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76)).encode() + b"\r\n"
    raise ValueError("unknown certificate form " + form)


def stored_key(key_path, form, folder):
    """The host key as PKCS#8 ("pkcs8"), PKCS#1 ("pkcs1") or SEC 1 ("sec1") PEM."""
    if form == "pkcs8":
        return read(key_path)
    out = os.path.join(folder, "host-" + form + ".key")
    tool = "ec" if form == "sec1" else "rsa"
    extra = [] if form == "sec1" else ["-traditional"]
    _run(tool, "-in", key_path, "-out", out, *extra)
    return read(out)


class PhoneIdentity:
    """Root, host and device certificates of one pairing, and the record built from them."""

    def __init__(self, folder, udid, options):
        self.folder = folder
        self.udid = udid
        key_type = options.get("key_type", "rsa")
        self.root = Authority(os.path.join(folder, "root"), "Root", key_type)
        self.host_key = make_key(os.path.join(folder, "host.key"), key_type)
        self.host_cert = self.root.sign(self.host_key, os.path.join(folder, "host.pem"), "Host",
                                        digest=options.get("host_digest", "sha256"))
        self.device_key = make_key(os.path.join(folder, "device.key"), key_type)
        self.device_cert = self.root.sign(self.device_key, os.path.join(folder, "device.pem"), "Device",
                                          digest=options.get("device_digest", "sha256"),
                                          start=options.get("device_not_before"),
                                          end=options.get("device_not_after"))
        self.host_id = str(uuid.uuid4()).upper()
        self.system_buid = str(uuid.uuid4()).upper()
        # What the phone presents; by default the paired device certificate.
        self.served_cert = self.device_cert
        self.served_key = self.device_key
        self.served_chain = None
        presented = options.get("presented_certificate", "paired")
        if presented == "foreign":
            other = Authority(os.path.join(folder, "foreign"), "Foreign", key_type)
            self.served_key = make_key(os.path.join(folder, "foreign.key"), key_type)
            self.served_cert = other.sign(self.served_key, os.path.join(folder, "foreign.pem"), "Device")
        elif presented in ("chain_valid", "chain_expired"):
            self.served_key = make_key(os.path.join(folder, "other.key"), key_type)
            end = "20210101000000Z" if presented == "chain_expired" else None
            self.served_cert = self.root.sign(self.served_key, os.path.join(folder, "other.pem"), "Other",
                                              start="20200101000000Z" if end else None, end=end)
        elif presented == "intermediate":
            middle = Authority(os.path.join(folder, "intermediate"), "Intermediate", key_type, issuer=self.root)
            self.served_key = make_key(os.path.join(folder, "leaf.key"), key_type)
            leaf = middle.sign(self.served_key, os.path.join(folder, "leaf.pem"), "Leaf")
            self.served_chain = os.path.join(folder, "leaf-chain.pem")
            with open(self.served_chain, "wb") as f:
                f.write(read(leaf) + read(middle.cert))
            self.served_cert = self.served_chain

    def record(self, options):
        cert_form = options.get("certificate_form", "pem")
        record = {
            "DeviceCertificate": stored_certificate(self.device_cert, cert_form),
            "EscrowBag": secrets.token_bytes(32),
            "HostCertificate": stored_certificate(self.host_cert, cert_form),
            "HostID": self.host_id,
            "HostPrivateKey": stored_key(self.host_key, options.get("host_key_form", "pkcs8"), self.folder),
            "RootCertificate": stored_certificate(self.root.cert, cert_form),
            "RootPrivateKey": read(self.root.key),
            "SystemBUID": self.system_buid,
            "UDID": self.udid,
            "WiFiMACAddress": "aa:bb:cc:dd:ee:ff",
        }
        for key in options.get("omit_keys", []):
            record.pop(key, None)
        fmt = plistlib.FMT_BINARY if options.get("format") == "binary" else plistlib.FMT_XML
        return plistlib.dumps(record, fmt=fmt)
