"""The component service program, driven from outside with real clients.

Each test class starts the real binary from a temporary copy of the run
folder (so it can hold its own web/ page and write its own Log/) on an
ephemeral port of 127.0.0.1, and talks to it with curl, raw sockets and
python3-websockets.
"""

import asyncio
import glob
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

import websockets

import vltest

INDEX_HTML = b"<!doctype html><title>index for tests</title>\n"
DEMO_JS = b"console.log('demo');\n"


def make_run_dir():
    """A copy of the run folder with a web/ of our own."""
    tmp = tempfile.mkdtemp(prefix="svc-run-")
    src = vltest.RUN_DIR
    shutil.copy2(os.path.join(src, "componentservice"), tmp)
    shutil.copy2(os.path.join(src, "vlecho.so"), tmp)
    os.makedirs(os.path.join(tmp, "components"))
    shutil.copy2(os.path.join(src, "components", "vlproc"), os.path.join(tmp, "components"))
    os.makedirs(os.path.join(tmp, "web"))
    with open(os.path.join(tmp, "web", "index.html"), "wb") as f:
        f.write(INDEX_HTML)
    with open(os.path.join(tmp, "web", "demo.js"), "wb") as f:
        f.write(DEMO_JS)
    return tmp


def ftok(path, proj):
    """glibc's ftok: low 16 bits of the inode, low 8 of the device, 8 of proj."""
    st = os.stat(path)
    return ((proj & 0xFF) << 24) | ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF)


def shm_keys():
    out = subprocess.run(["ipcs", "-m"], capture_output=True, text=True, check=True).stdout
    return {int(line.split()[0], 16) for line in out.splitlines()
            if line.startswith("0x")}


def curl(*args):
    """Runs curl; returns (headers text, body bytes)."""
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "-D", "-", *args],
                       capture_output=True, check=True)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    return head.decode(), body


def params_error_text():
    return ('{\n\t"code":\t1,\n\t"msg":\t"params error",\n\t"rsp_type":\t"return"\n}').encode()


class ServiceCase(unittest.TestCase):
    """Starts one service for the class."""

    @classmethod
    def setUpClass(cls):
        cls.run_dir = make_run_dir()
        cls.svc = vltest.Service(run_dir=cls.run_dir)
        cls.svc.start()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        shutil.rmtree(cls.run_dir, ignore_errors=True)

    def ws_exchange(self, request, frames=1, path="/"):
        """Sends one request as a text message; returns the decoded frames."""
        async def run():
            async with websockets.connect(self.svc.ws_url + path, max_size=None) as ws:
                await ws.send(request if isinstance(request, str) else json.dumps(request))
                got = []
                for _ in range(frames):
                    got.append(await asyncio.wait_for(ws.recv(), 30))
                return got
        return [json.loads(t) for t in asyncio.run(run())]


