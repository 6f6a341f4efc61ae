"""Static file serving against a real manager, driven by curl and raw sockets.

Starts tests/net/static_test_server on an ephemeral port over a temporary
document root and checks what clients see: files, heads, ranges, conditional
requests, redirects, listings, path safety, streaming, CGI and SSI.
"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

from vltest import BINARY_DIR, alive, start_listening, wait_for

SERVER = os.path.join(BINARY_DIR, "tests", "net", "static_test_server")
CGI_TIMEOUT = 2  # seconds; the server's limit is lowered for this test
SECRET = b"TOPSECRET-outside-the-root"

ROOT = None
BASE = None
servers = {}
# "--realpath-check": every server checks paths by real paths only, as where
# the kernel lacks openat2.
SERVER_ARGS = []


def write(path, data, mode=None, mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    if mode is not None:
        os.chmod(path, mode)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def make_root(base):
    root = os.path.join(base, "root")
    write(os.path.join(base, "secret.txt"), SECRET)
    write(os.path.join(root, "index.html"), "<h1>index</h1>")
    write(os.path.join(root, "ten.txt"), "0123456789")
    write(os.path.join(root, "photo.JPG"), b"\xff\xd8jpeg")
    write(os.path.join(root, "noext"), "plain")
    write(os.path.join(root, "five.bin"), bytes(i % 251 for i in range(5000)))
    write(os.path.join(root, "old.txt"), "old", mtime=784111777)
    write(os.path.join(root, ".htpasswd"), SECRET)
    write(os.path.join(root, ".htpasswd.d", "users"), SECRET)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.truncate(100 * 1024 * 1024)
    os.symlink(os.path.join(base, "secret.txt"), os.path.join(root, "link-out"))
    os.symlink(base, os.path.join(root, "dir-out"))
    os.symlink("ten.txt", os.path.join(root, "link-in"))
    os.symlink(os.path.join(base, "secret.txt"), os.path.join(root, "page-out.shtml"))

    sub = os.path.join(root, "sub")
    for name, size in (("s1023", 1023), ("s1024", 1024), ("s1536", 1536), ("s1m", 1048576)):
        write(os.path.join(sub, name), b"x" * size)
    os.makedirs(os.path.join(sub, "inner"))
    write(os.path.join(sub, ".HTPasswd.bak"), SECRET)
    write(os.path.join(sub, "a<b.txt"), "lt")

    cgi = os.path.join(root, "cgi")
    sh = "#!/bin/sh\n"
    write(os.path.join(cgi, "env.cgi"), sh + (
        "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
        "for v in GATEWAY_INTERFACE SERVER_SOFTWARE REQUEST_METHOD QUERY_STRING SCRIPT_NAME "
        "PATH_INFO REQUEST_URI REMOTE_ADDR HTTP_X_TEST HTTP_PROXY CONTENT_LENGTH; do\n"
        "  eval \"printf '%s=%s\\n' $v \\\"\\${$v-unset}\\\"\"\n"
        "done\n"), 0o755)
    # Long enough that no string of its name fits inside a string object.
    write(os.path.join(cgi, "a-program-with-a-rather-long-name.cgi"),
          sh + "printf 'Content-Type: text/plain\\r\\n\\r\\nran'\n", 0o755)
    write(os.path.join(cgi, "echo.cgi"), sh + (
        "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
        "printf 'got:'\n"
        "head -c \"$CONTENT_LENGTH\"\n"), 0o755)
    write(os.path.join(cgi, "cat.cgi"), sh + "printf 'Content-Type: text/plain\\r\\n\\r\\n'\ncat\n",
          0o755)
    write(os.path.join(cgi, "gate.cgi"), sh + (
        "printf 'Content-Type: text/plain\\r\\n\\r\\npart1.'\n"
        "while [ ! -e \"$TMPDIR/gate.open\" ]; do sleep 0.05; done\n"
        "printf 'part2.'\n"), 0o755)
    write(os.path.join(cgi, "status.cgi"), sh + "printf 'Status: 404 Nope\\r\\n\\r\\nmissing'\n",
          0o755)
    write(os.path.join(cgi, "loc.cgi"), sh + "printf 'Location: /ten.txt\\r\\n\\r\\n'\n", 0o755)
    write(os.path.join(cgi, "bad.cgi"), sh + "printf 'this is not a header\\r\\n\\r\\n'\n", 0o755)
    write(os.path.join(cgi, "silent.cgi"), sh + "exit 0\n", 0o755)
    write(os.path.join(cgi, "noexec.cgi"), sh + "echo never\n", 0o644)
    write(os.path.join(cgi, "interp.cgi"),
          "printf 'Content-Type: text/plain\\r\\n\\r\\nrun by %s' \"$0\"\n", 0o644)
    write(os.path.join(cgi, "slow.cgi"), sh + "sleep 60\n", 0o755)
    write(os.path.join(cgi, "hang.cgi"), sh + "echo $$ > \"$TMPDIR/hang.pid\"\nexec sleep 60\n",
          0o755)
    write(os.path.join(cgi, "slowhead.cgi"), sh + (
        "printf 'Content-Type: text/plain\\r\\n\\r\\npartial'\n"
        "sleep 60 &\n"
        "echo $! > \"$TMPDIR/slowhead.pid\"\n"
        "wait\n"), 0o755)

    ssi = os.path.join(root, "ssi")
    write(os.path.join(ssi, "leaf.txt"), "leaf")
    write(os.path.join(ssi, "part.shtml"), '[part <!--#include file="leaf.txt" -->]')
    write(os.path.join(ssi, "page.shtml"),
          'A<!--#include file="part.shtml" -->B<!--#include virtual="/ssi/leaf.txt" -->'
          'C<!--#include "leaf.txt" -->D<!--#include nonsense -->'
          'E<!--#include file="missing.txt" -->F<!-- plain comment --><!--#echo var="x" -->G')
    write(os.path.join(ssi, "deep.shtml"), 'x<!--#include file="deep.shtml" -->')
    write(os.path.join(ssi, "call.shtml"), "a<!--#call hello world-->b")
    write(os.path.join(ssi, "huge.shtml"), "a<!--#" + "y" * 9000 + "-->b")
    os.mkfifo(os.path.join(ssi, "pipe"))  # no writer ever: opening it would wait
    write(os.path.join(ssi, "special.shtml"),
          'a<!--#include file="pipe" -->b<!--#include file="." -->c')
    return root


def start_server(*args):
    env = dict(os.environ, TMPDIR=BASE)
    p, p.port = start_listening([SERVER, ROOT, *SERVER_ARGS, *args], env=env)
    return p


def setUpModule():
    global ROOT, BASE
    BASE = tempfile.mkdtemp(prefix="vl_static_")
    ROOT = make_root(BASE)
    servers["main"] = start_server("--extra-headers", "Access-Control-Allow-Origin: *",
                                   "--cgi-timeout", str(CGI_TIMEOUT))
    servers["trace"] = start_server("--trace-send")
    # A CGI time limit of an hour, and every program run by /bin/sh.
    servers["slowcgi"] = start_server("--cgi-interpreter", "/bin/sh", "--cgi-timeout", "3600")
    # A child that allocates before its exec ends at once (status 99).
    servers["strict"] = start_server("--no-new-after-fork")


def tearDownModule():
    for p in servers.values():
        p.stop()
    subprocess.run(["rm", "-rf", BASE], check=False)


def url(path, server="main"):
    return f"http://127.0.0.1:{servers[server].port}{path}"


def curl(path, *args, server="main"):
    """Runs curl; returns (status line, headers dict (lower-case names), body)."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "30", "--path-as-is", *args,
                          url(path, server)], capture_output=True, check=True).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return lines[0], headers, body, lines


