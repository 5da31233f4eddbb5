"""Serves one folder over HTTPS on a loopback port (the one given, else any free one),
with a certificate made for the test by its own throw-away CA. Prints the port once
it listens, then serves until its standard input closes.

While a file NAME.hold exists beside a served NAME, a download of NAME sends its first
bytes, creates NAME.started and keeps the rest back until NAME.hold is gone (at most a
minute), so that a test can act while a download is surely in progress."""

import http.server
import os
import ssl
import sys
import threading
import time

root, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
port = int(sys.argv[4]) if len(sys.argv) > 4 else 0


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, *args):
        pass

    def copyfile(self, source, outputfile):
        served = self.translate_path(self.path)
        if os.path.exists(served + ".hold"):
            outputfile.write(source.read(4096))
            outputfile.flush()
            open(served + ".started", "a").close()
            deadline = time.monotonic() + 60
            while os.path.exists(served + ".hold") and time.monotonic() < deadline:
                time.sleep(0.01)
        super().copyfile(source, outputfile)


http.server.ThreadingHTTPServer.allow_reuse_address = True
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
os._exit(0)
