"""Components off the network loop, driven from outside with real clients.

The service runs from a temporary copy of its run folder holding the test
fixtures: vlfixture.so (sleeps, crashes, exits, floods or paces its
progress), vlunresolved.so (needs a symbol nobody defines) and shell process
components that run until a "go" file exists, tracing their start and end.
"""

import asyncio
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

import vltest
from service_test import curl, ftok, make_run_dir, shm_keys

FIXTURES = os.path.join(vltest.BINARY_DIR, "tests", "service")
PROCESS_FIXTURE = os.path.join(vltest.SOURCE_DIR, "tests", "service", "fixture_process.sh")
PROCESS_NAMES = ("slowa", "slowb")


def lib(params, component="vlfixture"):
    return json.dumps({"action": "so", "component": component, "params": params})


def exe(component):
    return json.dumps({"action": "exe", "component": component, "params": ""})


children_of = vltest.children_of


alive = vltest.alive


class DispatchCase(unittest.TestCase):
    PREFIX = ()  # a program the service is started through (prlimit)

    def setUp(self):
        self.run_dir = make_run_dir()
        self.tmp = tempfile.mkdtemp(prefix="dispatch-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.run_dir, ignore_errors=True)
        for name in ("vlfixture.so", "vlunresolved.so"):
            shutil.copy2(os.path.join(FIXTURES, name), self.run_dir)
        for name in PROCESS_NAMES:
            shutil.copy2(PROCESS_FIXTURE, os.path.join(self.run_dir, "components", name))
        self.go = os.path.join(self.tmp, "go")
        self.trace = os.path.join(self.tmp, "trace")
        env = dict(os.environ, VL_FIXTURE_GO=self.go, VL_FIXTURE_TRACE=self.trace)
        # Under AddressSanitizer freed blocks are held back for a while; the
        # memory bound is about what the service keeps, not what it freed.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""),
                                                    "quarantine_size_mb=0"]))
        # The tests follow calls through the DEBUG records of their input and output.
        self.svc = vltest.Service(run_dir=self.run_dir, env=env,
                                  extra_args=("--log-level", "debug"))
        self.svc.argv = [*self.PREFIX, *self.svc.argv]
        self.svc.start()
        self.addCleanup(self.svc.stop, signal.SIGKILL)

    def segment_keys(self):
        keys = set()
        for name in PROCESS_NAMES:
            path = os.path.join(self.run_dir, "components", name)
            keys |= {ftok(path, 0), ftok(path, 1)}
        return keys

    def trace_lines(self):
        try:
            with open(self.trace) as f:
                return [line.split() for line in f]
        except FileNotFoundError:
            return []

    def started(self, name, count=1):
        return sum(1 for t in self.trace_lines() if t[0] == "start" and t[1] == name) >= count

    def release(self):
        open(self.go, "w").close()

    def log_text(self):
        return vltest.log_text(self.run_dir)

    async def wait(self, cond, what):
        await asyncio.get_running_loop().run_in_executor(
            None, lambda: vltest.wait_for(cond, 30, what=what))

    def raw_ws(self, request, rcvbuf=None):
        """A WebSocket client on a plain socket that sends one request and
        reads nothing; returns the socket."""
        sock = socket.socket()
        if rcvbuf:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.connect(("127.0.0.1", self.svc.port))
        sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     b"Sec-WebSocket-Version: 13\r\n\r\n")
        payload = request.encode()
        mask = b"\x01\x02\x03\x04"
        sock.sendall(bytes([0x81, 0x80 | 126]) + len(payload).to_bytes(2, "big") + mask +
                     bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))
        return sock

    def connect(self):
        return websockets.connect(self.svc.ws_url, max_size=None)

    async def call(self, ws, request):
        """Sends one request; returns (progress frames with arrival times, result)."""
        await ws.send(request)
        progress = []
        while True:
            frame = json.loads(await asyncio.wait_for(ws.recv(), 60))
            if frame["rsp_type"] == "return":
                return progress, frame
            progress.append((time.monotonic(), frame))