def raw(request, server="main", timeout=10.0):
    """Sends raw bytes; returns everything read until the server closes."""
    with socket.create_connection(("127.0.0.1", servers[server].port), timeout=timeout) as s:
        s.sendall(request)
        chunks = []
        while True:
            try:
                b = s.recv(65536)
            except socket.timeout:
                raise AssertionError(f"server kept the connection open; got {b''.join(chunks)!r}")
            except ConnectionResetError:  # closed with our request still unread
                b = b""
            if not b:
                return b"".join(chunks)
            chunks.append(b)


def read_response(sock):
    """Reads one Content-Length response from a kept-alive socket."""
    data = b""
    while b"\r\n\r\n" not in data:
        b = sock.recv(4096)
        if not b:
            break
        data += b
    head, _, rest = data.partition(b"\r\n\r\n")
    m = re.search(rb"Content-Length: (\d+)", head)
    n = int(m.group(1)) if m else 0
    return head, rest, n


def dechunk(data):
    body = b""
    while True:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            return body, data
        body += data[:size]
        assert data[size:size + 2] == b"\r\n"
        data = data[size + 2:]


def vm(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"{field} missing")


class Files(unittest.TestCase):
    def test_index_with_extra_header_after_server_line_and_keep_alive(self):
        status, h, body, lines = curl("/")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(lines[1], "Server: VLWeb/1.0.0")
        self.assertEqual(lines[2], "Access-Control-Allow-Origin: *")
        self.assertEqual(h["content-type"], "text/html")
        self.assertEqual(h["connection"], "keep-alive")
        self.assertEqual(body, b"<h1>index</h1>")
        names = [line.split(":")[0] for line in lines[1:]]
        self.assertEqual(names, ["Server", "Access-Control-Allow-Origin", "Date", "Last-Modified",
                                 "Accept-Ranges", "Content-Type", "Connection", "Content-Length",
                                 "Etag"])
        http_date = r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|" \
                    r"Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT"
        self.assertRegex(h["date"], "^" + http_date + "$")
        self.assertRegex(h["last-modified"], "^" + http_date + "$")
        # Other files carry no extra header unless configured: the trace server has none.
        _, _, _, plain = curl("/ten.txt", "-r", "1-2", server="trace")
        self.assertEqual([line.split(":")[0] for line in plain[1:]],
                         ["Server", "Date", "Last-Modified", "Accept-Ranges", "Content-Type",
                          "Connection", "Content-Length", "Content-Range", "Etag"])

    def test_directory_without_slash_gets_exact_redirect(self):
        with socket.create_connection(("127.0.0.1", servers["main"].port), timeout=10) as s:
            s.sendall(b"GET /sub?q=1 HTTP/1.1\r\n\r\n")
            want = b"HTTP/1.1 301 Moved\r\nLocation: /sub/\r\nContent-Length: 0\r\n\r\n"
            resp = b""
            while len(resp) < len(want):
                b = s.recv(4096)
                if not b:
                    break
                resp += b
            self.assertEqual(resp, want)
            # The connection stays open for the next request.
            s.sendall(b"GET /ten.txt HTTP/1.1\r\n\r\n")
            head, rest, n = read_response(s)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)

    def test_listing_sizes_directories_hidden_names_and_close(self):
        resp = raw(b"GET /sub/ HTTP/1.1\r\n\r\n")  # returns only once the server closes
        head, _, rest = resp.partition(b"\r\n\r\n")
        self.assertIn(b"Transfer-Encoding: chunked\r\nContent-Type: text/html; charset=utf-8", head)
        self.assertIn(b"Access-Control-Allow-Origin: *", head)
        body, tail = dechunk(rest)
        self.assertEqual(tail, b"\r\n")  # nothing after the terminating chunk
        page = body.decode()
        self.assertIn("<title>Index of /sub/</title>", page)
        cells = {href: (key, text) for href, key, text in
                 re.findall(r'<a href="([^"]*)">.*?<td name=(-?\d+)>([^<]*)</td>', page)}
        self.assertTrue(cells)
        self.assertEqual(cells["s1023"], ("1023", "1023"))
        self.assertEqual(cells["s1024"], ("1024", "1.0k"))
        self.assertEqual(cells["s1536"], ("1536", "1.5k"))
        self.assertEqual(cells["s1m"], ("1048576", "1.0M"))
        self.assertEqual(cells["inner/"], ("-1", "[DIRECTORY]"))
        self.assertIn(">a&lt;b.txt</a>", page)
        self.assertIn('href="a%3cb.txt"', page)
        self.assertNotIn("htpasswd", page.lower())
        self.assertNotIn('href="."', page)
        self.assertNotIn('href="../"', page)
        self.assertIn("<address>VLWeb/1.0.0</address>", page)

    def test_listing_leaves_out_links_that_leave_the_root(self):
        os.symlink(os.path.join(BASE, "secret.txt"), os.path.join(ROOT, "sub", "out"))
        os.symlink("s1023", os.path.join(ROOT, "sub", "in"))
        try:
            body, _ = dechunk(raw(b"GET /sub/ HTTP/1.1\r\n\r\n").partition(b"\r\n\r\n")[2])
            self.assertNotIn(b'href="out"', body)
            self.assertIn(b'href="in"', body)
        finally:
            os.remove(os.path.join(ROOT, "sub", "out"))
            os.remove(os.path.join(ROOT, "sub", "in"))

    def test_content_types(self):
        for path, ctype in (("/photo.JPG", "image/jpeg"), ("/noext", "text/plain"),
                            ("/ten.txt", "text/plain")):
            status, h, _, _ = curl(path)
            self.assertEqual((status, h["content-type"]), ("HTTP/1.1 200 OK", ctype), path)

    def test_ranges_on_a_ten_byte_file(self):
        cases = [
            # Range value, status, Content-Range, body
            ("bytes=0-0", "206 Partial Content", "bytes 0-0/10", b"0"),
            ("bytes=5-", "206 Partial Content", "bytes 5-9/10", b"56789"),
            ("bytes=2-4", "206 Partial Content", "bytes 2-4/10", b"234"),
            ("bytes=0-1,4-5", "206 Partial Content", "bytes 0-1/10", b"01"),
            ("bytes=5-20", "416 Requested Range Not Satisfiable", "bytes */10", b""),
            ("bytes=10-", "416 Requested Range Not Satisfiable", "bytes */10", b""),
            ("bytes=3-1", "416 Requested Range Not Satisfiable", "bytes */10", b""),
            ("bytes=-3", "200 OK", None, b"0123456789"),
            ("bytes=abc", "200 OK", None, b"0123456789"),
            ("items=0-1", "200 OK", None, b"0123456789"),
            ("bytes=0--5", "200 OK", None, b"0123456789"),
            ("bytes=99999999999999999999999-", "416 Requested Range Not Satisfiable",
             "bytes */10", b""),
        ]
        for value, want_status, want_range, want_body in cases:
            status, h, body, _ = curl("/ten.txt", "-H", f"Range: {value}")
            self.assertEqual(status, "HTTP/1.1 " + want_status, value)
            self.assertEqual(h.get("content-range"), want_range, value)
            self.assertEqual(h["content-length"], str(len(want_body)), value)
            self.assertEqual(body, want_body, value)

    def test_conditional_requests(self):
        _, h, _, _ = curl("/ten.txt")
        etag = h["etag"]
        st = os.stat(os.path.join(ROOT, "ten.txt"))
        self.assertEqual(etag, '"%x.%d"' % (int(st.st_mtime), st.st_size))
        resp = raw(f"GET /ten.txt HTTP/1.1\r\nIf-None-Match: {etag.upper()}\r\n\r\n".encode())
        self.assertTrue(resp.startswith(b"HTTP/1.1 304 OK\r\n"), resp)
        self.assertIn(b"Content-Length: 12\r\n", resp)
        self.assertTrue(resp.endswith(b"\r\n\r\nNot Modified"), resp)
        # A different tag wins over a matching If-Modified-Since.
        status, _, body, _ = curl("/ten.txt", "-H", 'If-None-Match: "other"',
                                  "-H", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b"0123456789"))

    def test_if_modified_since_reads_rfc1123_date_exactly(self):
        date = "Sun, 06 Nov 1994 08:49:37 GMT"  # 784111777
        cases = [(784111777, "304 OK"), (784111778, "200 OK"), (784111776, "304 OK")]
        path = os.path.join(ROOT, "old.txt")
        for mtime, want in cases:
            os.utime(path, (mtime, mtime))
            status, _, _, _ = curl("/old.txt", "-H", f"If-Modified-Since: {date}")
            self.assertEqual(status, "HTTP/1.1 " + want, mtime)
        for garbage in ("yesterday", "Sun, 06 Nov 1994", "06 Zzz 1994 08:49:37", "%n%n%s" * 20):
            status, _, _, _ = curl("/old.txt", "-H", f"If-Modified-Since: {garbage}")
            self.assertEqual(status, "HTTP/1.1 200 OK", garbage)

    def test_options(self):
        resp = raw(b"OPTIONS /ten.txt HTTP/1.1\r\n\r\n")
        self.assertEqual(resp, b"HTTP/1.1 200 OK\r\nAllow: GET, POST, HEAD, CONNECT, OPTIONS\r\n\r\n")
        resp = raw(b"OPTIONS /nothing-here HTTP/1.1\r\n\r\n")
        self.assertTrue(resp.startswith(b"HTTP/1.1 404 Not Found\r\n"), resp)

    def test_head_sends_head_only_and_connection_stays_usable(self):
        with socket.create_connection(("127.0.0.1", servers["main"].port), timeout=10) as s:
            s.sendall(b"HEAD /ten.txt HTTP/1.1\r\n\r\n")
            head, rest, n = read_response(s)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
            self.assertEqual(n, 10)
            self.assertEqual(rest, b"")
            s.sendall(b"GET /noext HTTP/1.1\r\n\r\n")
            head, rest, n = read_response(s)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)  # not "0123456789HTTP..."
            while len(rest) < n:
                rest += s.recv(4096)
            self.assertEqual(rest, b"plain")

    def test_head_of_listing_and_include_page_is_head_only(self):
        for path in ("/sub/", "/ssi/call.shtml"):
            resp = raw(f"HEAD {path} HTTP/1.1\r\n\r\n".encode())
            self.assertTrue(resp.startswith(b"HTTP/1.1 200 OK\r\n"), (path, resp))
            self.assertTrue(resp.endswith(b"\r\n\r\n"), (path, resp))
            self.assertEqual(resp.count(b"\r\n\r\n"), 1, (path, resp))

    def test_post_and_put_of_a_file_get_the_file(self):
        for method in ("POST", "PUT"):
            status, _, body, _ = curl("/ten.txt", "-X", method, "--data", "x")
            self.assertEqual((status, body), ("HTTP/1.1 200 OK", b"0123456789"), method)

    def test_file_without_keep_alive_closes_after_last_byte(self):
        resp = raw(b"GET /ten.txt HTTP/1.0\r\n\r\n")
        self.assertIn(b"Connection: close\r\n", resp)
        self.assertTrue(resp.endswith(b"\r\n\r\n0123456789"))


