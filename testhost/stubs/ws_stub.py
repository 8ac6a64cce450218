#!/usr/bin/python3
"""WebSocket service stand-in for the transport tests, on loopback only.

What it does depends on the path of the request:

  /echo              sends every message back with its own type
  /refuse/STATUS     refuses the upgrade with HTTP STATUS
  /delay/SECONDS     answers the upgrade only after SECONDS, then echoes
  /close/CODE        closes with CODE half a second after the upgrade
  /send              sends the text "hello", the binary 00 01 02 ff, an
                     empty text and an empty binary message, then echoes
  /big/BYTES         half a second after the upgrade sends one binary
                     message of BYTES bytes, then echoes

With --record FILE every event is appended to FILE as one JSON object a line:

  {"event": "handshake", "path": ..., "headers": [[name, value], ...]}
  {"event": "message", "type": "text"|"binary", "data": text or hex}
  {"event": "closed", "code": ..., "reason": ...}   (the close code received)

Prints the bound port on the first line of standard output. With --cert and
--key it speaks wss. With --watch-stdin it exits once standard input reaches
its end, so a test that dies does not leave it behind.
"""

import argparse
import asyncio
import http
import json
import logging
import os
import ssl
import sys
import threading

import websockets

# Pause after the upgrade before closing or flooding: the client reports the
# connection open only if it still is when its connect returns.
SETTLE_S = 0.5


class Recorder:
    def __init__(self, path):
        self.path = path

    def write(self, **event):
        if not self.path:
            return
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(event) + "\n")


def parts(path):
    return [p for p in path.split("?")[0].split("/") if p]


def make_process_request(recorder):
    async def process_request(path, request_headers):
        recorder.write(event="handshake", path=path,
                       headers=[[k, v] for k, v in request_headers.raw_items()])
        p = parts(path)
        if len(p) == 2 and p[0] == "refuse":
            return http.HTTPStatus(int(p[1])), [("Content-Type", "text/plain")], b"refused\n"
        if len(p) == 2 and p[0] == "delay":
            await asyncio.sleep(float(p[1]))
        return None
    return process_request


def make_handler(recorder):
    async def echo(ws):
        async for message in ws:
            if isinstance(message, str):
                recorder.write(event="message", type="text", data=message)
            else:
                recorder.write(event="message", type="binary", data=message.hex())
            await ws.send(message)

    async def handler(ws, path):
        p = parts(path)
        try:
            if len(p) == 2 and p[0] == "close":
                # Give the client time to see the connection open first.
                await asyncio.sleep(SETTLE_S)
                await ws.close(code=int(p[1]))
            elif p == ["send"]:
                for message in ("hello", b"\x00\x01\x02\xff", "", b""):
                    await ws.send(message)
            elif len(p) == 2 and p[0] == "big":
                await asyncio.sleep(SETTLE_S)
                await ws.send(bytes(int(p[1])))
            await echo(ws)
        except websockets.ConnectionClosed:
            pass
        await ws.wait_closed()
        recorder.write(event="closed", code=ws.close_code, reason=ws.close_reason)
    return handler


async def serve(args):
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    recorder = Recorder(args.record)
    server = await websockets.serve(make_handler(recorder), "127.0.0.1", args.port,
                                    process_request=make_process_request(recorder),
                                    ssl=context, max_size=None, ping_interval=None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Future()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--record")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--watch-stdin", action="store_true")
    args = parser.parse_args()

    # Failed handshakes are the point of several tests: keep stderr quiet.
    logging.getLogger("websockets").setLevel(logging.CRITICAL)
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)

    if args.watch_stdin:
        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()

    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