class NothingWaitsForAComponent(DispatchCase):
    def test_hello_and_static_file_answer_while_each_slow_kind_runs(self):
        async def run():
            async with self.connect() as a, self.connect() as b:
                await a.send(exe("slowa"))
                await b.send(lib("sleep=60000"))
                await self.wait(lambda: self.started("slowa"), "the process component")
                # Both slow calls are running: the rest of the service answers.
                for path, want in (("/api/hello", b"Thank You"), ("/demo.js", b"demo")):
                    head, body = await asyncio.get_running_loop().run_in_executor(
                        None, curl, self.svc.url + path)
                    self.assertIn("200 OK", head)
                    self.assertIn(want, body)
                self.release()
                r = json.loads(await asyncio.wait_for(a.recv(), 30))
                self.assertEqual((r["code"], r["msg"]), (0, "success"))
                # The sleeping library is still busy; its caller still waits.
                with self.assertRaises(asyncio.TimeoutError):
                    await asyncio.wait_for(b.recv(), 0.2)
        asyncio.run(run())

    def test_a_crash_answers_only_its_caller_and_the_next_call_gets_a_fresh_host(self):
        async def run():
            async with self.connect() as a, self.connect() as b:
                _, first = await self.call(a, lib("count"))
                self.assertEqual(first["return_data"], {"calls": 1})
                crash = asyncio.ensure_future(self.call(a, lib("segv")))
                # Another client on another connection keeps being served.
                for _ in range(3):
                    _, r = await self.call(b, json.dumps(
                        {"action": "so", "component": "vlecho", "params": "x"}))
                    self.assertEqual(r["code"], 0)
                _, crashed = await crash
                self.assertEqual(crashed, {"code": 1, "msg": "进程被信号终止:11 (SIGSEGV)",
                                           "rsp_type": "return"})
                _, after = await self.call(a, lib("count"))
                self.assertEqual(after["return_data"], {"calls": 1})
                _, exited = await self.call(a, lib("exit=3"))
                self.assertEqual(exited["msg"], "进程异常退出:3")
                _, unresolved = await self.call(a, lib("", component="vlunresolved"))
                self.assertEqual(unresolved["msg"], "动态库加载失败:vlunresolved")
                _, again = await self.call(b, lib("count"))
                self.assertEqual((again["code"], again["return_data"]), (0, {"calls": 1}))
        asyncio.run(run())
        log = vltest.wait_for(lambda: "vl_symbol_nobody_defines" in self.log_text()
                              and self.log_text(), what="the loader's message in the log")
        self.assertIn("vlfixture: host ended during a call (进程被信号终止:11 (SIGSEGV))", log)
        self.assertIn('"params":\t"segv"', log)

    def test_calls_queued_behind_a_crash_run_in_the_fresh_host(self):
        async def run():
            async with self.connect() as a, self.connect() as b, self.connect() as c:
                # The first call runs (its first progress is here) for 0.9 s
                # more while the crashing call and one more queue behind it.
                await a.send(lib("tick=4"))
                self.assertEqual(json.loads(await asyncio.wait_for(a.recv(), 60))["process_msg"],
                                 "tick 0")
                crash = asyncio.ensure_future(self.call(b, lib("segv")))
                behind = asyncio.ensure_future(self.call(c, lib("count")))
                while (r := json.loads(await asyncio.wait_for(a.recv(), 60)))["rsp_type"] != "return":
                    pass
                self.assertEqual(r["return_data"], {"calls": 1})
                _, r = await crash
                self.assertEqual(r["msg"], "进程被信号终止:11 (SIGSEGV)")
                # Not blamed for the crash, not lost: run afresh (calls 1), or
                # before the crash should its request have overtaken the other.
                _, r = await behind
                self.assertEqual(r["code"], 0)
                self.assertIn(r["return_data"], ({"calls": 1}, {"calls": 2}))
        asyncio.run(run())

    def test_progress_frames_arrive_as_they_are_reported(self):
        async def run():
            async with self.connect() as ws:
                progress, result = await self.call(ws, lib("tick=4"))
                done = time.monotonic()
                self.assertEqual([p["process_msg"] for _, p in progress],
                                 ["tick 0", "tick 1", "tick 2", "tick 3"])
                self.assertEqual(result["code"], 0)
                # Reported 300 ms apart: the first reached us long before the end.
                self.assertGreater(done - progress[0][0], 0.6)
                self.assertGreater(progress[3][0] - progress[1][0], 0.3)
        asyncio.run(run())

    def test_each_call_finds_a_zeroed_output_area_whatever_the_last_one_left(self):
        async def run():
            async with self.connect() as ws:
                for pad in (0, 5000, 100000, 3000000):
                    _, r = await self.call(ws, lib(f"scribble={pad}"))
                    self.assertEqual(len(r["return_data"]["pad"]), pad)
                    _, r = await self.call(ws, lib("check"))
                    self.assertEqual(r["return_data"]["dirty_at"], -1, f"after pad {pad}")
        asyncio.run(run())

    def test_a_client_that_leaves_loses_only_its_own_result(self):
        self.raw_ws(lib("sleep=300")).close()
        vltest.wait_for(lambda: "result dropped" in self.log_text(), what="the drop logged")

        async def run():
            async with self.connect() as ws:
                _, r = await self.call(ws, lib("count"))
                self.assertEqual(r["return_data"], {"calls": 2})
        asyncio.run(run())

    def test_pipelined_http_answers_keep_request_order_after_a_half_close(self):
        body = lib("sleep=300").encode()
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=30) as s:
            s.sendall(b"POST /components HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n%s"
                      b"GET /api/hello HTTP/1.1\r\nHost: localhost\r\n\r\n" % (len(body), body))
            s.shutdown(socket.SHUT_WR)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        first, second = data.split(b"HTTP/1.1 200 OK")[1:]
        self.assertIn(b'"calls":', first)
        self.assertIn(b"Thank You", second)

    def test_progress_for_a_client_that_does_not_read_is_bounded(self):
        sock = self.raw_ws(lib("flood=60000"), rcvbuf=4096)
        self.addCleanup(sock.close)
        # 60 MB of progress while the client reads nothing; the service's
        # own memory stays far below it.
        vltest.wait_for(lambda: "flood=60000" in self.log_text() and
                        "出参" in self.log_text().split("flood=60000")[-1],
                        timeout=120, what="the flood to end")
        with open(f"/proc/{self.svc.proc.pid}/status") as f:
            hwm = next(int(l.split()[1]) for l in f if l.startswith("VmHWM"))
        self.assertLess(hwm, 48 * 1024, "kB at the high-water mark")