class ListingScript(unittest.TestCase):
    """The listing's sort script, run by a real browser (headless chromium)."""

    def rendered_order(self, fragment):
        out = subprocess.run(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu",
             f"--user-data-dir={BASE}/chromium", "--dump-dom", url("/sort/" + fragment)],
            capture_output=True, timeout=120, check=True).stdout.decode()
        return re.findall(r'<tr><td><a href="([^"]*)">', out)

    def test_sorts_on_load_by_fragment_or_size(self):
        sort = os.path.join(ROOT, "sort")
        for name, size in (("a_big", 3000), ("b_small", 10), ("c_mid", 500)):
            write(os.path.join(sort, name), b"x" * size)
        os.makedirs(os.path.join(sort, "zdir"), exist_ok=True)
        cases = [
            ("", ["zdir/", "a_big", "c_mid", "b_small"]),           # size, directories first
            ("#sc=2&so=-1", ["b_small", "c_mid", "a_big", "zdir/"]),
            ("#sc=0&so=-1", ["c_mid", "b_small", "a_big", "zdir/"]),
        ]
        for fragment, order in cases:
            self.assertEqual(self.rendered_order(fragment), order, fragment)


class PathSafety(unittest.TestCase):
    def test_nothing_outside_the_root_is_served(self):
        long_ok = "/" + "a/" * 2000           # fits a request, too long for a path
        cases = [
            # [method] request target, expected status code (None: closed without a response)
            ("/../secret.txt", 404),
            ("/..", 200),                     # the root itself: its index page
            ("/../", 200),
            ("/sub/../../secret.txt", 404),
            ("/%2e%2e/secret.txt", 404),
            ("/%2E%2e/secret.txt", 404),
            ("/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 404),
            ("/sub/%2e%2e%2f%2e%2e%2fsecret.txt", 404),
            ("/sub%2f..%2f..%2fsecret.txt", 404),
            ("/ten.txt%00.png", 404),
            ("/%00", 404),
            ("/..\\secret.txt", 404),
            ("/sub\\..\\..\\secret.txt", 404),
            ("/%5c..%5csecret.txt", 404),
            ("/%zz", 404),
            ("/%", 404),
            ("/%2", 404),
            ("/.htpasswd", 404),
            ("/.HTPASSWD", 404),
            ("/%2eHtPasswd", 404),
            ("/sub/.HTPasswd.bak", 404),
            ("/link-out", 404),
            ("/dir-out/secret.txt", 404),
            ("/dir-out/", 404),
            ("/link-in", 200),                # a link that stays inside is followed
            ("/ten.txt/extra", 501),          # path info on a plain file
            ("/link-out/extra", 404),         # ... but not on one outside the root
            ("/.htpasswd/extra", 404),        # ... nor on a hidden one
            ("/.htpasswd.d", 404),            # a hidden folder: no redirect to it
            ("PUT /.htpasswd", 404),          # methods that would write see no more
            ("MKCOL /sub/.HTPasswd.bak", 404),
            ("/page-out.shtml", 404),         # an include page outside the root,
            ("PUT /page-out.shtml", 404),     # whatever the method
            (long_ok, 404),
            ("/" + "b" * 9000, None),        # header block too large: closed
            ("noslash", 400),
        ]
        for target, want in cases:
            method, _, path = target.rpartition(" ")
            head = f"{method} {path} HTTP/1.1\r\nContent-Length: 0\r\n" if method else f"GET {path} HTTP/1.1\r\n"
            resp = raw(f"{head}Connection: close\r\n\r\n".encode())
            self.assertNotIn(SECRET, resp, target)
            if want is None:
                self.assertEqual(resp, b"", target)
            else:
                self.assertTrue(resp.startswith(f"HTTP/1.1 {want} ".encode()), (target, resp[:80]))
        self.assertEqual(servers["main"].proc.poll(), None)
        self.assertEqual(curl("/ten.txt")[2], b"0123456789")


class Streaming(unittest.TestCase):
    def sends_of(self, request):
        p = servers["trace"]
        before = len(p.lines)
        resp = raw(request, server="trace")

        def sends():
            got = [int(m.group(1)) for line in p.lines[before:]
                   for m in [re.match(r"sent (\d+)$", line)] if m]
            return got if sum(got) == len(resp) else None
        return resp, wait_for(sends, what="send trace")

    def test_head_and_small_file_leave_in_one_write_large_files_in_large_ones(self):
        resp, got = self.sends_of(b"GET /five.bin HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertTrue(resp.endswith(bytes(i % 251 for i in range(5000))))
        self.assertEqual(got, [len(resp)])
        resp, got = self.sends_of(b"GET /sub/s1m HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertTrue(resp.endswith(b"x" * 1048576))
        self.assertLess(len(got), 1048576 // 4096 // 4, got)

    def test_slow_reader_gets_files_and_ranges_larger_than_the_socket_buffers(self):
        data = os.urandom(6 * 1024 * 1024 + 7)
        write(os.path.join(ROOT, "sf", "rand.bin"), data)
        for rng, want in ((None, data), ("1000-5000000", data[1000:5000001]),
                          ("6000000-", data[6000000:])):
            target = "/sf/rand.bin"
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(10)
            s.connect(("127.0.0.1", servers["main"].port))
            extra = f"Range: bytes={rng}\r\n" if rng else ""
            s.sendall(f"GET {target} HTTP/1.1\r\n{extra}\r\n".encode())
            with s:
                head, body, n = read_response(s)
                self.assertEqual(n, len(want), rng)
                while len(body) < n:
                    b = s.recv(1024)
                    self.assertTrue(b, "closed early")
                    body += b
                self.assertTrue(body == want, rng)
                # Kept alive after a whole body: the next request is answered.
                s.sendall(b"GET /ten.txt HTTP/1.1\r\n\r\n")
                head, body, n = read_response(s)
                self.assertEqual(body, b"0123456789")

    def test_file_shrinking_during_a_transfer_ends_with_the_close(self):
        path = os.path.join(ROOT, "sf", "shrink.bin")
        write(path, b"s" * (8 * 1024 * 1024))
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", servers["main"].port))
        with s:
            s.sendall(b"GET /sf/shrink.bin HTTP/1.1\r\nConnection: keep-alive\r\n\r\n")
            head, body, n = read_response(s)
            self.assertEqual(n, 8 * 1024 * 1024)
            os.truncate(path, 1024 * 1024)
            while True:
                try:
                    b = s.recv(65536)
                except socket.timeout:
                    self.fail(f"kept open after a short body of {len(body)} bytes")
                if not b:
                    break
                body += b
            self.assertLess(len(body), n)
            # Bytes past the new end may have been in flight, from the file's
            # pages, when it shrank; the part that stayed is exact.
            self.assertTrue(body[:1024 * 1024] == b"s" * min(len(body), 1024 * 1024))

    def test_100_mib_file_streams_with_small_memory(self):
        pid = servers["main"].proc.pid
        before = vm(pid, "VmHWM")
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                              "--max-time", "120", url("/big.bin")], capture_output=True,
                             check=True).stdout.decode()
        self.assertEqual(out, "200 104857600")
        grown = vm(pid, "VmHWM") - before
        self.assertLess(grown, 16 * 1024 * 1024, f"peak RSS grew by {grown} bytes")


class Cgi(unittest.TestCase):
    @unittest.skipIf(os.environ.get("VL_UNDER_EMULATION"),
                     "qemu-user does not report a failed exec to posix_spawn")
    def test_child_allocates_nothing_before_exec(self):
        # In the threaded service an allocation between fork and exec could
        # wait for ever on a lock another thread held at the fork; the strict
        # server ends such a child before it runs the program.
        status, _, body, _ = curl("/cgi/a-program-with-a-rather-long-name.cgi", server="strict")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b"ran"))
        status, _, body, _ = curl("/cgi/noexec.cgi", server="strict")
        self.assertIn(b"500 Server Error: noexec.cgi: Permission denied", body)

    def test_environment_and_default_status(self):
        status, h, body, _ = curl("/cgi/env.cgi/extra/path?a=1&b=2", "-H", "X-Test: yes",
                                  "-H", "Proxy: http://evil.example/")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(h["content-type"], "text/plain")
        env = dict(line.split("=", 1) for line in body.decode().splitlines())
        self.assertEqual(env["GATEWAY_INTERFACE"], "CGI/1.1")
        self.assertEqual(env["SERVER_SOFTWARE"], "VLWeb/1.0.0")
        self.assertEqual(env["REQUEST_METHOD"], "GET")
        self.assertEqual(env["QUERY_STRING"], "a=1&b=2")
        self.assertEqual(env["SCRIPT_NAME"], "/cgi/env.cgi")
        self.assertEqual(env["PATH_INFO"], "/extra/path")
        self.assertEqual(env["REQUEST_URI"], "/cgi/env.cgi/extra/path?a=1&b=2")
        self.assertEqual(env["REMOTE_ADDR"], "127.0.0.1")
        self.assertEqual(env["HTTP_X_TEST"], "yes")
        self.assertEqual(env["HTTP_PROXY"], "unset")

    def test_request_body_reaches_the_program_and_its_input_ends(self):
        status, _, body, _ = curl("/cgi/echo.cgi", "--data-binary", "hello=world")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b"got:hello=world"))
        # A program reading to end-of-file ends: this server's time limit is an
        # hour, so without the end of input curl would give up (--max-time).
        for data in ("x" * 100000, ""):
            status, _, body, _ = curl("/cgi/cat.cgi", "--data-binary", data, server="slowcgi")
            self.assertEqual((status, body), ("HTTP/1.1 200 OK", data.encode()))

    def test_status_lines(self):
        cases = [
            ("/cgi/status.cgi", "HTTP/1.1 404 Nope", b"missing"),
            ("/cgi/loc.cgi", "HTTP/1.1 302 Moved", b""),
            ("/cgi/bad.cgi", "HTTP/1.1 500 Internal Server Error", b"Bad headers"),
            ("/cgi/silent.cgi", "HTTP/1.1 500 Internal Server Error", b"CGI failure"),
        ]
        for path, want_status, want_body in cases:
            status, h, body, _ = curl(path)
            self.assertEqual((status, body), (want_status, want_body), path)
        _, h, _, _ = curl("/cgi/loc.cgi")
        self.assertEqual(h["location"], "/ten.txt")

    @unittest.skipIf(os.environ.get("VL_UNDER_EMULATION"),
                     "qemu-user does not report a failed exec to posix_spawn")
    def test_program_that_cannot_start_reports_500(self):
        status, _, body, _ = curl("/cgi/noexec.cgi")
        self.assertEqual(status, "HTTP/1.1 500")
        self.assertIn(b"500 Server Error: noexec.cgi: Permission denied", body)

    def test_request_arriving_during_the_program_is_not_mixed_into_its_output(self):
        with socket.create_connection(("127.0.0.1", servers["main"].port), timeout=10) as s:
            s.sendall(b"GET /cgi/gate.cgi HTTP/1.1\r\n\r\n")
            got = b""
            while b"part1." not in got:
                b = s.recv(4096)
                self.assertTrue(b, got)
                got += b
            s.sendall(b"GET /ten.txt HTTP/1.1\r\n\r\n")
            with open(os.path.join(BASE, "gate.open"), "w"):
                pass
            while True:
                b = s.recv(4096)
                if not b:
                    break
                got += b
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"), got)
        self.assertTrue(got.endswith(b"\r\n\r\npart1.part2."), got)
        self.assertEqual(got.count(b"HTTP/1.1"), 1, got)

    def test_interpreter_runs_the_program_file(self):
        status, _, body, _ = curl("/cgi/interp.cgi", server="slowcgi")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b"run by interp.cgi"))

    def test_time_limit_without_head_gives_cgi_failure(self):
        # slow.cgi sleeps for a minute; curl gives up after 30 s (--max-time).
        status, _, body, _ = curl("/cgi/slow.cgi")
        self.assertEqual((status, body), ("HTTP/1.1 500 Internal Server Error", b"CGI failure"))

    def test_time_limit_after_head_keeps_output_and_kills_children(self):
        pidfile = os.path.join(BASE, "slowhead.pid")
        status, _, body, _ = curl("/cgi/slowhead.cgi")
        self.assertEqual((status, body), ("HTTP/1.1 200 OK", b"partial"))
        with open(pidfile) as f:
            child = int(f.read())
        wait_for(lambda: not alive(child), what="the program's child to be killed")

    def test_client_leaving_ends_the_program_at_once(self):
        pidfile = os.path.join(BASE, "hang.pid")
        with socket.create_connection(("127.0.0.1", servers["slowcgi"].port), timeout=10) as s:
            s.sendall(b"GET /cgi/hang.cgi HTTP/1.1\r\n\r\n")
            wait_for(lambda: os.path.exists(pidfile) and os.path.getsize(pidfile) > 0,
                     what="the program to start")
        with open(pidfile) as f:
            pid = int(f.read())
        # Far inside this server's time limit: the close ended it.
        wait_for(lambda: not alive(pid), timeout=15, what="the program to be killed")


