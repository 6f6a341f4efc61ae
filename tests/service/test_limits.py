"""Connection limits of the service, with real sockets and short limits.

Time limits: a request head that does not arrive in time and a body that
stops arriving get 408 and the close; an idle keep-alive connection, and one
whose peer stops taking its answer, are closed without an answer; a
WebSocket connection and a connection waiting for a component's answer are
never idle. Descriptor limits: at its connection cap or
out of descriptors the service stops accepting without spinning and takes the
next client as soon as a connection closes. Memory: a connection whose
receive buffer would pass the global budget gets 503 while the others go on.
"""

import asyncio
import json
import os
import shutil
import signal
import socket
import subprocess
import time
import unittest

import websockets

import vltest
from service_test import make_run_dir

FIXTURES = os.path.join(vltest.BINARY_DIR, "tests", "service")
HELLO = b"GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def lib(params):
    return json.dumps({"action": "so", "component": "vlfixture", "params": params})


def read_response(sock, timeout=30):
    """One HTTP response with a Content-Length: (head, body); (b"", b"") when
    the connection closed first."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return b"", b""
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return head, body


def cpu_seconds(pid):
    """User plus system CPU time of a process (/proc/PID/stat fields 14, 15)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class LimitsCase(unittest.TestCase):
    CONFIG = ""

    def start_service(self, argv_prefix=(), config=None):
        self.run_dir = make_run_dir()
        self.addCleanup(shutil.rmtree, self.run_dir, ignore_errors=True)
        shutil.copy2(os.path.join(FIXTURES, "vlfixture.so"), self.run_dir)
        self.svc = vltest.Service(run_dir=self.run_dir,
                                  config_text=self.CONFIG if config is None else config)
        self.svc.argv = [*argv_prefix, *self.svc.argv]
        self.svc.start()
        self.addCleanup(self.svc.stop, signal.SIGKILL)
        self.pid = self.svc.proc.pid

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.svc.port), timeout=30)
        self.addCleanup(sock.close)
        return sock

    def assert_hello_works(self):
        s = self.connect()
        s.sendall(HELLO)
        head, body = read_response(s)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        s.close()


class TimeLimits(LimitsCase):
    CONFIG = ("[limits]\nheader_timeout_seconds = 2\nbody_timeout_seconds = 2\n"
              "idle_timeout_seconds = 3\n")

    def setUp(self):
        self.start_service()

    def test_a_head_not_complete_in_time_gets_408_and_the_close(self):
        # A new connection that sends nothing, and one that sends a byte every
        # half second (a head that would take some 20 s): both are on the
        # head's clock from their start.
        head = b"GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 20 + b"\r\n\r\n"
        for name, paced in (("silent", b""), ("one byte at a time", head)):
            with self.subTest(name):
                s = self.connect()
                s.setblocking(False)
                answer, sent = b"", 0
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    if sent < len(paced):
                        s.send(paced[sent:sent + 1])
                        sent += 1
                    time.sleep(0.5)  # the client's pace
                    try:
                        chunk = s.recv(65536)
                    except BlockingIOError:
                        continue
                    answer += chunk
                    if not chunk:
                        break
                self.assertLess(sent, len(paced) or 1, "the whole head went out")
                self.assertTrue(answer.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), answer)
                self.assertIn(b"Connection: close\r\n", answer)
                self.assertIn(b"Content-Type: text/plain", answer)
                self.assertTrue(answer.endswith(b"\r\n\r\nrequest not received in time\n"), answer)
        self.assert_hello_works()

    def test_an_idle_keep_alive_connection_is_closed_without_an_answer(self):
        s = self.connect()
        for _ in range(2):  # kept alive between requests sent in time
            s.sendall(HELLO)
            head, _ = read_response(s)
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertEqual(vltest.read_to_end(s), b"")

    def test_a_body_that_stops_gets_408_one_that_keeps_coming_is_served(self):
        body = lib("sleep=10").encode()
        head = b"POST /components HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(body)
        stalled = self.connect()
        stalled.sendall(head + body[:10])
        answer = vltest.read_to_end(stalled)
        self.assertTrue(answer.startswith(b"HTTP/1.1 408"), answer)
        self.assertIn(b"Connection: close\r\n", answer)

        # Five slices a second apart: longer in all than the head and body
        # limits, but never a gap as long as the body limit.
        slow = self.connect()
        slow.sendall(head)
        step = len(body) // 5 + 1
        for i in range(0, len(body), step):
            time.sleep(1)  # the client's pace
            slow.sendall(body[i:i + step])
        head, answer = read_response(slow)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertIn(b'"calls"', answer)

    def test_a_connection_waiting_for_a_component_is_not_idle(self):
        # The component answers after 6 s: past the head, body and idle limits.
        body = lib("sleep=6000").encode()
        s = self.connect()
        s.sendall(b"POST /components HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s"
                  % (len(body), body))
        head, answer = read_response(s)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertIn(b'"calls"', answer)
        # Then it is an idle keep-alive connection like any other.
        self.assertEqual(vltest.read_to_end(s), b"")

    def service_end_state(self, client):
        """TCP state (/proc/net/tcp, "01" established) of the service's end of
        `client`'s connection; None once it is gone."""
        mine = client.getsockname()[1]
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if (int(fields[1].split(":")[1], 16) == self.svc.port
                        and int(fields[2].split(":")[1], 16) == mine):
                    return fields[3]
        return None

    def test_a_peer_that_stops_reading_an_answer_is_closed_one_that_reads_slowly_is_not(self):
        size = 32 << 20
        with open(os.path.join(self.run_dir, "web", "big.bin"), "wb") as f:
            f.truncate(size)
        request = b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

        stalled = socket.socket()
        self.addCleanup(stalled.close)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", self.svc.port))
        stalled.sendall(request)
        vltest.wait_for(lambda: self.service_end_state(stalled) not in ("01",), timeout=30,
                        what="the service to give up the connection that stopped reading")
        self.assertLess(len(vltest.read_to_end(stalled)), size, "the answer was cut short")

        # Pauses shorter than the idle limit, longer in all than it.
        slow = self.connect()
        slow.sendall(request)
        head, body = b"", b""
        while b"\r\n\r\n" not in head:
            head += slow.recv(65536)
        head, body = head.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        received, paused_at = len(body), 0
        while received < size:
            chunk = slow.recv(1 << 20)
            self.assertTrue(chunk, f"closed after {received} of {size} bytes")
            received += len(chunk)
            if received - paused_at >= 8 << 20:
                paused_at = received
                time.sleep(1)  # the client's pace
        self.assertEqual(received, size)
        self.assertEqual(self.service_end_state(slow), "01")  # kept alive

    def test_a_websocket_connection_outlives_the_limits(self):
        async def run():
            async with websockets.connect(self.svc.ws_url) as ws:
                await asyncio.sleep(6)  # idle past every limit (pings are answered)
                await ws.send(lib("count"))
                reply = json.loads(await asyncio.wait_for(ws.recv(), 30))
                self.assertEqual(reply["rsp_type"], "return")
        asyncio.run(run())


