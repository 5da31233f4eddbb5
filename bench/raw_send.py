"""python3 bench/raw_send.py FILE [--tls]

The simulated phone's raw send rate: the same Python, the same kind of socket (TCP on
the loopback) and, with --tls, the same TLS settings as the simulator's phone, but no
protocol: the file goes out in 1 MiB pieces (the most one AFC read answers) as fast as
the peer takes it. Prints the bound address, serves one connection and exits."""

import os
import socket
import ssl
import subprocess
import sys
import tempfile

PIECE = 1 << 20


def tls_context(folder):
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=Device", "-days", "1"],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_3
    context.load_cert_chain(cert, key)
    return context


def main():
    path, use_tls = sys.argv[1], "--tls" in sys.argv[2:]
    with tempfile.TemporaryDirectory(prefix="raw-send-") as folder:
        context = tls_context(folder) if use_tls else None
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        print("tcp:127.0.0.1:%d" % server.getsockname()[1], flush=True)
        sock, _ = server.accept()
        if context:
            sock = context.wrap_socket(sock, server_side=True)
        with open(path, "rb") as f:
            while piece := f.read(PIECE):
                sock.sendall(piece)
        sock.close()


if __name__ == "__main__":
    main()
