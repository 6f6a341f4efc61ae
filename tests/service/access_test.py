"""Who may call the service, tried with real clients against the real program.

Host check (DNS rebinding), origin policy, CORS preflight and the WebSocket
upgrade, with curl, raw sockets and python3-websockets. No graphical session
is given to the service, so an origin nobody allowed is simply refused. The
sample library component counts its calls, which shows whether a refused
request ran anything.
"""

import asyncio
import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

import websockets
import websockets.exceptions

import vltest
from service_test import make_run_dir

ECHO = '{"action":"so","component":"vlecho","params":"x"}'
FOREIGN = "http://evil.example"
CONFIGURED = "http://intranet.example:8080"


def no_display_env():
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def curl(*args):
    """Runs curl; returns (status, headers dict with lower-case names, body)."""
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "-D", "-", *args],
                       capture_output=True, check=True)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return int(lines[0].split()[1]), headers, body


def raw_exchange(port, request):
    """Sends raw request bytes; returns everything until the peer closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        return vltest.read_to_end(s)


class AccessCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_dir = make_run_dir()
        cls.svc = vltest.Service(
            run_dir=cls.run_dir, env=no_display_env(),
            config_text="[service]\nallowed_hosts = intranet.example\n",
            extra_args=["--allow-origin", CONFIGURED])
        cls.svc.start()
        cls.port = cls.svc.port

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        shutil.rmtree(cls.run_dir, ignore_errors=True)

    def calls(self):
        """The sample component's call count, read with a call of our own."""
        status, _, body = curl("-d", ECHO, self.svc.url + "/components")
        self.assertEqual(status, 200)
        return json.loads(body)["return_data"]["calls"]

    def log_text(self):
        return vltest.log_text(self.run_dir)


