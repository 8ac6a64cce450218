#!/usr/bin/python3
"""Synthesis service stand-in for the session and transport tests, on loopback.

Speaks the synthesis protocol over its own small WebSocket server (stdlib
asyncio), so that every byte it writes is under its control: it can answer a
handshake wrongly, ignore a close frame or keep a TCP connection open.

A connection on any path outside /control/ is one synthesis. The client's
first text message is taken as its START command; the stub answers it with
{"trace_id": "trace-<n>", "resp_type": "START"}, sends the audio as binary
frames of uneven sizes, then {"trace_id": "trace-<n>", "resp_type": "END"},
and waits for the client to close (it answers the close frame and closes the
TCP connection). A text message received later (an END command) is recorded.

The audio is the first BYTES bytes of a pattern in which byte i is
1 + i % 251 (never zero), or with --audio FILE the bytes of FILE as they are.

Settings (defaults in brackets), set for every later connection with
  GET /control/mode?set=MODE&NAME=VALUE...
(names not given go back to their defaults), or for one connection with the
same names in the query string of its URL (mode=MODE&NAME=VALUE...):

  mode          what the connection does [ok]:
    ok                the synthesis as above
    badjson           answers START with text that is not JSON, then sends
                      the audio and the END reply
    badtype           the same with an unknown "resp_type" in place of START
    notrace           the same with a "trace_id" that is not a string
    endonly           sends the audio and the END reply, never a START reply
    dropmid           START reply, then the audio up to pause_at, then closes
                      the TCP connection without a close frame
    noend             START reply and the audio, never the END reply
    startagain        as ok, then a second START reply after the END reply
    ignoreclose       as ok, but never answers the client's close frame and
                      keeps the TCP connection open
    closeopen         as ok, answers the close frame but keeps the TCP
                      connection open
    closeafterupgrade answers the upgrade, then closes the TCP connection
    badaccept         answers the upgrade with a wrong Sec-WebSocket-Accept
  bytes         audio bytes sent (pattern only) [3200]
  chunks        frame sizes in bytes, comma-separated, used in turn
                [1,159,320,77,641,2,1000]
  early         audio bytes sent before the START reply, out of the total [0]
  delay         milliseconds before the first audio frame (after the START
                reply, unless early audio comes first) [0]
  pause         pause after pause_at bytes of audio: milliseconds, or "gate"
                to wait for GET /control/go [0]
  pause_at      audio bytes before the pause [half of the audio]
  hold          milliseconds before the handshake is answered [0]
  refuse        HTTP status that refuses the handshake [none]
  refuse_times  handshakes refused, then served; -1 for all [-1]. Counted
                from the last /control/mode for its settings, and for each
                query string apart

Control routes (GET, plain HTTP):
  /control/mode?set=MODE&...  replace the settings; answers MODE
  /control/go                 release the connections waiting at a gate (and
                              every later one until the next /control/mode)
  /control/count              handshakes received so far

With --record FILE every event is appended to FILE as one JSON object a line
("conn" numbers the connections from 1 in handshake order):
  {"event": "tls", "sni": server name sent by the client, or null}
  {"event": "handshake", "conn", "path", "headers": [[name, value], ...],
   "answer": HTTP status answered}
  {"event": "message", "conn", "type": "text"|"binary", "data": text or hex}
  {"event": "reply", "conn", "data": the text frame sent}
  {"event": "audio", "conn", "bytes": audio bytes sent so far, "done": bool}
     (once before a pause and once at the end of the audio)
  {"event": "closed", "conn", "code", "reason"}  (the client's close frame;
     code null when the TCP connection ended without one)

Prints the bound port on the first line of standard output. With --cert and
--key it speaks TLS. With --watch-stdin it exits once standard input reaches
its end, so a test that dies does not leave it behind. Serves any number of
connections at once.
"""

