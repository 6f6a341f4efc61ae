"""The development kit from a component author's side.

Installs the kit (`cmake --install --component dev`) into a temporary prefix,
copies examples/ out of the source tree and builds each example with only
that prefix (pkg-config for the two Makefiles, find_package for CMake), puts
the results into a copy of the run folder and calls them through the running
service with curl and python3-websockets.
"""

import asyncio
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import websockets

import vltest

CMAKE = sys.argv.pop(1) if len(sys.argv) > 1 else "cmake"


def run(*argv, cwd=None, env=None):
    r = subprocess.run(argv, cwd=cwd, env=env, capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r.stdout


def copy_run_dir(dest):
    """The run folder without its log and pages: executables and components."""
    shutil.copytree(vltest.RUN_DIR, dest, ignore=shutil.ignore_patterns("Log", "web"))
    os.makedirs(os.path.join(dest, "web"))


def curl_component(url, request):
    out = run("curl", "-sS", "--max-time", "20", "-d", json.dumps(request), url + "/components")
    return json.loads(out)


class KitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vl-kit-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        run(CMAKE, "--install", vltest.BINARY_DIR, "--prefix", cls.prefix, "--component", "dev")
        pcs = glob.glob(os.path.join(cls.prefix, "**", "componentservice.pc"), recursive=True)
        assert len(pcs) == 1, pcs
        cls.env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pcs[0]))
        cls.env.pop("PKG_CONFIG_LIBDIR", None)

        # Out of tree: a copy of the examples, nothing of the source tree on
        # any include path.
        src = os.path.join(cls.tmp, "src")
        shutil.copytree(os.path.join(vltest.SOURCE_DIR, "examples"), src)
        run("make", "-C", os.path.join(src, "c-library"), env=cls.env)
        run("make", "-C", os.path.join(src, "c-process"), env=cls.env)
        cls.cpp_build = os.path.join(cls.tmp, "build-cpp")
        run(CMAKE, "-S", os.path.join(src, "cpp-library"), "-B", cls.cpp_build,
            f"-DCMAKE_PREFIX_PATH={cls.prefix}", env=cls.env)
        run(CMAKE, "--build", cls.cpp_build, env=cls.env)
        cls.built = {
            "hello.so": os.path.join(src, "c-library", "hello.so"),
            "counter.so": os.path.join(cls.cpp_build, "counter.so"),
            "components/wordcount": os.path.join(src, "c-process", "wordcount"),
        }

        cls.run_dir = os.path.join(cls.tmp, "run")
        copy_run_dir(cls.run_dir)
        for name, path in cls.built.items():
            run("install", "-m", "755", path, os.path.join(cls.run_dir, name))
        cls.svc = vltest.Service(run_dir=cls.run_dir, env=cls.env)
        cls.svc.start()

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "svc", None):
            cls.svc.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def ws_frames(self, request):
        """Sends one request; returns every frame up to the result."""
        async def exchange():
            async with websockets.connect(self.svc.ws_url) as ws:
                await ws.send(json.dumps(request))
                frames = []
                while not frames or frames[-1]["rsp_type"] != "return":
                    frames.append(json.loads(await asyncio.wait_for(ws.recv(), 30)))
                return frames
        return asyncio.run(exchange())

    def test_kit_lives_under_the_prefix_and_the_examples_used_only_it(self):
        for header in ("vlcomponent.h", "vlprocess.h"):
            self.assertTrue(os.path.isfile(os.path.join(self.prefix, "include", header)))
        self.assertEqual(len(glob.glob(os.path.join(self.prefix, "**", "libvlprocess.a"),
                                       recursive=True)), 1)
        cflags = run("pkg-config", "--cflags", "componentservice", env=self.env).split()
        self.assertEqual(cflags, ["-I" + os.path.join(self.prefix, "include")])
        libs = run("pkg-config", "--libs", "componentservice-process", env=self.env).split()
        self.assertIn("-lvlprocess", libs)
        self.assertTrue(all(f.startswith("-l") or f.startswith("-L" + self.prefix) for f in libs))
        with open(os.path.join(self.cpp_build, "CMakeCache.txt")) as f:
            found = [l for l in f if l.startswith("componentservice_DIR:")]
        self.assertTrue(found and found[0].split("=", 1)[1].startswith(self.prefix), found)

    def test_both_libraries_export_vlentry_unmangled_despite_hidden_visibility(self):
        for name in ("hello.so", "counter.so"):
            symbols = run("nm", "-D", "--defined-only", self.built[name]).split()
            self.assertIn("VLEntry", symbols, name)

    def test_c_library_over_http_and_over_websocket_with_progress(self):
        r = curl_component(self.svc.url, {"action": "so", "component": "hello", "params": "x"})
        self.assertEqual((r["code"], r["msg"]), (0, "success"))
        self.assertEqual(r["return_data"]["greeting"], "hello")
        frames = self.ws_frames({"action": "so", "component": "hello", "params": "y"})
        self.assertEqual([f.get("process_msg") for f in frames[:-1]],
                         ["reading the request", "writing the answer"])
        self.assertEqual(frames[-1]["code"], 0)
        self.assertGreater(frames[-1]["return_data"]["request_bytes"], 0)

    def test_cpp_library_keeps_its_count_and_reports_its_failure(self):
        counts = [curl_component(self.svc.url, {"action": "so", "component": "counter",
                                                "params": "x"})["return_data"]["calls"]
                  for _ in range(2)]
        self.assertEqual(counts[1], counts[0] + 1)
        r = curl_component(self.svc.url, {"action": "so", "component": "counter",
                                          "params": "fail"})
        self.assertEqual((r["code"], r["msg"]), (1, "counter failed as asked"))
        self.assertNotIn("return_data", r)

    def test_c_process_result_and_failure(self):
        r = curl_component(self.svc.url, {"action": "exe", "component": "wordcount",
                                          "params": "two  words\n"})
        self.assertEqual((r["code"], r["return_data"]), (0, {"bytes": 11, "words": 2}))
        frames = self.ws_frames({"action": "exe", "component": "wordcount", "params": ""})
        self.assertEqual(len(frames), 1)
        self.assertEqual((frames[0]["code"], frames[0]["msg"]), (1, "no text to count"))


if __name__ == "__main__":
    unittest.main()