def frame(opcode, payload, fin=True):
    """One masked client frame (RFC 6455 section 5.2), payload under 126 bytes."""
    mask = b"\x0a\x0b\x0c\x0d"
    return (bytes([(0x80 if fin else 0) | opcode, 0x80 | len(payload)]) + mask +
            bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))


def read_frame(sock):
    """(opcode, payload) of the next unmasked server frame."""
    def take(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise EOFError("the service closed the connection")
            data += chunk
        return data
    b0, b1 = take(2)
    n = b1 & 0x7f
    if n >= 126:
        n = int.from_bytes(take(2 if n == 126 else 8), "big")
    return b0 & 0x0f, take(n)


class ControlFramesWhileAnAnswerIsOwed(DispatchCase):
    def test_keepalive_pings_keep_a_connection_whose_call_outlasts_their_timeout(self):
        async def run():
            # The client gives up when a Pong takes longer than 1.5 s (room
            # for a loaded machine); the call runs three times as long.
            async with websockets.connect(self.svc.ws_url, ping_interval=0.2,
                                          ping_timeout=1.5) as ws:
                _, r = await self.call(ws, lib("sleep=4500"))
                self.assertEqual((r["code"], r["return_data"]), (0, {"calls": 1}))
                await asyncio.wait_for(await ws.ping(b"after"), 30)
        asyncio.run(run())

    def test_ping_between_waiting_messages_and_fragments_is_answered_first(self):
        # A runs; B (in two fragments with a Ping between them, RFC 6455
        # section 5.4) and C wait behind it. The Pong comes at once, then the
        # answers in request order, B put together whole.
        b_text = lib("count").encode()
        with self.raw_ws(lib("sleep=2000")) as sock:
            sock.settimeout(60)
            sock.sendall(frame(0x1, b_text[:10], fin=False) + frame(0x9, b"keep") +
                         frame(0x0, b_text[10:]) + frame(0x1, lib("count").encode()))
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                head += sock.recv(1)
            self.assertIn(b" 101 ", head)
            self.assertEqual(read_frame(sock), (0xA, b"keep"))
            results = []
            while len(results) < 3:
                op, payload = read_frame(sock)
                self.assertEqual(op, 0x1)
                frame_json = json.loads(payload)
                if frame_json["rsp_type"] == "return":
                    results.append(frame_json["return_data"])
            self.assertEqual(results, [{"calls": 1}, {"calls": 2}, {"calls": 3}])

    def test_close_during_an_owed_answer_closes_at_once_and_drops_the_answer(self):
        async def run():
            async with self.connect() as ws:
                await ws.send(lib("sleep=1500"))
                await ws.close()
                # The service echoed the Close itself rather than the result.
                self.assertEqual(ws.close_rcvd.code, 1000)
            async with self.connect() as ws:
                _, r = await self.call(ws, lib("count"))
                self.assertEqual(r["return_data"], {"calls": 2})
        asyncio.run(run())
        log = vltest.wait_for(lambda: "result dropped" in self.log_text() and self.log_text(),
                              what="the dropped result logged")
        self.assertIn('"calls":\t1', log.split("result dropped")[1].split("\n}")[0])


def soft_descriptor_limit(pid):
    with open(f"/proc/{pid}/limits") as f:
        return int(next(l for l in f if l.startswith("Max open files")).split()[3])


HARD_LIMIT = resource.getrlimit(resource.RLIMIT_NOFILE)[1]


@unittest.skipIf(HARD_LIMIT <= 256, "the hard descriptor limit leaves no room to raise")
class StartedPrograms(DispatchCase):
    # The service raises its soft descriptor limit to the hard one for its
    # connections; what it starts gets the one it was started with, which
    # programs written for select(2) rely on.
    SOFT = 200
    PREFIX = ("prlimit", f"--nofile={SOFT}:{HARD_LIMIT}")

    def test_components_run_under_the_limit_the_service_was_started_with(self):
        async def run():
            async with self.connect() as a, self.connect() as b:
                await a.send(exe("slowa"))
                _, r = await self.call(b, lib("count"))
                self.assertEqual(r["code"], 0)
                await self.wait(lambda: self.started("slowa"), "the process component")
                program = int(self.trace_lines()[0][2])
                host, = set(children_of(self.svc.proc.pid)) - {program}
                self.assertEqual(soft_descriptor_limit(self.svc.proc.pid), HARD_LIMIT)
                for pid in (program, host):
                    # Set just after the start: an instant later at most.
                    vltest.wait_for(lambda: soft_descriptor_limit(pid) == self.SOFT,
                                    what=f"the limit of {pid}")
                self.release()
                r = json.loads(await asyncio.wait_for(a.recv(), 30))
                self.assertEqual(r["code"], 0)
        asyncio.run(run())


class ProcessScheduling(DispatchCase):
    def test_different_programs_overlap_same_program_runs_one_at_a_time(self):
        async def run():
            conns = [await self.connect().__aenter__() for _ in range(4)]
            try:
                for ws, name in zip(conns, ("slowa", "slowb", "slowa", "slowb")):
                    await ws.send(exe(name))
                # Both programs run at once ...
                await self.wait(lambda: self.started("slowa") and self.started("slowb"),
                                "both programs to start")
                self.release()
                for ws in conns:
                    r = json.loads(await asyncio.wait_for(ws.recv(), 30))
                    self.assertEqual(r["code"], 0)
            finally:
                for ws in conns:
                    await ws.close()
        asyncio.run(run())
        # ... but never twice the same: each start of a program follows its end.
        running = {}
        for event, name, _pid in self.trace_lines():
            if event == "start":
                self.assertFalse(running.get(name), f"{name} started twice at once")
            running[name] = event == "start"
        self.assertEqual(sum(1 for t in self.trace_lines() if t[0] == "start"), 4)

    def test_calls_past_the_queue_bound_are_answered_busy(self):
        total, waiting_bound = 70, 64

        async def run():
            conns = [await self.connect().__aenter__() for _ in range(total)]
            try:
                for ws in conns:
                    await ws.send(exe("slowa"))
                await self.wait(lambda: self.started("slowa"), "the first run")
                busy = []
                for ws in conns:
                    try:
                        busy.append((ws, json.loads(await asyncio.wait_for(ws.recv(), 0.5))))
                    except asyncio.TimeoutError:
                        pass
                self.assertEqual(len(busy), total - 1 - waiting_bound)
                for ws, r in busy:
                    self.assertEqual(r["code"], 1)
                    self.assertIn("服务繁忙", r["msg"])
                # The refusal is the whole answer: the next frame a refused
                # client reads answers its next request (one answered at once
                # here), with no other frame before it.
                other = json.dumps({"action": "other", "component": "slowa"})
                for ws, _ in busy:
                    await ws.send(other)
                    text = await asyncio.wait_for(ws.recv(), 30)
                    self.assertNotEqual(text, "", "an empty frame followed the refusal")
                    self.assertEqual(json.loads(text),
                                     {"code": 1, "msg": "", "rsp_type": "return"})
                self.release()
            finally:
                for ws in conns:
                    await ws.close()
        asyncio.run(run())

    def test_sigterm_during_each_kind_leaves_no_process_and_no_segment(self):
        async def run():
            async with self.connect() as a, self.connect() as b, self.connect() as c:
                await a.send(exe("slowa"))
                await b.send(lib("sleep=60000"))
                _, r = await self.call(c, json.dumps(
                    {"action": "so", "component": "vlecho", "params": "x"}))  # an idle host
                self.assertEqual(r["code"], 0)
                await self.wait(lambda: self.started("slowa"), "the process component")
                kids = children_of(self.svc.proc.pid)
                self.assertEqual(len(kids), 3)  # two hosts, one program
                self.assertTrue(self.segment_keys() & shm_keys())
                self.svc.proc.send_signal(signal.SIGTERM)
                await asyncio.get_running_loop().run_in_executor(
                    None, lambda: self.svc.proc.wait(30))
                return kids
        kids = asyncio.run(run())
        self.assertEqual(self.svc.proc.returncode, 0)
        self.assertFalse([k for k in kids if alive(k)], "processes left behind")
        self.assertFalse(self.segment_keys() & shm_keys(), "segments left behind")


if __name__ == "__main__":
    unittest.main(verbosity=2)
