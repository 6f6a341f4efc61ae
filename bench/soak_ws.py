"""WebSocket part of the soak: CONNS connections to the component service,
each calling the echo library component once a second (one library host
serves its calls one at a time) for SECONDS. Prints the results, the answers
refused as busy (the dispatcher's queue bound) and the errors: anything else,
or a connection lost.

    python3 bench/soak_ws.py PORT CONNS SECONDS
"""

import asyncio
import json
import sys
import time

import websockets

REQUEST = json.dumps({"action": "so", "component": "vlecho", "params": "soak"})


async def client(url, until, counts):
    try:
        # The client's own pings are off: with wrk beside it on two cores this
        # process is the one starved, and its ping time-out is no fault of
        # the service (which pings idle connections itself).
        async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
            while time.monotonic() < until:
                await ws.send(REQUEST)
                while True:  # progress frames ("process"), then the result
                    text = await asyncio.wait_for(ws.recv(), 30)
                    try:
                        reply = json.loads(text)
                    except ValueError:
                        reply = {"unreadable": text}
                    if reply.get("rsp_type") != "process":
                        break
                if reply.get("rsp_type") == "return" and reply.get("code") == 0:
                    counts["calls"] += 1
                elif reply.get("code") == 1:
                    counts["busy"] += 1
                else:
                    counts["errors"] += 1
                    counts["last_error"] = repr(reply)
                await asyncio.sleep(1)
    except Exception as e:  # a dropped connection is an error of the soak
        counts["errors"] += 1
        counts["last_error"] = repr(e)


async def main(port, conns, seconds):
    counts = {"calls": 0, "busy": 0, "errors": 0}
    until = time.monotonic() + seconds
    url = f"ws://127.0.0.1:{port}/"
    start = time.monotonic()
    await asyncio.gather(*(client(url, until, counts) for _ in range(conns)))
    took = time.monotonic() - start
    print(f"websocket: {conns} connections, {counts['calls']} component calls "
          f"({counts['calls'] / took:.0f}/s), {counts['busy']} busy, {counts['errors']} errors"
          + (f" (last: {counts['last_error']})" if "last_error" in counts else ""))


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])))
