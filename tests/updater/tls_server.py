"""Serves a folder over HTTPS for the updater's TLS tests.

Usage: tls_server.py CERT KEY ROOT
Prints "listening on 127.0.0.1:PORT" once bound to an ephemeral port. Each
server name a client sends by SNI is appended to ROOT/../sni.log. Runs until
killed.
"""

import functools
import http.server
import os
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass


def main():
    cert, key, root = sys.argv[1:4]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    log = os.path.join(os.path.dirname(os.path.abspath(root)), "sni.log")

    def record_sni(sock, name, context):
        with open(log, "a") as f:
            f.write(f"{name}\n")

    ctx.sni_callback = record_sni
    httpd = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Handler, directory=root))
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    print("listening on 127.0.0.1:%d" % httpd.server_address[1], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
