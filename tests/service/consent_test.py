"""The user's consent for a web origin nobody allowed, the way a person gives it.

A real X server (Xvfb) shows the consent window of the real service (started
from a copy of its run folder with DISPLAY set). Calls come from curl and
python3-websockets with the Origin header a browser would send; the test acts
as the user with xdotool, clicking the window's buttons. Covered: allow once
(asked again next time), always allow (written to the user's file and still
valid after a restart, with no window), deny (refused, and no second window
until the service restarts), one window per origin at a time, a WebSocket
closed with 1008 on deny, and no answer in time counting as deny. A screenshot
of the window goes to <build>/artifacts/consent_prompt.png.
"""

import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import websockets
import websockets.exceptions

import vltest
from service_test import make_run_dir

from xdisplay import Display

SKIP = 77
STEP = 60  # seconds allowed for any one thing to show up
TITLE = "组件运行授权"
# Button centres inside the window (consent/consentwindow.ui).
ONCE = (50 + 65, 284 + 18)
ALWAYS = (195 + 65, 284 + 18)
DENY = (340 + 65, 284 + 18)
ECHO = '{"action":"so","component":"vlecho","params":"x"}'
LSAN = "suppressions=" + os.path.join(vltest.SOURCE_DIR, "tests", "updater", "lsan.supp")


