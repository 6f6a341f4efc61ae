"""The WebSocket layer against python3-websockets and a raw socket.

Starts tests/net/http_test_server, which echoes every message with its op
code and closes with status 1000 when it receives the text "close-me".
"""

import asyncio
import base64
import os
import socket
import struct
import unittest

import websockets

from vltest import BINARY_DIR, read_to_end, start_listening

SERVER = os.path.join(BINARY_DIR, "tests", "net", "http_test_server")
MAX_MESSAGE = 64 * 1024 * 1024

server = None
port = None


def setUpModule():
    global server, port
    server, port = start_listening([SERVER])


def tearDownModule():
    assert server.stop() == 0, server.output()


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


def connect():
    return websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None, compression=None)


class WebsocketsClient(unittest.TestCase):
    def test_text_binary_and_large_messages_echo(self):
        async def go():
            async with connect() as ws:
                for msg in ["hello", "", "é" * 40000, b"\x00\xff" * 3, os.urandom(1 << 20)]:
                    await ws.send(msg)
                    self.assertEqual(await ws.recv(), msg)
        run(go())

    def test_fragmented_send_is_reassembled(self):
        async def go():
            async with connect() as ws:
                await ws.send(iter(["Hel", "lo ", "", "world" * 1000]))
                self.assertEqual(await ws.recv(), "Hello " + "world" * 1000)
        run(go())

    def test_ping_is_answered_with_its_payload(self):
        async def go():
            async with connect() as ws:
                waiter = await ws.ping(b"are you there")
                await asyncio.wait_for(waiter, 5)  # websockets matches the payload
                await ws.send("still open")
                self.assertEqual(await ws.recv(), "still open")
        run(go())

    def test_client_close_handshake_is_clean(self):
        async def go():
            ws = await connect()
            await ws.close(1001, "bye")
            await ws.wait_closed()
            # The server echoed our status; without its Close this would be 1006.
            self.assertEqual(ws.close_code, 1001)
        run(go())

    def test_server_close_handshake_is_clean(self):
        async def go():
            async with connect() as ws:
                await ws.send("close-me")
                with self.assertRaises(websockets.ConnectionClosedOK):
                    await ws.recv()
                self.assertEqual(ws.close_code, 1000)
        run(go())


def raw_upgrade():
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101 "), head
    return s


class RawFrames(unittest.TestCase):
    def test_errors_close_with_status(self):
        mask = b"\x01\x02\x03\x04"
        cases = [
            ("oversized message", b"\x82\xff" + struct.pack(">Q", MAX_MESSAGE + 1) + mask, 1009),
            ("continuation without message", b"\x80\x80" + mask, 1002),
        ]
        for name, frame, status in cases:
            with self.subTest(name), raw_upgrade() as s:
                s.sendall(frame)
                self.assertEqual(read_to_end(s), b"\x88\x02" + struct.pack(">H", status))


if __name__ == "__main__":
    unittest.main()