class HttpTest(ServiceCase):
    def test_params_error_exact_bytes_and_keepalive_stays_in_step(self):
        expected_head = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                         b"Cache-Control: no-cache\r\nContent-Length: 61\r\n\r\n")
        body = params_error_text()
        self.assertEqual(len(body), 61)
        with socket.create_connection(("127.0.0.1", self.svc.port), timeout=20) as s:
            f = s.makefile("rb")
            for req_body in (b"not json", b'{"action":"so"}'):
                s.sendall(b"POST /components HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n%s"
                          % (len(req_body), req_body))
                got = f.read(len(expected_head) + len(body))
                self.assertEqual(got, expected_head + body)
            # The next response on the same connection starts exactly where the
            # last one ended.
            s.sendall(b"GET /api/hello HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertEqual(f.read(17), b"HTTP/1.1 200 OK\r\n")

    def test_library_component_over_http_gets_no_progress(self):
        head, body = curl("-d", '{"action":"so","component":"vlecho","params":"x"}',
                          self.svc.url + "/components")
        self.assertIn("200 OK", head)
        r = json.loads(body)
        self.assertEqual((r["code"], r["msg"], r["rsp_type"]), (0, "success", "return"))
        self.assertEqual(r["return_data"]["request"]["component"], "vlecho")

    def test_api_hello_any_method(self):
        for extra in ([], ["-X", "POST", "-d", "x=1"], ["-X", "DELETE"]):
            head, body = curl(*extra, self.svc.url + "/api/hello")
            self.assertIn("200 OK", head)
            self.assertIn("Content-Type: text/plain", head)
            self.assertEqual(body, b"Thank You For Use Velmora Component Services")

    def test_api_sum_reads_the_body(self):
        cases = [
            ("n1=1.5&n2=2", "/api/sum", b'{"result":3.500000}'),
            ("n1=1&n2=2", "/api/sum", b'{"result":3.000000}'),
            ("", "/api/sum", b'{"result":0.000000}'),
            ("", "/api/sum?n1=4&n2=5", b'{"result":0.000000}'),
            ("n1=-0.5&n2=abc", "/api/sum", b'{"result":-0.500000}'),
            ("n1=1e300&n2=1e300", "/api/sum", b'{"result":2' + b"0" * 300 + b'.000000}'),
            ("n1=1e308&n2=1e308", "/api/sum", b'{"result":null}'),
        ]
        for data, path, want in cases:
            with self.subTest(data=data, path=path):
                head, body = curl("-d", data, self.svc.url + path)
                if want.startswith(b'{"result":2'):
                    # %f of 2e300 prints the double's exact decimal digits.
                    self.assertEqual(float(json.loads(body)["result"]), 2e300)
                else:
                    self.assertEqual(body, want)

    def test_public_files_name_the_asking_origin_never_star(self):
        for path, want in (("/", INDEX_HTML), ("/demo.js", DEMO_JS)):
            with self.subTest(path=path):
                head, body = curl(self.svc.url + path)
                self.assertIn("200 OK", head)
                self.assertNotIn("Access-Control-Allow-Origin", head)
                self.assertEqual(body, want)
                head, body = curl("-H", "Origin: http://elsewhere.example", self.svc.url + path)
                self.assertIn("Access-Control-Allow-Origin: http://elsewhere.example\r\n", head)
                self.assertIn("Vary: Origin", head)
                self.assertEqual(body, want)

    def test_paths_without_files_are_not_found(self):
        for path in ("/components/", "/missing.html", "/componentsx"):
            with self.subTest(path=path):
                head, _ = curl("-d", '{"action":"so","component":"vlecho"}',
                               self.svc.url + path)
                self.assertIn("404", head.splitlines()[0])


class WebSocketTest(ServiceCase):
    def test_three_progress_frames_then_the_result(self):
        frames = self.ws_exchange({"action": "so", "component": "vlecho", "params": "x",
                                   "label": "✓ \U0001F600"}, frames=4)
        for i, f in enumerate(frames[:3], 1):
            self.assertEqual(f, {"code": 0, "msg": "", "rsp_type": "process",
                                 "process_msg": f"step {i}/3 ✓ \U0001F600"})
        self.assertEqual(frames[3]["rsp_type"], "return")
        self.assertEqual(frames[3]["code"], 0)
        self.assertEqual(frames[3]["return_data"]["request"]["label"], "✓ \U0001F600")

    def test_legacy_gb2312_progress_and_output_arrive_as_utf8(self):
        frames = self.ws_exchange({"action": "dll", "component": "vlecho", "params": "gb2312"},
                                  frames=4)
        self.assertEqual(frames[0]["process_msg"], "step 1/3 进度")
        self.assertEqual(frames[3]["return_data"], {"text": "中文"})

    def test_output_that_is_no_json_still_gets_one_result_frame(self):
        frames = self.ws_exchange({"action": "so", "component": "vlecho", "params": "empty"},
                                  frames=4)
        self.assertEqual(frames[3], {"code": 0, "msg": "success", "rsp_type": "return"})

    def test_member_names_in_any_case_but_action_text_exact(self):
        frames = self.ws_exchange('{"ACTION":"so","Component":"vlecho","PARAMS":"words"}',
                                  frames=4)
        self.assertEqual(frames[3], {"code": 0, "msg": "success", "rsp_type": "return"})
        frames = self.ws_exchange({"action": "DLL", "component": "vlecho"})
        self.assertEqual(frames[0], {"code": 1, "msg": "", "rsp_type": "return"})

    def test_library_globals_live_between_calls(self):
        req = {"action": "so", "component": "vlecho", "params": "x"}
        first = self.ws_exchange(req, frames=4)[3]["return_data"]["calls"]
        second = self.ws_exchange(req, frames=4)[3]["return_data"]["calls"]
        self.assertEqual(second, first + 1)

    def test_names_leaving_the_component_folders_are_refused(self):
        for action, name in (("so", "../vlecho"), ("so", "/lib/x86_64-linux-gnu/libc"),
                             ("exe", "../components/vlproc"), ("exe", "a/../../vlproc"),
                             ("exe", "")):
            with self.subTest(name=name):
                f = self.ws_exchange({"action": action, "component": name, "params": ""})[0]
                self.assertEqual(f, {"code": 1, "msg": "params error", "rsp_type": "return"})

    def test_process_component_exchange(self):
        proc = os.path.join(self.run_dir, "components", "vlproc")
        keys = {ftok(proc, 0), ftok(proc, 1)}
        params = "hello \u4e2d"  # 9 bytes in UTF-8
        r = self.ws_exchange({"action": "exe", "component": "vlproc", "params": params})[0]
        self.assertEqual((r["code"], r["msg"]), (0, "success"))
        d = r["return_data"]
        self.assertEqual((d["argv0"], d["argv1"], d["argc"]), ("vlproc", proc, 2))
        self.assertEqual(d["params"], params)
        self.assertEqual(d["param_size"], len(params.encode()) + 1)
        self.assertTrue(d["param_nul"])
        self.assertFalse(keys & shm_keys(), "segments left behind")

        r = self.ws_exchange({"action": "exe", "component": "vlproc", "params": "exit=3"})[0]
        self.assertEqual(r["code"], 1)
        self.assertEqual(json.loads(r["msg"])["params"], "exit=3")
        self.assertNotIn("return_data", r)

        r = self.ws_exchange({"action": "exe", "component": "vlproc",
                              "params": "silent signal=9"})[0]
        self.assertEqual(r["code"], 1)
        self.assertIn("SIGKILL", r["msg"])

        r = self.ws_exchange({"action": "exe", "component": "vlproc", "params": "gb2312"})[0]
        self.assertEqual(r["return_data"], {"text": "中文"})
        self.assertFalse(keys & shm_keys(), "segments left behind")


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.run_dir = make_run_dir()

    def tearDown(self):
        shutil.rmtree(self.run_dir, ignore_errors=True)

    def test_taken_port_ends_with_status_1_and_a_reason(self):
        with vltest.Service(run_dir=self.run_dir) as first:
            addr = f"127.0.0.1:{first.port}"
            r = subprocess.run([os.path.join(self.run_dir, "componentservice"), "--listen", addr],
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 1)
            self.assertIn(f"cannot listen on {addr}: Address already in use", r.stderr)

    def test_sigterm_exits_0_with_every_log_record_written(self):
        svc = vltest.Service(run_dir=self.run_dir, extra_args=("--log-level", "debug"))
        svc.start()
        marker = uuid.uuid4().hex
        curl("-d", json.dumps({"action": "so", "component": "vlecho", "params": marker}),
             svc.url + "/components")
        self.assertEqual(svc.stop(), 0)
        self.assertIn(marker, vltest.log_text(self.run_dir))

    def test_a_notify_unit_hears_ready_then_stopping(self):
        tmp = tempfile.mkdtemp(prefix="svc-notify-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(listener.close)
        listener.bind(os.path.join(tmp, "notify"))
        listener.settimeout(20)
        svc = vltest.Service(run_dir=self.run_dir,
                             env=dict(os.environ, NOTIFY_SOCKET=os.path.join(tmp, "notify")))
        svc.start()
        self.addCleanup(svc.stop, signal.SIGKILL)
        self.assertEqual(listener.recv(4096), b"READY=1")
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(listener.recv(4096), b"STOPPING=1")

    def test_sigterm_during_a_process_component_ends_it_and_cleans_up(self):
        svc = vltest.Service(run_dir=self.run_dir)
        svc.start()
        self.addCleanup(svc.stop, signal.SIGKILL)
        proc = os.path.join(self.run_dir, "components", "vlproc")
        keys = {ftok(proc, 0), ftok(proc, 1)}

        def children():
            return vltest.children_of(svc.proc.pid)

        async def run():
            try:
                async with websockets.connect(svc.ws_url) as ws:
                    await ws.send(json.dumps({"action": "exe", "component": "vlproc",
                                              "params": "sleep=120"}))
                    await asyncio.get_running_loop().run_in_executor(
                        None, lambda: vltest.wait_for(children, what="the component to start"))
                    self.assertTrue(keys <= shm_keys())
                    svc.proc.send_signal(signal.SIGTERM)
                    await asyncio.get_running_loop().run_in_executor(
                        None, lambda: svc.proc.wait(60))
            except websockets.exceptions.ConnectionClosed:
                # Leaving the block sends our close frame; whether that still
                # finds the connection open depends on how soon the client
                # saw the service go away. Either way is fine here.
                pass
        asyncio.run(run())
        self.assertEqual(svc.proc.returncode, 0)
        self.assertFalse(keys & shm_keys(), "segments left behind")

    def test_process_components_work_when_started_with_sigchld_ignored(self):
        # An ignored SIGCHLD is inherited through exec, and with it the kernel
        # would reap the component before the service can read its status.
        svc = vltest.Service(run_dir=self.run_dir)
        svc.argv = [sys.executable, "-c",
                    "import os, signal, sys\n"
                    "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
                    "os.execv(sys.argv[1], sys.argv[1:])\n", *svc.argv]
        svc.start()
        self.addCleanup(svc.stop)
        for params, code in (("silent", 0), ("exit=3", 1)):
            with self.subTest(params=params):
                _, body = curl("-d", json.dumps({"action": "exe", "component": "vlproc",
                                                 "params": params}), svc.url + "/components")
                self.assertEqual(json.loads(body)["code"], code)

    def test_help_and_version(self):
        exe = os.path.join(self.run_dir, "componentservice")
        r = subprocess.run([exe, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertIn("--listen ADDR", r.stdout)
        self.assertIn("--config FILE", r.stdout)
        r = subprocess.run([exe, "--version"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^componentservice \d+\.\d+\.\d+\n$")
        r = subprocess.run([exe, "--listen"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--listen needs a value", r.stderr)

    def test_unknown_arguments_are_reported_and_ignored(self):
        # Desktop launchers may add arguments of their own; both option forms
        # of --listen work.
        svc = vltest.Service(run_dir=self.run_dir, extra_args=("--bogus", "stray", "--listen=127.0.0.1:0"))
        svc.start()
        self.addCleanup(svc.stop)
        _, body = curl(svc.url + "/api/hello")
        self.assertTrue(body)
        out = svc.output()
        self.assertIn("ignoring unknown argument: --bogus", out)
        self.assertIn("ignoring unknown argument: stray", out)
        self.assertIn(f"open http://127.0.0.1:{svc.port}/ in a browser", out)

    def test_a_bad_settings_file_ends_start_up_with_status_2(self):
        conf = os.path.join(self.run_dir, "bad.conf")
        with open(conf, "w") as f:
            f.write("[service]\nlisten = 127.0.0.1:0\nallowed_origin = http://a.example\n")
        r = subprocess.run([os.path.join(self.run_dir, "componentservice"), "--config", conf],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn(f"{conf}:3: unknown key \"allowed_origin\" in [service]", r.stderr)

    @unittest.skipUnless(shutil.which("unshare") and shutil.which("ss"), "needs unshare and ss")
    def test_without_settings_it_listens_on_loopback_only(self):
        # In a network namespace of its own, port 7999 of this machine is not
        # touched.
        exe = os.path.join(self.run_dir, "componentservice")
        empty = tempfile.mkdtemp(prefix="svc-xdg-")
        self.addCleanup(shutil.rmtree, empty, True)
        script = (f"ip link set lo up; XDG_CONFIG_HOME={empty} {exe} & "
                  "for i in $(seq 100); do ss -Hltn | grep -q 7999 && break; sleep 0.05; done; "
                  "ss -Hltn; kill $!; wait $!")
        r = subprocess.run(["unshare", "-rn", "sh", "-c", script], cwd=self.run_dir,
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0 and "Operation not permitted" in r.stderr:
            self.skipTest("no network namespaces here")
        listening = [line.split()[3] for line in r.stdout.splitlines() if "LISTEN" in line]
        self.assertEqual(listening, ["127.0.0.1:7999"], r.stdout + r.stderr)

def read_logs(folder):
    """Every record of the .log files in folder, in file name order."""
    text = ""
    for name in sorted(glob.glob(os.path.join(folder, "*.log"))):
        with open(name, "rb") as f:
            text += f.read().decode("utf-8", "replace")
    return text


class LogTest(unittest.TestCase):
    """Levels, folders and refusals of the service's log, on the real program."""

    def setUp(self):
        self.run_dir = make_run_dir()
        self.addCleanup(shutil.rmtree, self.run_dir, True)
        self.log_dir = os.path.join(self.run_dir, "Log")
        self.day_file = "componentservice__" + time.strftime("%Y-%m-%d") + ".log"

    def start(self, **kw):
        svc = vltest.Service(run_dir=self.run_dir, **kw)
        svc.start()
        self.addCleanup(svc.stop, signal.SIGKILL)
        return svc

    def exercise(self, svc):
        curl("-d", json.dumps({"action": "so", "component": "vlecho", "params": "x"}),
             svc.url + "/components")
        self.assertEqual(len(self.ws_echo(svc)), 1)

    def ws_echo(self, svc):
        async def run():
            async with websockets.connect(svc.ws_url) as ws:
                await ws.send(json.dumps({"action": "so", "component": "vlecho", "params": "w"}))
                return [await asyncio.wait_for(ws.recv(), 30)]
        return asyncio.run(run())

    def test_each_level_writes_its_records(self):
        # (how the level is given, records present, records absent)
        rows = [
            ({}, ["<< INFO >> listening on 127.0.0.1:"], ["<< DEBUG >>", "<< TRACE >>"]),
            ({"config_text": "[service]\nlog_level = debug\n"}, ["<< DEBUG >> request: "],
             ["<< TRACE >>"]),
            ({"extra_args": ("--log-level", "trace")},
             ["<< TRACE >> _HttpWebsocketEventHandler event_type = ", "<< DEBUG >> request: "],
             # The poll tick of every connection on every loop pass, never.
             ["event_type = 0\n"]),
            ({"extra_args": ("--log-level", "error")}, [], ["<< INFO >>", "<< DEBUG >>"]),
        ]
        for kw, present, absent in rows:
            with self.subTest(kw=kw):
                shutil.rmtree(self.log_dir, ignore_errors=True)
                svc = self.start(**kw)
                self.exercise(svc)
                self.assertEqual(svc.stop(), 0)
                text = read_logs(self.log_dir)
                for p in present:
                    self.assertIn(p, text)
                for a in absent:
                    self.assertNotIn(a, text)

    def test_symlink_at_the_log_name_is_refused_and_the_service_keeps_serving(self):
        victim_dir = tempfile.mkdtemp(prefix="svc-victim-")
        self.addCleanup(shutil.rmtree, victim_dir, True)
        victim = os.path.join(victim_dir, "victim")
        with open(victim, "w") as f:
            f.write("untouched\n")
        os.makedirs(self.log_dir, mode=0o700)
        link = os.path.join(self.log_dir, self.day_file)
        os.symlink(victim, link)
        svc = self.start(extra_args=("--log-level", "trace"))
        svc.wait_line(r"log refused: .*" + re.escape(self.day_file) + ": a symbolic link")
        for _ in range(3):
            self.exercise(svc)
        with open(victim) as f:
            self.assertEqual(f.read(), "untouched\n")
        # Mended: the held-back records arrive without a restart.
        os.unlink(link)
        vltest.wait_for(lambda: os.path.isfile(link) and "listening on" in read_logs(self.log_dir),
                        what="the records held back")
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(svc.output().count("log refused"), 1, svc.output())
        with open(victim) as f:
            self.assertEqual(f.read(), "untouched\n")

    def test_dash_logs_to_standard_error(self):
        svc = self.start(extra_args=("--log-dir", "-"))
        svc.wait_line(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d << INFO >> listening on 127\.0\.0\.1:")
        self.exercise(svc)
        self.assertEqual(svc.stop(), 0)
        self.assertFalse(os.path.exists(self.log_dir))

    def test_state_folder_when_the_executable_folder_cannot_be_used(self):
        def shared_log_folder():
            # As a package once made it: Log/ writable by every user.
            os.makedirs(self.log_dir)
            os.chmod(self.log_dir, 0o1777)

        def read_only_run_folder():
            os.chmod(self.run_dir, 0o555)
            self.addCleanup(os.chmod, self.run_dir, 0o755)

        for name, prepare in (("shared Log/", shared_log_folder),
                              ("read-only folder", read_only_run_folder)):
            with self.subTest(name):
                if name == "read-only folder" and os.geteuid() == 0:
                    self.skipTest("root may write any folder")
                state = tempfile.mkdtemp(prefix="svc-state-")
                self.addCleanup(shutil.rmtree, state, True)
                prepare()
                env = dict(os.environ, XDG_STATE_HOME=state)
                svc = self.start(env=env)
                self.exercise(svc)
                self.assertEqual(svc.stop(), 0)
                folder = os.path.join(state, "componentservice", "log")
                self.assertIn("<< INFO >> listening on", read_logs(folder))
                for f in (os.path.join(state, "componentservice"), folder):
                    self.assertEqual(stat.S_IMODE(os.stat(f).st_mode), 0o700, f)
                self.assertEqual(glob.glob(os.path.join(self.log_dir, "*")), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