class Call:
    """One POST /components with an Origin, running in the background."""

    def __init__(self, svc, origin, body=ECHO):
        self.proc = subprocess.Popen(
            ["curl", "-sS", "--max-time", str(2 * STEP), "-D", "-", "-H", f"Origin: {origin}",
             "-d", body, svc.url + "/components"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def result(self):
        """(status, headers text, body) once the reply has come."""
        out, err = self.proc.communicate(timeout=2 * STEP)
        head, _, body = out.partition(b"\r\n\r\n")
        if not head:
            raise AssertionError(f"no reply: {err.decode()}")
        return int(head.split()[1]), head.decode(), body

    def done(self):
        return self.proc.poll() is not None


class ConsentCase(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.run_dir = make_run_dir()
        shutil.copy2(os.path.join(vltest.RUN_DIR, "componentconsent"), self.run_dir)
        self.config_home = tempfile.mkdtemp(prefix="svc-consent-")
        self.services = []

    def tearDown(self):
        for svc in self.services:
            svc.stop()
        self.display.close()
        shutil.rmtree(self.run_dir, ignore_errors=True)
        shutil.rmtree(self.config_home, ignore_errors=True)

    def start(self, config_text=""):
        env = dict(os.environ, DISPLAY=self.display.name, LSAN_OPTIONS=LSAN)
        env.pop("WAYLAND_DISPLAY", None)
        svc = vltest.Service(run_dir=self.run_dir, env=env, config_text=config_text,
                             config_home=self.config_home)
        svc.start()
        self.services.append(svc)
        return svc

    def prompt(self):
        """Waits for the consent window; returns its id and position."""
        try:
            window = vltest.wait_for(lambda: self.display.windows(TITLE), STEP,
                                     what="the consent window")[0]
        except TimeoutError:
            print(f"X server {self.display.name} exit status: {self.display.proc.poll()}")
            print("service output:\n" + "\n".join(s.output() for s in self.services))
            print("log:\n" + self.log_text()[-3000:])
            raise
        x, y, _, _ = self.display.geometry(window)
        return window, x, y

    def click(self, button):
        _, x, y = self.prompt()
        self.display.click(x + button[0], y + button[1])
        vltest.wait_for(lambda: not self.display.windows(TITLE), STEP,
                        what="the consent window to close")

    def log_text(self):
        return vltest.log_text(self.run_dir)

    def allow_file(self):
        path = os.path.join(self.config_home, "componentservice", "allowed_origins")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()


def ws_call(svc, origin, request=ECHO):
    """Opens a WebSocket with `origin`, sends one request, returns the result
    object or ("closed", code)."""
    async def run():
        async with websockets.connect(svc.ws_url + "/", origin=origin, open_timeout=STEP,
                                      max_size=None) as ws:
            await ws.send(request)
            try:
                while True:
                    reply = json.loads(await asyncio.wait_for(ws.recv(), 2 * STEP))
                    if reply["rsp_type"] == "return":
                        return reply
            except websockets.exceptions.ConnectionClosed as e:
                return ("closed", e.code)
    return asyncio.run(run())


class Consent(ConsentCase):
    def test_allow_once_asks_again_next_time(self):
        svc = self.start()
        origin = "http://once.example:8080"
        for round_ in range(2):
            call = Call(svc, origin)
            window, x, y = self.prompt()
            if round_ == 0:
                self.display.screenshot("consent_prompt.png")
            self.assertFalse(call.done())  # the page waits for the answer
            self.click(ONCE)
            status, head, body = call.result()
            self.assertEqual(status, 200, body)
            self.assertIn(f"Access-Control-Allow-Origin: {origin}\r\n", head)
            self.assertEqual(json.loads(body)["code"], 0)
        self.assertEqual(self.allow_file(), "")
        vltest.wait_for(
            lambda: self.log_text().count(f"consent: {origin} allowed once by the user") == 2,
            STEP, what="two allowed-once records in the log")

    def test_always_allow_is_written_down_and_survives_a_restart(self):
        svc = self.start()
        origin = "http://always.example"
        reply = []
        t = threading.Thread(target=lambda: reply.append(ws_call(svc, origin)))
        t.start()
        self.click(ALWAYS)
        t.join(2 * STEP)
        self.assertEqual(reply[0]["code"], 0, reply)
        self.assertIn("\nhttp://always.example\n", self.allow_file())
        svc.stop()
        self.services.remove(svc)

        svc = self.start()
        # No one clicks: an answer at all shows that no window asked.
        status, head, _ = Call(svc, origin).result()
        self.assertEqual(status, 200)
        self.assertIn(f"Access-Control-Allow-Origin: {origin}\r\n", head)
        self.assertEqual(ws_call(svc, origin)["code"], 0)
        self.assertEqual(self.display.windows(TITLE), [])

    def test_deny_refuses_and_asks_no_more(self):
        svc = self.start()
        origin = "https://deny.example"
        call = Call(svc, origin)
        self.click(DENY)
        status, head, body = call.result()
        self.assertEqual(status, 403)
        self.assertNotIn("Access-Control-Allow-Origin", head)
        self.assertEqual(body, b"Forbidden: refused by the user\n")
        # Asked no more: the refusal comes without anyone clicking.
        status, _, _ = Call(svc, origin).result()
        self.assertEqual(status, 403)
        with self.assertRaises(websockets.exceptions.InvalidStatusCode) as caught:
            ws_call(svc, origin)
        self.assertEqual(caught.exception.status_code, 403)
        self.assertEqual(self.display.windows(TITLE), [])
        vltest.wait_for(lambda: f"refused (origin denied by the user): origin={origin}"
                        in self.log_text(), STEP, what="the later refusal in the log")
        self.assertEqual(self.log_text().count(f"consent: asking the user about {origin}"), 1)

    def test_websocket_call_denied_closes_with_1008(self):
        svc = self.start()
        reply = []
        t = threading.Thread(target=lambda: reply.append(ws_call(svc, "http://wsdeny.example")))
        t.start()
        self.click(DENY)
        t.join(2 * STEP)
        self.assertEqual(reply, [("closed", 1008)])

    def test_one_window_per_origin_both_calls_get_the_answer(self):
        svc = self.start()
        origin = "http://twice.example"
        first = Call(svc, origin)
        self.prompt()
        second = Call(svc, origin)
        vltest.wait_for(lambda: f"consent: a call of {origin}" in self.log_text(), STEP,
                        what="the second call to wait for the window")
        self.assertEqual(len(self.display.windows(TITLE)), 1)
        self.click(ONCE)
        self.assertEqual(first.result()[0], 200)
        self.assertEqual(second.result()[0], 200)

    def test_no_answer_in_time_counts_as_deny(self):
        svc = self.start("[service]\nconsent_timeout_seconds = 2\n")
        origin = "http://slow.example"
        status, _, _ = Call(svc, origin).result()
        self.assertEqual(status, 403)
        vltest.wait_for(lambda: not self.display.windows(TITLE), STEP,
                        what="the window to go away")
        # The ended prompt is reaped when it ends, not left a zombie until
        # the next call asks for consent.
        vltest.wait_for(lambda: not [c for c in vltest.children_of(svc.proc.pid)
                                     if not vltest.alive(c)], 5, what="the prompt reaped")
        status, _, _ = Call(svc, origin).result()
        self.assertEqual(status, 403)
        vltest.wait_for(lambda: f"refused (origin denied by the user): origin={origin}"
                        in self.log_text(), STEP, what="the later refusal in the log")
        # The service's timer or the window's own countdown, whichever is first.
        self.assertRegex(self.log_text(), f"consent: (no answer about {origin} in 2 s: denied|"
                                          f"{origin} denied by the user)")
        self.assertEqual(self.log_text().count(f"consent: asking the user about {origin}"), 1)


def main():
    missing = [tool for tool in ("Xvfb", "xdotool", "import") if not shutil.which(tool)]
    if missing:
        print(f"SKIP: {', '.join(missing)} not installed")
        return SKIP
    result = unittest.main(exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
