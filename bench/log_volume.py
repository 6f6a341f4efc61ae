#!/usr/bin/python3
"""Bytes and records the service's log gains per unit of traffic.

    /usr/bin/python3 bench/log_volume.py RUN_DIR [LEVEL]   (Debian python3-websockets)

Starts the service of RUN_DIR (a copy of it, with a 1 MiB file in web/) at
LEVEL (default: the service's default), then: 10 downloads of the 1 MiB
file, 100 WebSocket library calls on one connection, and one connection
that sends a request head one byte every 50 ms for 3 s (a slow-header
client: 60 bytes of traffic). Prints the log growth of each step.
"""
import asyncio
import glob
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import vltest  # noqa: E402
import websockets  # noqa: E402


def log_size(folder):
    files = glob.glob(os.path.join(folder, "*.log"))
    data = b"".join(open(f, "rb").read() for f in files)
    return len(data), data.count(b"\r\n")


def main():
    src = sys.argv[1]
    level = sys.argv[2] if len(sys.argv) > 2 else None
    run = tempfile.mkdtemp(prefix="logvol-")
    try:
        for name in ("componentservice", "vlecho.so"):
            shutil.copy2(os.path.join(src, name), run)
        os.makedirs(os.path.join(run, "web"))
        with open(os.path.join(run, "web", "1m.bin"), "wb") as f:
            f.write(os.urandom(1 << 20))
        args = ("--log-level", level) if level else ()
        svc = vltest.Service(run_dir=run, extra_args=args)
        svc.start()
        logs = os.path.join(run, "Log")

        def step(name, fn):
            before = log_size(logs)
            fn()
            time.sleep(1.5)  # the writer's batch reaches the disk
            after = log_size(logs)
            print(f"{name:40s} +{after[0] - before[0]:9d} bytes +{after[1] - before[1]:7d} records")

        def downloads():
            for _ in range(10):
                subprocess.run(["curl", "-s", "-o", "/dev/null", svc.url + "/1m.bin"], check=True)

        def ws_calls():
            async def go():
                async with websockets.connect(svc.ws_url) as ws:
                    for _ in range(100):
                        await ws.send(json.dumps({"action": "so", "component": "vlecho",
                                                  "params": "x"}))
                        await ws.recv()
            asyncio.run(go())

        def slow_header():
            head = b"GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaa"
            with socket.create_connection(("127.0.0.1", svc.port)) as s:
                for b in head[:60]:
                    s.send(bytes([b]))
                    time.sleep(0.05)

        step("10 x 1 MiB download", downloads)
        step("100 WebSocket library calls", ws_calls)
        step("slow header, 60 bytes over 3 s", slow_header)
        svc.stop()
    finally:
        shutil.rmtree(run, ignore_errors=True)


if __name__ == "__main__":
    main()