import argparse
import asyncio
import base64
import hashlib
import http
import json
import os
import resource
import ssl
import struct
import sys
import threading
from urllib.parse import parse_qs, urlsplit

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MODES = ("ok", "badjson", "badtype", "notrace", "endonly", "dropmid", "noend", "startagain",
         "ignoreclose", "closeopen", "closeafterupgrade", "badaccept")
DEFAULTS = {
    "mode": "ok",
    "bytes": "3200",
    "chunks": "1,159,320,77,641,2,1000",
    "early": "0",
    "delay": "0",
    "pause": "0",
    "pause_at": "",
    "hold": "0",
    "refuse": "",
    "refuse_times": "-1",
}
MAX_HEAD = 65536
MAX_MESSAGE = 1 << 24

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


class Settings:
    def __init__(self, values):
        v = dict(DEFAULTS)
        v.update({k: val for k, val in values.items() if k in DEFAULTS})
        if v["mode"] not in MODES:
            raise ValueError("unknown mode " + v["mode"])
        self.mode = v["mode"]
        self.bytes = int(v["bytes"])
        self.chunks = [int(c) for c in v["chunks"].split(",") if c.strip()]
        if not self.chunks or min(self.chunks) <= 0:
            raise ValueError("chunk sizes must be positive")
        self.early = int(v["early"])
        self.delay = int(v["delay"]) / 1000.0
        self.gate = v["pause"] == "gate"
        self.pause = 0.0 if self.gate else int(v["pause"]) / 1000.0
        self.pause_at = int(v["pause_at"]) if v["pause_at"] else None
        self.hold = int(v["hold"]) / 1000.0
        self.refuse = int(v["refuse"]) if v["refuse"] else None
        self.refuse_times = int(v["refuse_times"])