class Ssi(unittest.TestCase):
    def test_include_chain_and_failures(self):
        status, h, body, _ = curl("/ssi/page.shtml")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertEqual(h["content-type"], "text/html")
        self.assertEqual(h["connection"], "close")
        missing = os.path.join(ROOT, "ssi", "missing.txt")
        self.assertEqual(body.decode(),
                         "A[part leaf]BleafCleafDBad SSI #include: [nonsense ]"
                         f"ESSI include error: mg_fopen({missing}): No such file or directory"
                         'F<!-- plain comment --><!--#echo var="x" -->G')

    def test_only_regular_files_are_included(self):
        # A FIFO is refused rather than opened (which would stop the server
        # until a writer came); a folder is refused rather than read as empty.
        _, _, body, _ = curl("/ssi/special.shtml")
        pipe = os.path.join(ROOT, "ssi", "pipe")
        self.assertEqual(body.decode(),
                         f"aSSI include error: mg_fopen({pipe}): Invalid argument"
                         f"bSSI include error: mg_fopen({ROOT}/ssi/.): Is a directory"
                         "c")

    def test_nesting_stops_at_ten_levels(self):
        _, _, body, _ = curl("/ssi/deep.shtml")
        page = body.decode()
        self.assertTrue(page.endswith("SSI #include level is too deep (%s)" %
                                      os.path.join(ROOT, "ssi", "deep.shtml")), page[-120:])
        self.assertEqual(page[:page.index("SSI #include")], "x" * 11)  # levels 0 to 10

    def test_call_events_reach_the_handler_in_place(self):
        _, _, body, _ = curl("/ssi/call.shtml")
        self.assertEqual(body, b"a[call hello world][ctx hello world in call.shtml GET]b")

    def test_pipelined_request_after_a_page_gets_no_answer(self):
        # The page's end is the connection's end: nothing may follow it.
        resp = raw(b"GET /ssi/call.shtml HTTP/1.1\r\n\r\nGET /ten.txt HTTP/1.1\r\n\r\n")
        self.assertTrue(resp.endswith(b"\r\n\r\na[call hello world][ctx hello world in call.shtml GET]b"),
                        resp)
        self.assertEqual(resp.count(b"HTTP/1.1"), 1, resp)

    def test_oversized_directive(self):
        _, _, body, _ = curl("/ssi/huge.shtml")
        page = body.decode()
        self.assertTrue(page.startswith("a%s: SSI tag is too large" %
                                        os.path.join(ROOT, "ssi", "huge.shtml")), page[:200])
        self.assertLess(len(page), 2000)


if __name__ == "__main__":
    if "--realpath-check" in sys.argv:
        sys.argv.remove("--realpath-check")
        SERVER_ARGS.append("--realpath-check")
    unittest.main(verbosity=2)