class HostCheck(AccessCase):
    def test_host_table_on_every_kind_of_path(self):
        p = self.port
        cases = [
            (f"127.0.0.1:{p}", True),
            (f"localhost:{p}", True),
            ("LOCALHOST", True),
            (f"[::1]:{p}", True),
            ("[0:0::1]:1", True),
            (f"intranet.example:{p}", True),  # allowed_hosts
            (f"evil.example:{p}", False),
            ("localhost.evil.example", False),
            ("127.0.0.2", False),
            ("local host", False),
        ]
        before = self.calls()
        refused = 0
        for host, allowed in cases:
            for path, data in (("/components", ECHO), ("/api/hello", None), ("/", None)):
                with self.subTest(host=host, path=path):
                    extra = ["-d", data] if data else []
                    status, headers, body = curl("-H", f"Host: {host}", *extra,
                                                 self.svc.url + path)
                    if allowed:
                        self.assertEqual(status, 200)
                    else:
                        self.assertEqual(status, 403)
                        self.assertEqual(body.count(b"\n"), 1)
                        self.assertTrue(body.endswith(b"\n"))
                        self.assertNotIn("access-control-allow-origin", headers)
                        refused += path == "/components"
        # Only the allowed calls ran the component (and the two counting calls).
        allowed_calls = sum(1 for _, ok in cases if ok)
        self.assertEqual(self.calls(), before + allowed_calls + 1)
        self.assertGreater(refused, 0)

    def test_no_host_is_taken_a_second_host_is_not(self):
        got = raw_exchange(self.port, b"GET /api/hello HTTP/1.0\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK"), got)
        for hosts in (b"Host: localhost\r\nHost: evil.example\r\n",
                      b"Host: evil.example\r\nHost: localhost\r\n"):
            with self.subTest(hosts=hosts):
                got = raw_exchange(self.port, b"GET /api/hello HTTP/1.1\r\n" + hosts + b"\r\n")
                self.assertTrue(got.startswith(b"HTTP/1.1 403"), got)

    def test_websocket_upgrade_with_a_foreign_host_gets_403_not_101(self):
        # websockets sends the Host of its URL; a raw upgrade sends another.
        got = raw_exchange(self.port, b"GET / HTTP/1.1\r\nHost: evil.example\r\n"
                           b"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           b"Sec-WebSocket-Version: 13\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 403"), got)
        self.assertNotIn(b"101", got.split(b"\r\n")[0])

    def test_refusals_are_logged_with_origin_host_and_peer(self):
        curl("-H", "Host: rebind.example", "-H", "Origin: http://rebind.example",
             self.svc.url + "/api/hello")
        curl("-H", "Origin: http://logged.example", self.svc.url + "/api/hello")
        want = [
            "refused (host): origin=http://rebind.example host=rebind.example peer=127.0.0.1:",
            f"refused (origin): origin=http://logged.example host=127.0.0.1:{self.port} "
            "peer=127.0.0.1:",
        ]
        vltest.wait_for(lambda: all(w in self.log_text() for w in want),
                        what="the refusals in the log")
        self.assertIn(" INFO", [line for line in self.log_text().splitlines()
                                if want[0] in line][0].upper())


class OriginPolicy(AccessCase):
    def test_origin_table_for_components_and_api(self):
        p = self.port
        own = [f"http://127.0.0.1:{p}", f"http://localhost:{p}", f"http://[::1]:{p}"]
        cases = [(None, 200, None)]
        cases += [(o, 200, o) for o in own]
        cases += [
            (CONFIGURED, 200, CONFIGURED),
            ("HTTP://Intranet.Example:8080", 200, CONFIGURED),
            ("http://intranet.example", 403, None),      # other port
            (f"https://127.0.0.1:{p}", 403, None),       # other scheme
            (f"http://127.0.0.1:{p + 1}", 403, None),    # another local server
            (FOREIGN, 403, None),
            ("null", 403, None),
            ("http://evil.example/path", 403, None),
            ("*", 403, None),
        ]
        before = self.calls()
        ran = 0
        for origin, status, acao in cases:
            for path, data in (("/components", ECHO), ("/api/hello", None)):
                with self.subTest(origin=origin, path=path):
                    args = ["-H", f"Origin: {origin}"] if origin else []
                    if data:
                        args += ["-d", data]
                    got, headers, body = curl(*args, self.svc.url + path)
                    self.assertEqual(got, status, body)
                    if acao:
                        self.assertEqual(headers["access-control-allow-origin"], [acao])
                        self.assertEqual(headers["vary"], ["Origin"])
                    else:
                        self.assertNotIn("access-control-allow-origin", headers)
                    ran += status == 200 and path == "/components"
        self.assertEqual(self.calls(), before + ran + 1)

    def test_preflight_answered_never_run(self):
        before = self.calls()
        status, headers, body = curl(
            "-X", "OPTIONS", "-H", f"Origin: {CONFIGURED}",
            "-H", "Access-Control-Request-Method: POST",
            "-H", "Access-Control-Request-Headers: content-type",
            "-d", ECHO, self.svc.url + "/components")
        self.assertEqual(status, 204)
        self.assertEqual(body, b"")
        self.assertEqual(headers["access-control-allow-origin"], [CONFIGURED])
        self.assertEqual(headers["access-control-allow-methods"], ["POST"])
        self.assertEqual(headers["access-control-allow-headers"], ["Content-Type"])
        self.assertEqual(headers["vary"], ["Origin"])
        self.assertNotIn("content-length", headers)
        status, headers, _ = curl("-X", "OPTIONS", "-H", f"Origin: {FOREIGN}",
                                  "-H", "Access-Control-Request-Method: POST",
                                  self.svc.url + "/components")
        self.assertEqual(status, 403)
        self.assertNotIn("access-control-allow-origin", headers)
        status, headers, _ = curl("-X", "OPTIONS", self.svc.url + "/components")
        self.assertEqual(status, 204)
        self.assertNotIn("access-control-allow-origin", headers)
        # Then the real call with application/json goes through.
        status, headers, body = curl("-H", f"Origin: {CONFIGURED}",
                                     "-H", "Content-Type: application/json",
                                     "-d", ECHO, self.svc.url + "/components")
        self.assertEqual(status, 200)
        self.assertEqual(self.calls(), before + 2)

    def test_websocket_upgrade_refused_for_a_foreign_origin_taken_for_allowed(self):
        async def exchange(origin):
            async with websockets.connect(self.svc.ws_url + "/", origin=origin,
                                          open_timeout=20) as ws:
                await ws.send(ECHO)
                while True:
                    reply = json.loads(await asyncio.wait_for(ws.recv(), 20))
                    if reply["rsp_type"] == "return":
                        return reply

        for origin in (FOREIGN, "null"):
            with self.subTest(origin=origin):
                with self.assertRaises(websockets.exceptions.InvalidStatusCode) as caught:
                    asyncio.run(exchange(origin))
                self.assertEqual(caught.exception.status_code, 403)
        for origin in (CONFIGURED, f"http://localhost:{self.port}", None):
            with self.subTest(origin=origin):
                self.assertEqual(asyncio.run(exchange(origin))["code"], 0)


class StartUp(unittest.TestCase):
    def test_start_up_lines_say_who_may_call_and_star_warns(self):
        svc = vltest.Service(env=no_display_env(),
                             config_text="[service]\nallowed_hosts = box.lan\n",
                             extra_args=["--allow-origin", "https://portal.example:443/",
                                         "--allow-origin", "*"])
        svc.start()
        try:
            hosts = svc.wait_line(r"^allowed hosts: (.*)$").group(1)
            self.assertEqual(hosts, "127.0.0.1 localhost [::1] box.lan")
            origins = svc.wait_line(r"^allowed origins: (.*)$").group(1)
            self.assertIn(f"http://127.0.0.1:{svc.port} http://localhost:{svc.port} "
                          f"http://[::1]:{svc.port} https://portal.example *", origins)
            self.assertIn("other origins: refused (no graphical session", origins)
            svc.wait_line(r'warning: allowed_origins holds "\*"')
            # "*" lets a foreign page call, but still only under an allowed Host.
            status, headers, _ = curl("-H", f"Origin: {FOREIGN}", svc.url + "/api/hello")
            self.assertEqual((status, headers["access-control-allow-origin"]), (200, [FOREIGN]))
        finally:
            svc.stop()

    def test_a_bad_origin_setting_stops_the_start_with_status_2(self):
        for config, args in (("[service]\nallowed_origins = intranet.example\n", []),
                             ("", ["--allow-origin", "http://a/b"])):
            with self.subTest(config=config, args=args):
                home = tempfile.mkdtemp(prefix="svc-badconf-")
                conf = os.path.join(home, "bad.conf")
                with open(conf, "w") as f:
                    f.write(config)
                env = dict(no_display_env(), XDG_CONFIG_HOME=home)
                done = subprocess.run(
                    [os.path.join(vltest.RUN_DIR, "componentservice"), "--config", conf,
                     "--listen", "127.0.0.1:0", *args],
                    env=env, capture_output=True, text=True, timeout=20)
                shutil.rmtree(home, ignore_errors=True)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn("allowed_origins", done.stderr)
                self.assertNotIn("listening on", done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
