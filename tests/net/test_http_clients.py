"""The HTTP layer against real clients: curl and Python's http.client.

Starts tests/net/http_test_server on an ephemeral port; the server echoes
each request as "method=…\\nuri=…\\nquery=…\\nlength=…\\n" followed by the body.
"""

import http.client
import os
import socket
import subprocess
import tempfile
import unittest

from vltest import BINARY_DIR, read_to_end, start_listening

SERVER = os.path.join(BINARY_DIR, "tests", "net", "http_test_server")
MAX_BODY = 64 * 1024 * 1024

server = None
port = None


def setUpModule():
    global server, port
    server, port = start_listening([SERVER])


def tearDownModule():
    assert server.stop() == 0, server.output()


def echo(method, uri, query, body):
    return f"method={method}\nuri={uri}\nquery={query}\nlength={len(body)}\n".encode() + body


def curl(*args, data=None):
    res = subprocess.run(["curl", "-sS", "--http1.1", "--max-time", "20", *args],
                         input=data, capture_output=True, check=False)
    return res


def raw_exchange(payload, half_close=False):
    """Sends payload on a fresh socket (then ends our side of the stream when
    half_close) and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(payload)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_to_end(s, timeout=10)


class Curl(unittest.TestCase):
    def url(self, path):
        return f"http://127.0.0.1:{port}{path}"

    def test_keep_alive_reuses_the_connection(self):
        res = curl("-w", "[%{num_connects}]", self.url("/a?x=1"), self.url("/b"))
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stdout, echo("GET", "/a", "x=1", b"") + b"[1]" +
                         echo("GET", "/b", "", b"") + b"[0]")

    def test_chunked_upload(self):
        body = os.urandom(200000)
        with tempfile.NamedTemporaryFile() as f:
            f.write(body)
            f.flush()
            res = curl("-H", "Transfer-Encoding: chunked", "--data-binary", "@" + f.name,
                       self.url("/up"))
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertEqual(res.stdout, echo("POST", "/up", "", body))

    def test_chunked_response_and_redirect(self):
        res = curl(self.url("/chunked?q"))
        self.assertEqual(res.stdout, echo("GET", "/chunked", "q", b""))
        res = curl("-L", self.url("/redirect"))
        self.assertEqual(res.stdout, echo("GET", "/target", "", b""))

    def test_oversized_body_is_refused(self):
        res = curl("-H", f"Content-Length: {MAX_BODY + 1}", "-H", "Expect:",
                   "-w", "%{http_code}", "--data-binary", "x", self.url("/big"))
        self.assertTrue(res.stdout.endswith(b"413"), res)


class HttpClient(unittest.TestCase):
    def test_keep_alive_sequence_on_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.connect()
        sock = conn.sock
        for i, body in enumerate([b"", b"hello", os.urandom(70000)]):
            method = "POST" if body else "GET"
            conn.request(method, f"/r{i}?n={i}", body=body or None)
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.read(), echo(method, f"/r{i}", f"n={i}", body))
            self.assertIs(conn.sock, sock)  # not reconnected
        conn.close()

    def test_chunked_request_body(self):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        parts = [b"abc", b"", b"0123456789" * 300, b"z"]
        conn.request("POST", "/c", body=iter(parts), encode_chunked=True)
        resp = conn.getresponse()
        self.assertEqual(resp.read(), echo("POST", "/c", "", b"".join(parts)))
        conn.close()

    def test_error_response_closes(self):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/error")
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.reason), (404, "Not Found"))
        self.assertEqual(resp.getheader("Connection"), "close")
        self.assertEqual(resp.getheader("Server"), "VLWeb/1.0.0")
        self.assertEqual(resp.read(), b"Not Found")
        conn.close()


class RawSocket(unittest.TestCase):
    def test_invalid_requests_close_without_response(self):
        for payload in [b"GET / HTTP/1.1\r\nX:\tv\r\n\r\n", b"GET / HTTP/1.1\r\nX: " + b"a" * 9000]:
            self.assertEqual(raw_exchange(payload), b"", payload[:30])

    def test_body_ended_by_half_close_is_answered(self):
        # Without Content-Length a POST body runs to the end of the client's
        # stream; the client then still reads the answer.
        cases = [
            (b"POST /h HTTP/1.1\r\nHost: x\r\n\r\nall of it",
             [echo("POST", "/h", "", b"all of it")]),
            (b"GET /1 HTTP/1.1\r\n\r\nPOST /h HTTP/1.1\r\n\r\n" + b"b" * 5000,
             [echo("GET", "/1", "", b""), echo("POST", "/h", "", b"b" * 5000)]),
        ]
        for payload, bodies in cases:
            out = raw_exchange(payload, half_close=True)
            self.assertEqual(out.count(b"HTTP/1.1 200 OK"), len(bodies), out[:200])
            self.assertTrue(out.endswith(bodies[-1]), out[-200:])
            for body in bodies:
                self.assertIn(body, out)

    def test_untrusted_content_length_gets_400_and_close(self):
        for value in [b"0, 44", b"+0", b"12abc"]:
            out = raw_exchange(b"POST /c HTTP/1.1\r\nContent-Length: " + value +
                               b"\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n")
            self.assertTrue(out.startswith(b"HTTP/1.1 400 Bad Request\r\n"), out)
            self.assertNotIn(b"smuggled", out)

    def test_pipelined_requests_answered_in_order(self):
        req = b"GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /error HTTP/1.1\r\n\r\n"
        out = raw_exchange(req)
        self.assertEqual(out.count(b"HTTP/1.1 "), 3, out)
        self.assertLess(out.index(b"uri=/1"), out.index(b"uri=/2"))
        self.assertTrue(out.endswith(b"Not Found"))


if __name__ == "__main__":
    unittest.main()
