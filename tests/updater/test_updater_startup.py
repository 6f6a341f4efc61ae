"""The updater program's start-up, run the way the component service runs it.

The test plays the service's part: it creates the parameter segment under
ftok(P, 0) for a key file P and starts components/updater with { updater, P }.
Qt's offscreen platform stands in for a display; every case here ends without
a window, so a window or message box that should not appear shows up as a
process that does not end.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from updfixture import (FakeMachine, UpdateSite, create_segment, download_folder_lock, ftok,
                        remove_segment, segment_exists, updater_env)
from vltest import RUN_DIR, SOURCE_DIR

UPDATER = os.path.join(RUN_DIR, "components", "updater")
TIMEOUT = 60
LSAN = "suppressions=" + os.path.join(SOURCE_DIR, "tests", "updater", "lsan.supp")


def run_updater(args, env):
    return subprocess.run([UPDATER, *args], env=env, capture_output=True, timeout=TIMEOUT,
                          stdin=subprocess.DEVNULL)


class UpdaterStartup(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="updater-startup-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.key_path = os.path.join(self.dir, "updater")  # any existing file makes a key
        with open(self.key_path, "w"):
            pass
        self.keys = (ftok(self.key_path, 0), ftok(self.key_path, 1))
        for key in self.keys:
            self.addCleanup(remove_segment, key)
        self.machine = FakeMachine(os.path.join(self.dir, "machine"),
                                   installed={"itessadocchina": "1.3.0"})
        self.env = updater_env(self.machine, QT_QPA_PLATFORM="offscreen", LSAN_OPTIONS=LSAN)
        self.enterContext(download_folder_lock())

    def test_without_argument_returns_at_once_without_ipc(self):
        strace = shutil.which("strace")
        trace = os.path.join(self.dir, "trace")
        args = [strace, "-f", "-qq", "-o", trace, "-e", "trace=%ipc", UPDATER] if strace else [UPDATER]
        env = dict(self.env, ASAN_OPTIONS="detect_leaks=0")  # no leak check under ptrace
        done = subprocess.run(args, env=env, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, b"")
        self.assertNotIn(b"shm", done.stderr)
        self.assertEqual(self.machine.calls(), [])
        if strace:
            with open(trace) as f:
                self.assertNotIn("shm", f.read())

    def test_key_path_without_segment_reports_shmget(self):
        done = run_updater([self.key_path], self.env)
        self.assertEqual(done.returncode, 0)
        self.assertIn(b"shmget:", done.stderr)
        self.assertEqual(self.machine.calls(), [])

    def test_empty_parameter_text_does_nothing_and_removes_the_segment(self):
        create_segment(self.keys[0], b"\0")
        done = run_updater([self.key_path], self.env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse(segment_exists(self.keys[0]))
        self.assertEqual(self.machine.calls(), [])

    def test_no_newer_version_ends_quietly(self):
        site_root = os.path.join(self.dir, "site")
        with UpdateSite(site_root, "1.3.0",
                        [("kylin+amd64", "itessadoc_1.3.0_amd64.deb", b"x")]) as site:
            create_segment(self.keys[0], site.url.encode() + b"\0")
            done = run_updater([self.key_path], self.env)
            requested = site.requested
        self.assertEqual(done.returncode, 0, done.stderr)
        # The check ran (platform commands, installed version, manifest) and
        # stopped there: no package fetched, nothing installed.
        self.assertIn("/UpdatePackages/Update.ini", requested)
        self.assertEqual(len(requested), 1, requested)
        self.assertIn("dpkg|-s|itessadocchina", self.machine.calls())
        self.assertFalse(any(c.startswith("sudo|") for c in self.machine.calls()))
        self.assertFalse(segment_exists(self.keys[0]))

    def test_parameter_text_is_read_within_the_segment(self):
        # A whole page without a NUL: the text ends where the segment ends,
        # and nothing beyond it is read.
        page = os.sysconf("SC_PAGE_SIZE")
        with UpdateSite(os.path.join(self.dir, "site"), "1.0.0", []) as site:
            base = site.url + "x" * (page - len(site.url) - 1) + "/"
            self.assertEqual(len(base), page)
            create_segment(self.keys[0], base.encode())
            done = run_updater([self.key_path], self.env)
        self.assertEqual(done.returncode, 0, done.stderr)
        # The HTTP client turns such a long URL down, but it names the URL it
        # was given: exactly the segment's bytes, with nothing read past them.
        self.assertTrue((base + "UpdatePackages/Update.ini").encode() in done.stdout,
                        "the URL does not end with the segment")
        self.assertFalse(segment_exists(self.keys[0]))

if __name__ == "__main__":
    unittest.main(verbosity=2)
