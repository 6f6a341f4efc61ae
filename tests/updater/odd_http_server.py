"""A scripted HTTP server for the updater's client: one canned response per
path, including the odd and broken ones real servers and networks produce.

Usage: odd_http_server.py UPLOAD_DIR
Prints "listening on 127.0.0.1:PORT" once bound to an ephemeral port. A POST
to /upload has its body stored as UPLOAD_DIR/upload.bin, a GET of /record its
request head as UPLOAD_DIR/request.bin. Paths under /files/ are served from
UPLOAD_DIR/files, named by the raw bytes of the request. Runs until killed.
"""

import gzip
import os
import socket
import sys
import threading
import time


def pattern(n):
    """The deterministic bytes the C++ test expects for the large bodies."""
    return bytes((i * 7 + 3) & 0xFF for i in range(n))


def chunked(body, sizes):
    out = bytearray()
    pos, k = 0, 0
    while pos < len(body):
        size = sizes[k % len(sizes)]
        piece = body[pos:pos + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
        pos += len(piece)
        k += 1
    return bytes(out) + b"0\r\n\r\n"


BIG = pattern(200000)
OK = b"HTTP/1.1 200 OK\r\n"

ROUTES = {
    "/ok": OK + b"Content-Length: 5\r\n\r\nhello",
    "/http10": b"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    "/noreason": b"HTTP/1.1 200\r\nContent-Length: 5\r\n\r\nhello",
    "/lower": OK + b"content-length:5\r\n\r\nhello",
    "/blanks": OK + b"CONTENT-LENGTH: \t 5  \r\n\r\nhello",
    "/barelf": b"HTTP/1.1 200 OK\nContent-Length: 5\n\nhello",
    "/decoy": OK + b"X-Content-Length: 99\r\nContent-Length: 5\r\n\r\nhello",
    "/empty": OK + b"Content-Length: 0\r\n\r\n",
    "/chunked": OK + b"Transfer-Encoding: chunked\r\n\r\n"
    b"5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: 1\r\n\r\n",
    "/chunked-big": OK + b"transfer-encoding: Chunked\r\n\r\n"
    + chunked(BIG, [1, 4096, 777, 65536, 3]),
    "/chunked-over-length": OK + b"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"5\r\nhello\r\n0\r\n\r\n",
    "/chunked-bad": OK + b"Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
    "/chunked-cut": OK + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n wo",
    "/gzip": OK + b"Content-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(gzip.compress(b"hello"))
    + gzip.compress(b"hello"),
    "/brotli-long": OK + b"Content-Encoding: br, identity, x\r\nContent-Length: 5\r\n\r\nhello",
    "/identity": OK + b"Content-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello",
    "/404": b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
    "/notHttp": b"SSH-2.0-OpenSSH\r\n\r\n",
    "/early-close": OK + b"Content-Le",
    "/truncated": OK + b"Content-Length: 10\r\n\r\nhello",
    "/no-length": OK + b"Connection: close\r\n\r\nhello",
    "/negative": OK + b"Content-Length: -5\r\n\r\nhello",
    "/huge-header": OK + b"X-Filler: " + b"a" * 1100 + b"\r\nContent-Length: 5\r\n\r\nhello",
    "/big": OK + b"Content-Length: %d\r\n\r\n" % len(BIG) + BIG,
    "/overlong": OK + b"Content-Length: 5\r\n\r\nhello, and more than announced",
    "/announced-huge": OK + b"Content-Length: 1000000000000\r\n\r\n" + BIG,
}


def stream(conn, path):
    """Bodies that never end: chunks as fast as the client takes them
    (/endless), or one byte of a long announced body every 0.2 s (/drip).
    Both stop when the client goes away."""
    conn.settimeout(30)
    try:
        if path == "/endless":
            conn.sendall(OK + b"Transfer-Encoding: chunked\r\n\r\n")
            piece = b"%x\r\n" % 65536 + b"e" * 65536 + b"\r\n"
            while True:
                conn.sendall(piece)
        else:
            conn.sendall(OK + b"Content-Length: 100000\r\n\r\n")
            while True:
                conn.sendall(b"d")
                time.sleep(0.2)
    except OSError:
        pass


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None, b""
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def serve(conn, upload_dir):
    with conn:
        head, rest = read_request(conn)
        if head is None:
            return
        method, path = head.split(" ")[:2]
        if method == "POST" and path == "/upload":
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.lower() == "content-length":
                    length = int(value)
            while len(rest) < length:
                piece = conn.recv(65536)
                if not piece:
                    break
                rest += piece
            with open(os.path.join(upload_dir, "upload.bin"), "wb") as f:
                f.write(head.encode("latin-1") + b"\r\n\r\n" + rest)
            conn.sendall(OK + b"Content-Length: 2\r\n\r\nok")
        elif path == "/record":
            # The request exactly as it came, for the test to compare.
            with open(os.path.join(upload_dir, "request.bin"), "wb") as f:
                f.write(head.encode("latin-1") + b"\r\n\r\n")
            conn.sendall(OK + b"Content-Length: 2\r\n\r\nok")
        elif path.startswith("/files/") and "/../" not in path:
            # A file of UPLOAD_DIR/files, named by the request's raw bytes.
            name = os.path.join(upload_dir.encode(), path[1:].encode("latin-1"))
            if os.path.isfile(name):
                with open(name, "rb") as f:
                    body = f.read()
                conn.sendall(OK + b"Content-Length: %d\r\n\r\n" % len(body) + body)
            else:
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        elif path in ("/endless", "/drip"):
            stream(conn, path)
        elif path == "/stall":
            # A status line, then nothing: the client's header deadline ends it.
            conn.sendall(OK)
            conn.settimeout(60)
            try:
                conn.recv(1)
            except OSError:
                pass
        else:
            conn.sendall(ROUTES.get(path, b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"))
        try:
            conn.shutdown(socket.SHUT_WR)
            conn.settimeout(5)
            while conn.recv(4096):
                pass
        except OSError:
            pass


def main():
    upload_dir = sys.argv[1]
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print("listening on 127.0.0.1:%d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, upload_dir), daemon=True).start()


if __name__ == "__main__":
    main()
