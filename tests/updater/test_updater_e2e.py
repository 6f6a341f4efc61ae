"""A page updates the plug-in, end to end, the way a person sees it.

A real X server (Xvfb) shows the updater's windows. The real component service
runs from its run folder with the updater in components/; a local update site
offers version 1.3.0 for Kylin x86-64 while 1.2.9 is installed. Fakes first
on PATH (inherited by the service and so by the updater) make the machine a
Kylin x86-64 one and stand in for dpkg and sudo. The test sends the "exe"
request over WebSocket and then acts as the user with xdotool: it dismisses
the notice, types a password holding quotes and $(...) into the password
field, confirms, and dismisses the result box. Screenshots of the notice, the
window, the installation in progress and the result go to
<build>/artifacts/.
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

from updfixture import (DOWNLOAD_FOLDER, FakeMachine, Minisign, UpdateSite, create_segment,
                        download_folder_lock, ftok, remove_segment, segment_exists, updater_env)
from vltest import BINARY_DIR, RUN_DIR, SOURCE_DIR, Service, wait_for
from xdisplay import Display

SKIP = 77  # ctest's skip code for this test
UPDATER = os.path.join(RUN_DIR, "components", "updater")
LSAN = "suppressions=" + os.path.join(SOURCE_DIR, "tests", "updater", "lsan.supp")
STEP = 60  # seconds allowed for any one thing to show up

NOTICE_TITLE = "提示"
WINDOW_TITLE = "升级软件"
# Geometry of the form's widgets inside the frameless window.
PASSWORD_FIELD = (190 + 100, 160 + 18)
CONFIRM_BUTTON = (110 + 53, 250 + 18)


def request_in_background(url, request):
    """Sends one WebSocket message and keeps the reply in result['reply']."""
    import websockets

    result = {}

    async def exchange():
        async with websockets.connect(url, open_timeout=STEP, max_size=None) as ws:
            await ws.send(json.dumps(request))
            result["reply"] = await ws.recv()

    def run():
        try:
            asyncio.run(exchange())
        except Exception as e:  # reported by the test
            result["error"] = repr(e)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, result


def output_with(service, text):
    """The service's output once `text` is in it, or as it is at the deadline:
    the updater's last lines may reach the output reader after the reply."""
    try:
        return wait_for(lambda: text in service.output() and service.output(), STEP,
                        what=repr(text))
    except TimeoutError:
        return service.output()


def segment_keys_left(keys):
    out = subprocess.run(["ipcs", "-m"], capture_output=True, text=True, check=True).stdout
    listed = {line.split()[0].lower() for line in out.splitlines()
              if line.strip().lower().startswith("0x")}
    return [k for k in keys if f"0x{k & 0xffffffff:08x}" in listed]


