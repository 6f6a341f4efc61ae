"""Serves a folder over HTTPS for the updater's TLS tests.

Usage: tls_server.py CERT KEY ROOT [ADDRESS]
Prints "listening on ADDRESS port PORT" once bound to an ephemeral port of
ADDRESS (127.0.0.1 unless given; ::1 for the IPv6 loopback). Each
server name a client sends by SNI is appended to ROOT/../sni.log. Runs until
killed.
"""

import functools
import http.server
import os
import socket
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass


def main():
    cert, key, root = sys.argv[1:4]
    address = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    log = os.path.join(os.path.dirname(os.path.abspath(root)), "sni.log")

    def record_sni(sock, name, context):
        with open(log, "a") as f:
            f.write(f"{name}\n")

    ctx.sni_callback = record_sni
    server = http.server.ThreadingHTTPServer
    if ":" in address:
        server = type("Server6", (server,), {"address_family": socket.AF_INET6})
    httpd = server((address, 0), functools.partial(Handler, directory=root))
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    print("listening on %s port %d" % (address, httpd.server_address[1]), flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