class DescriptorLimits(LimitsCase):
    CLIENTS = 60  # more than a service limited to 64 descriptors can hold

    def fill(self):
        """Opens CLIENTS connections that each send a request; returns them
        once the service has answered some and stopped taking more."""
        clients = []
        for _ in range(self.CLIENTS):
            s = self.connect()  # queued in the backlog when not accepted
            s.sendall(HELLO)
            s.setblocking(False)
            clients.append(s)
        self.answered = set()

        def poll_answers():
            for i, s in enumerate(clients):
                if i in self.answered:
                    continue
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                self.assertTrue(data.startswith(b"HTTP/1.1 200"), data)
                self.answered.add(i)
            return len(self.answered)

        self.poll_answers = poll_answers
        vltest.wait_for(poll_answers, 20, what="first answers")
        return clients

    def check_idle_while_full_then_a_freed_slot_is_used(self, clients):
        # Two seconds of the service's CPU time while full (a loop that spun
        # on its listener would take a whole core).
        before, t0 = cpu_seconds(self.pid), time.monotonic()
        time.sleep(2)  # the measuring window
        used = (cpu_seconds(self.pid) - before) / (time.monotonic() - t0)
        self.poll_answers()
        full = len(self.answered)
        self.assertLess(full, self.CLIENTS, "every client was served: not at a limit")
        self.assertLess(used, 0.10, f"service used {used:.0%} of a CPU while full")

        # One served client leaves: a waiting one is served.
        clients[min(self.answered)].close()
        t0 = time.monotonic()
        vltest.wait_for(lambda: self.poll_answers() > full, 10, what="a waiting client served")
        print(f"full at {full} clients: {used:.1%} CPU; next client served "
              f"{time.monotonic() - t0:.2f} s after one left")

    def test_at_the_connection_cap_derived_from_the_descriptor_limit(self):
        self.start_service(argv_prefix=("prlimit", "--nofile=64:64"), config="")
        self.check_idle_while_full_then_a_freed_slot_is_used(self.fill())

    def test_out_of_descriptors_below_the_cap(self):
        # The cap comes from the limit at start; lowered afterwards, accept
        # itself fails (EMFILE) before the cap is reached.
        self.start_service(config="")
        # Served once first: the sanitizers of the test build need a
        # descriptor (a pipe) to check a type the first time they meet it.
        self.assert_hello_works()
        subprocess.run(["prlimit", f"--pid={self.pid}", "--nofile=40:40"], check=True)
        self.check_idle_while_full_then_a_freed_slot_is_used(self.fill())


class BufferBudget(LimitsCase):
    CONFIG = "[limits]\nmax_buffered_bytes = 65536\n"

    def setUp(self):
        self.start_service()

    def test_the_connection_that_would_pass_the_budget_gets_503_others_go_on(self):
        # A body held part-way: some 36 kB buffered (54 kB of buffer).
        held = self.connect()
        held.sendall(b"POST /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 38000\r\n\r\n" +
                     b"a" * 36000)
        self.assert_hello_works()  # a round trip: the held bytes have been read

        over = self.connect()
        over.sendall(b"POST /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 30000\r\n\r\n" +
                     b"b" * 30000)
        answer = vltest.read_to_end(over)
        self.assertTrue(answer.startswith(b"HTTP/1.1 503 Service Unavailable\r\n"), answer)
        self.assertIn(b"Connection: close\r\n", answer)

        self.assert_hello_works()
        held.sendall(b"a" * 2000)  # fits the buffer it has
        head, _ = read_response(held)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)


if __name__ == "__main__":
    unittest.main()