class UpdaterEndToEnd(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="updater-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # Names in the download folder that no other run uses: the temporary
        # folder's own name is unique while it exists.
        self.tag = os.path.basename(self.dir)
        self.enterContext(download_folder_lock())
        self.display = Display()
        self.addCleanup(self.display.close)

    def test_page_updates_the_plugin_through_the_service(self):
        package = f"itessadoc_1.3.0_{self.tag}_amd64.deb"
        downloaded = os.path.join(DOWNLOAD_FOLDER, package)
        self.addCleanup(lambda: os.path.exists(downloaded) and os.remove(downloaded))
        machine = FakeMachine(os.path.join(self.dir, "machine"),
                              installed={"itessadocchina": "1.2.9"})
        marker = os.path.join(self.dir, "password-was-executed")
        password = f'pa"ss\' $(touch {marker}) `touch {marker}` x'

        env = updater_env(machine, DISPLAY=self.display.name, LSAN_OPTIONS=LSAN)
        env.pop("QT_QPA_PLATFORM", None)  # a real X server, with the real 2 s pauses

        site = UpdateSite(os.path.join(self.dir, "site"), "1.3.0",
                          [("uos+amd64", f"other_{self.tag}.deb", b"uos"),
                           ("kylin+amd64", package, b"itessadocchina 1.3.0\n")])
        with site, Service(env=env) as service:
            thread, result = request_in_background(
                service.ws_url, {"action": "exe", "component": "updater", "params": site.url})
            d = self.display

            # The notice that a new version exists.
            notice = wait_for(lambda: d.windows(NOTICE_TITLE), STEP, what="the notice box")[0]
            d.screenshot("updater-notice.png")
            d.press(notice, "Return")

            # The password window, centred on the screen.
            window = wait_for(lambda: d.windows(WINDOW_TITLE), STEP, what="the upgrade window")[0]
            x, y, width, height = d.geometry(window)
            self.assertEqual((width, height), (516, 305))
            self.assertEqual((x, y), ((1280 - 516) // 2, (800 - 305) // 2))
            d.click(x + PASSWORD_FIELD[0], y + PASSWORD_FIELD[1])
            d.run("xdotool", "type", "--delay", "15", "--", password)
            d.screenshot("updater-window.png")
            d.click(x + CONFIRM_BUTTON[0], y + CONFIRM_BUTTON[1])
            d.screenshot("updater-installing.png")  # buttons off, "installing" headline

            # The result box; once it is dismissed the window closes and the
            # updater ends.
            box = wait_for(lambda: [w for w in d.windows(NOTICE_TITLE) if w != notice],
                           STEP, what="the result box")[0]
            d.screenshot("updater-result.png")
            d.press(box, "Return")
            thread.join(STEP)
            self.assertFalse(thread.is_alive(), "no reply from the service")
            self.assertNotIn("error", result)
            output = service.output()

        reply = json.loads(result["reply"])
        self.assertEqual(reply["code"], 0, f"{reply}\nservice and updater said:\n{output[-4000:]}")
        self.assertEqual(reply["msg"], "success")
        self.assertNotIn("return_data", reply)

        # The package the site named for Kylin x86-64 was fetched and
        # installed in place of the old one, with the password on sudo's
        # standard input only.
        self.assertIn(f"/UpdatePackages/{package}", site.requested)
        calls = machine.calls()
        self.assertIn("sudo|-S|-k|-p||dpkg|-r|itessadocchina", calls)
        self.assertIn(f"sudo|-S|-k|-p||dpkg|-i|{downloaded}", calls)
        self.assertEqual(machine.installed("itessadocchina"), "1.3.0")
        self.assertEqual(machine.sudo_inputs(), [password.encode() + b"\n"] * 2)
        self.assertFalse(any(password in c for c in calls))
        self.assertFalse(os.path.exists(marker), "the password was run as a command")

        # Neither the updater nor the service left a segment behind.
        keys = [ftok(UPDATER, 0), ftok(UPDATER, 1)]
        self.assertEqual(segment_keys_left(keys), [])

    def test_failed_download_tells_the_user_and_ends(self):
        # Started the way the service starts it, by the test itself: the site
        # names a package it does not have.
        machine = FakeMachine(os.path.join(self.dir, "machine"),
                              installed={"itessadocchina": "1.2.9"})
        key_path = os.path.join(self.dir, "updater")
        with open(key_path, "w"):
            pass
        key = ftok(key_path, 0)
        self.addCleanup(remove_segment, key)
        env = updater_env(machine, DISPLAY=self.display.name, LSAN_OPTIONS=LSAN)
        env.pop("QT_QPA_PLATFORM", None)

        with UpdateSite(os.path.join(self.dir, "site"), "1.3.0",
                        [("kylin+amd64", f"missing_{self.tag}.deb", None)]) as site:
            create_segment(key, site.url.encode() + b"\0")
            updater = subprocess.Popen([UPDATER, key_path], env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.addCleanup(lambda: updater.poll() is None and updater.kill())
            d = self.display
            notice = wait_for(lambda: d.windows(NOTICE_TITLE), STEP, what="the notice box")[0]
            d.press(notice, "Return")
            failure = wait_for(lambda: [w for w in d.windows(NOTICE_TITLE) if w != notice],
                               STEP, what="the download failure box")[0]
            d.screenshot("updater-download-failed.png")
            d.press(failure, "Return")
            # Ending on its own shows that no password window followed.
            status = updater.wait(STEP)
            errors = updater.stderr.read().decode(errors="replace")

        self.assertEqual(status, 0, errors[-3000:])
        self.assertFalse(any(c.startswith("sudo|") for c in machine.calls()))
        self.assertFalse(segment_exists(key))


class SignedUpdateEndToEnd(unittest.TestCase):
    """With a vendor key and the update host configured: a signed update is
    announced as signed and installs; a tampered package is refused with
    nothing installed, and the page gets code 1."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="updater-e2e-signed-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.enterContext(download_folder_lock())
        self.display = Display()
        self.addCleanup(self.display.close)
        self.key = Minisign(os.path.join(self.dir, "keys"))
        self.config = f"[updater]\npublic_keys = {self.key.public_key}\nupdate_hosts = 127.0.0.1\n"

    def start(self, tamper):
        tag = os.path.basename(self.dir)
        package = f"itessadoc_1.3.0_{tag}_{'t' if tamper else 's'}_amd64.deb"
        for leftover in (package, package + ".minisig"):
            self.addCleanup(lambda p=os.path.join(DOWNLOAD_FOLDER, leftover):
                            os.path.exists(p) and os.remove(p))
        machine = FakeMachine(os.path.join(self.dir, "machine"),
                              installed={"itessadocchina": "1.2.9"})
        env = updater_env(machine, DISPLAY=self.display.name, LSAN_OPTIONS=LSAN)
        env.pop("QT_QPA_PLATFORM", None)
        site = UpdateSite(os.path.join(self.dir, "site"), "1.3.0",
                          [("kylin+amd64", package, b"itessadocchina 1.3.0\n")])
        folder = os.path.join(self.dir, "site", "UpdatePackages")
        self.key.sign(os.path.join(folder, "Update.ini"))
        self.key.sign(os.path.join(folder, package))
        if tamper:
            with open(os.path.join(folder, package), "wb") as f:
                f.write(b"itessadocchina 6.6.6\n")
        return package, machine, env, site

    def test_signed_update_is_announced_as_signed_and_installs(self):
        package, machine, env, site = self.start(tamper=False)
        with site, Service(env=env, config_text=self.config) as service:
            thread, result = request_in_background(
                service.ws_url, {"action": "exe", "component": "updater", "params": site.url})
            d = self.display
            notice = wait_for(lambda: d.windows(NOTICE_TITLE), STEP, what="the notice box")[0]
            d.screenshot("updater-notice-signed.png")
            d.press(notice, "Return")
            window = wait_for(lambda: d.windows(WINDOW_TITLE), STEP, what="the upgrade window")[0]
            x, y, _, _ = d.geometry(window)
            d.click(x + PASSWORD_FIELD[0], y + PASSWORD_FIELD[1])
            d.run("xdotool", "type", "--delay", "15", "--", "secret")
            d.click(x + CONFIRM_BUTTON[0], y + CONFIRM_BUTTON[1])
            box = wait_for(lambda: [w for w in d.windows(NOTICE_TITLE) if w != notice],
                           STEP, what="the result box")[0]
            d.press(box, "Return")
            thread.join(STEP)
            output = output_with(service, "signature by trusted key")
        reply = json.loads(result["reply"])
        self.assertEqual(reply["code"], 0, f"{reply}\n{output[-4000:]}")
        self.assertIn(f"/UpdatePackages/{package}.minisig", site.requested)
        self.assertIn(f"sudo|-S|-k|-p||dpkg|-i|/tmp/{package}", machine.calls())
        self.assertEqual(machine.installed("itessadocchina"), "1.3.0")
        self.assertIn("signature by trusted key", output)

    def test_tampered_package_is_refused_with_nothing_installed(self):
        package, machine, env, site = self.start(tamper=True)
        with site, Service(env=env, config_text=self.config) as service:
            thread, result = request_in_background(
                service.ws_url, {"action": "exe", "component": "updater", "params": site.url})
            d = self.display
            notice = wait_for(lambda: d.windows(NOTICE_TITLE), STEP, what="the notice box")[0]
            d.press(notice, "Return")
            refusal = wait_for(lambda: [w for w in d.windows(NOTICE_TITLE) if w != notice],
                               STEP, what="the refusal box")[0]
            d.screenshot("updater-refused-tampered.png")
            d.press(refusal, "Return")
            thread.join(STEP)
            self.assertFalse(thread.is_alive(), "no reply from the service")
            output = output_with(service, "signature does not match the file")
        reply = json.loads(result["reply"])
        self.assertEqual(reply["code"], 1, f"{reply}\n{output[-4000:]}")
        self.assertIn(f"/UpdatePackages/{package}", site.requested)
        self.assertIn("signature does not match the file", output)
        self.assertFalse(any(c.startswith(("sudo|", "dpkg|-i", "dpkg|-r")) for c in machine.calls()))
        self.assertEqual(machine.installed("itessadocchina"), "1.2.9")
        self.assertFalse(os.path.exists("/tmp/" + package))
        self.assertFalse(os.path.exists(f"/tmp/{package}.minisig"))


def main():
    missing = [tool for tool in ("Xvfb", "xdotool", "import", "ipcs", "minisign")
               if not shutil.which(tool)]
    if missing:
        print(f"SKIP: {', '.join(missing)} not installed; the end-to-end updater test needs a "
              "real X server and xdotool")
        return SKIP
    if not os.path.exists(UPDATER) or not os.path.exists(os.path.join(RUN_DIR, "componentservice")):
        print(f"no updater or service in {RUN_DIR}")
        return 1
    program = unittest.main(verbosity=2, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