class Stub:
    def __init__(self, args):
        self.record_path = args.record
        self.audio_file = args.audio
        self.settings = Settings({})
        # Handshakes refused, by where their settings came from: "" for the
        # settings of /control/mode (reset there), else the URL's query.
        self.refused = {}
        self.gate = asyncio.Event()
        self.count = 0
        self.file_audio = None
        self.patterns = {}

    def record(self, **event):
        if not self.record_path:
            return
        with open(self.record_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(event) + "\n")

    def audio(self, settings):
        if self.audio_file:
            if self.file_audio is None:
                with open(self.audio_file, "rb") as f:
                    self.file_audio = f.read()
            return self.file_audio
        if settings.bytes not in self.patterns:
            self.patterns[settings.bytes] = bytes(1 + i % 251 for i in range(settings.bytes))
        return self.patterns[settings.bytes]

    # --- connections -------------------------------------------------------

    async def serve_client(self, reader, writer):
        try:
            await self.serve_one(reader, writer)
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                ssl.SSLError, ValueError):
            pass
        finally:
            # Flush what is queued and close; a peer that never finishes the
            # TLS shutdown is cut off.
            writer.close()
            try:
                await asyncio.wait_for(writer.wait_closed(), 10)
            except (asyncio.TimeoutError, ConnectionError, ssl.SSLError):
                writer.transport.abort()

    async def serve_one(self, reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target = lines[0].split(" ")[:2]
        headers = []
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers.append([name.strip(), value.strip()])
        url = urlsplit(target)
        if url.path.startswith("/control/"):
            await self.control(writer, url)
            return

        self.count += 1
        conn = self.count
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        settings = Settings(query) if query else self.settings
        if settings.hold:
            await asyncio.sleep(settings.hold)

        source = url.query if query else ""
        refused = self.refused.get(source, 0)
        if settings.refuse is not None and (settings.refuse_times < 0 or
                                            refused < settings.refuse_times):
            self.refused[source] = refused + 1
            self.record(event="handshake", conn=conn, path=target, headers=headers,
                        answer=settings.refuse)
            body = b"refused\n"
            phrase = http.HTTPStatus(settings.refuse).phrase
            writer.write(("HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
                          "Connection: close\r\n\r\n" % (settings.refuse, phrase, len(body))).encode()
                         + body)
            await writer.drain()
            return

        key = next((v for k, v in headers if k.lower() == "sec-websocket-key"), None)
        if method != "GET" or key is None:
            self.record(event="handshake", conn=conn, path=target, headers=headers, answer=400)
            writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            await writer.drain()
            return
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        if settings.mode == "badaccept":
            accept = base64.b64encode(hashlib.sha1(b"not the key" + GUID).digest()).decode()
        self.record(event="handshake", conn=conn, path=target, headers=headers, answer=101)
        writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        await writer.drain()
        if settings.mode in ("closeafterupgrade", "badaccept"):
            if settings.mode == "badaccept":
                await self.keep_open(reader)
            return
        await Connection(self, conn, settings, reader, writer).run()

    async def keep_open(self, reader):
        """Reads and drops whatever comes until the client closes its side."""
        while await reader.read(4096):
            pass

    async def control(self, writer, url):
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        status, body = 200, ""
        if url.path == "/control/mode":
            try:
                values = dict(query)
                values["mode"] = values.pop("set", "ok")
                self.settings = Settings(values)
                self.refused.pop("", None)
                self.gate = asyncio.Event()
                body = self.settings.mode + "\n"
            except ValueError as e:
                status, body = 400, str(e) + "\n"
        elif url.path == "/control/go":
            self.gate.set()
            body = "go\n"
        elif url.path == "/control/count":
            body = "%d\n" % self.count
        else:
            status, body = 404, "not found\n"
        data = body.encode()
        writer.write(("HTTP/1.0 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                      % (status, http.HTTPStatus(status).phrase, len(data))).encode() + data)
        await writer.drain()


class Connection:
    """One upgraded connection: the synthesis and the client's frames."""

    def __init__(self, stub, conn, settings, reader, writer):
        self.stub = stub
        self.conn = conn
        self.settings = settings
        self.reader = reader
        self.writer = writer
        self.gate = stub.gate
        self.closed = asyncio.Event()   # the client's close frame, or the end of TCP
        self.started = asyncio.Event()  # the START command
        self.close_answered = False

    async def run(self):
        synthesis = asyncio.ensure_future(self.synthesize())
        await self.receive()
        if not synthesis.done():
            synthesis.cancel()
        try:
            await synthesis
        except (asyncio.CancelledError, ConnectionError):
            pass

    def send_frame(self, opcode, payload):
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
        self.writer.write(head + payload)

    async def reply(self, text):
        if self.closed.is_set():
            return
        self.stub.record(event="reply", conn=self.conn, data=text)
        self.send_frame(OP_TEXT, text.encode())
        await self.writer.drain()

    async def synthesize(self):
        s = self.settings
        trace = "trace-%d" % self.conn
        audio = self.stub.audio(s)
        pause_at = len(audio) // 2 if s.pause_at is None else min(s.pause_at, len(audio))
        pending = s.gate or s.pause > 0 or s.mode == "dropmid"
        sent = 0
        turn = 0

        async def send_audio(upto):
            nonlocal sent, turn
            if sent == 0 and upto > 0 and s.delay:
                await asyncio.sleep(s.delay)
            while sent < upto and not self.closed.is_set():
                n = min(s.chunks[turn % len(s.chunks)], upto - sent)
                turn += 1
                self.send_frame(OP_BINARY, audio[sent:sent + n])
                sent += n
                await self.writer.drain()

        async def send_upto(limit):
            """Sends the audio up to limit, pausing once at pause_at; False
            when the connection was dropped there."""
            nonlocal pending
            if pending and pause_at <= limit:
                pending = False
                await send_audio(pause_at)
                self.stub.record(event="audio", conn=self.conn, bytes=sent, done=False)
                if s.mode == "dropmid":
                    # What was sent still arrives; then the TCP connection
                    # ends without a close frame.
                    self.writer.close()
                    return False
                if s.gate:
                    await self.gate.wait()
                else:
                    await asyncio.sleep(s.pause)
            await send_audio(limit)
            return True

        # Wait for the START command (or the client going away).
        waits = [asyncio.ensure_future(self.started.wait()),
                 asyncio.ensure_future(self.closed.wait())]
        await asyncio.wait(waits, return_when=asyncio.FIRST_COMPLETED)
        for w in waits:
            w.cancel()
        if self.closed.is_set():
            return
        if not await send_upto(min(s.early, len(audio))):
            return
        # The bad replies take the START reply's place; audio and END follow.
        if s.mode == "badjson":
            await self.reply('{"trace_id": "%s", "resp_type": ' % trace)
        elif s.mode == "badtype":
            await self.reply(json.dumps({"trace_id": trace, "resp_type": "MIDDLE"}))
        elif s.mode == "notrace":
            await self.reply(json.dumps({"trace_id": self.conn, "resp_type": "START"}))
        elif s.mode != "endonly":
            await self.reply(json.dumps({"trace_id": trace, "resp_type": "START"}))
        if not await send_upto(len(audio)):
            return
        self.stub.record(event="audio", conn=self.conn, bytes=sent, done=True)
        if s.mode != "noend" and not self.closed.is_set():
            await self.reply(json.dumps({"trace_id": trace, "resp_type": "END"}))
        if s.mode == "startagain":
            await self.reply(json.dumps({"trace_id": trace, "resp_type": "START"}))

    async def read_frame(self):
        b1, b2 = await self.reader.readexactly(2)
        opcode = b1 & 0x0F
        n = b2 & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", await self.reader.readexactly(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", await self.reader.readexactly(8))
        if n > MAX_MESSAGE:
            raise ValueError("frame too large")
        mask = await self.reader.readexactly(4) if b2 & 0x80 else b"\0\0\0\0"
        data = bytearray(await self.reader.readexactly(n))
        for i in range(n):
            data[i] ^= mask[i % 4]
        return bool(b1 & 0x80), opcode, bytes(data)

    async def receive(self):
        message, kind = b"", None
        try:
            while True:
                fin, opcode, data = await self.read_frame()
                if opcode == OP_PING:
                    self.send_frame(OP_PONG, data)
                    continue
                if opcode == OP_PONG:
                    continue
                if opcode == OP_CLOSE:
                    await self.on_close_frame(data)
                    return
                if opcode != OP_CONT:
                    message, kind = b"", opcode
                message += data
                if not fin:
                    continue
                if kind == OP_TEXT:
                    text = message.decode("utf-8", "replace")
                    self.stub.record(event="message", conn=self.conn, type="text", data=text)
                    self.started.set()
                else:
                    self.stub.record(event="message", conn=self.conn, type="binary",
                                     data=message.hex())
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, ValueError):
            self.stub.record(event="closed", conn=self.conn, code=None, reason="")
            self.closed.set()

    async def on_close_frame(self, data):
        code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else None
        reason = data[2:].decode("utf-8", "replace")
        self.stub.record(event="closed", conn=self.conn, code=code, reason=reason)
        self.closed.set()
        mode = self.settings.mode
        if mode != "ignoreclose":
            self.send_frame(OP_CLOSE, data[:2])
            await self.writer.drain()
        if mode in ("ignoreclose", "closeopen"):
            # Keep the TCP connection until the client gives up on it.
            while await self.reader.read(4096):
                pass
            return
        # The server closes the TCP connection first (serve_client).


async def serve(args):
    context = None
    stub = Stub(args)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

        def note_sni(ssl_object, name, ctx):
            stub.record(event="tls", sni=name)
        context.sni_callback = note_sni
    server = await asyncio.start_server(stub.serve_client, "127.0.0.1", args.port, ssl=context,
                                        limit=MAX_HEAD, backlog=1024)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--record")
    parser.add_argument("--audio", help="file whose bytes are sent as the audio")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--watch-stdin", action="store_true")
    args = parser.parse_args()

    # One descriptor per connection: allow as many as the hard limit does.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and (hard == resource.RLIM_INFINITY or soft < hard):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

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
