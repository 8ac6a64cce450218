#!/usr/bin/python3
"""Identity service stand-in for the tests, on loopback only.

Any POST outside /control/ is a token request. A well-formed
password-authentication document is answered with 201, a JSON token document
and an X-Subject-Token header carrying a new token each time ("tok-1",
"tok-2", ...); anything else with 400 and no token. The mode set through
/control/mode changes the answer to a failure:

  ok        the normal answer
  401       401 with an error document, no token header
  500       500 with an error page, no token header
  noheader  201 with the token document but without the header
  slow      waits --delay seconds (default 8) before the normal answer

Control routes (GET):
  /control/mode?set=NAME[&delay=SECONDS]   set the mode
  /control/count                           token requests seen (started)
  /control/last                            JSON: body, content_type and
                                           headers of the last token request
                                           (or upload)

A few plain routes serve the HTTP client's tests:
  GET  /page                 a text page
  GET  /missing              404 with a page
  GET  /raw-headers          header lines written byte for byte (odd spacing,
                             tabs, colons in values)
  GET|POST /redirect         302 to /final with headers X-Hop and X-Redirect-Only
  GET|POST /final            200 with header X-Hop: final
  GET  /whoami               the Authorization header received
  GET  /text?bytes=N[&chunked=1][&delay=SECONDS][&status=CODE]
                             N bytes of text ("speak " repeated) with status
                             CODE (200), after SECONDS; chunked: without a
                             Content-Length
  PUT  /upload               stores the body; /control/last shows it

Prints the bound port on the first line of standard output. With --cert and
--key it speaks HTTPS. With --watch-stdin it exits once standard input reaches
its end, so a test that dies does not leave it behind.
"""

import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

MODES = ("ok", "401", "500", "noheader", "slow")


class State:
    def __init__(self, delay):
        self.lock = threading.Lock()
        self.mode = "ok"
        self.delay = delay
        self.count = 0
        self.last = {"body": "", "content_type": ""}


def is_password_auth(doc):
    """The password-authentication request of the Identity API v3, nothing more."""
    try:
        auth = doc["auth"]
        identity = auth["identity"]
        user = identity["password"]["user"]
        ok = (
            set(doc) == {"auth"}
            and set(auth) == {"identity", "scope"}
            and set(identity) == {"methods", "password"}
            and identity["methods"] == ["password"]
            and set(identity["password"]) == {"user"}
            and set(user) == {"name", "password", "domain"}
            and set(user["domain"]) == {"name"}
            and set(auth["scope"]) == {"project"}
            and set(auth["scope"]["project"]) == {"name"}
        )
        strings = (user["name"], user["password"], user["domain"]["name"],
                   auth["scope"]["project"]["name"])
        return ok and all(isinstance(s, str) for s in strings)
    except (KeyError, TypeError):
        return False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None  # set in main

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    def reply(self, status, body, headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def describe(self, body):
        return {"body": body.decode("utf-8", "replace"),
                "content_type": self.headers.get("Content-Type", ""),
                "headers": {k: v for k, v in self.headers.items()}}

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        url = urlsplit(self.path)
        st = self.state
        if url.path == "/control/mode":
            query = parse_qs(url.query)
            mode = query.get("set", [""])[0]
            if mode not in MODES:
                return self.reply(400, "unknown mode\n")
            with st.lock:
                st.mode = mode
                if "delay" in query:
                    st.delay = float(query["delay"][0])
            return self.reply(200, mode + "\n")
        if url.path == "/control/count":
            with st.lock:
                return self.reply(200, "%d\n" % st.count)
        if url.path == "/control/last":
            with st.lock:
                return self.reply(200, json.dumps(st.last))
        if url.path == "/page":
            return self.reply(200, "hello from the stub\n", [("Content-Type", "text/plain")])
        if url.path == "/missing":
            return self.reply(404, "no such page\n", [("Content-Type", "text/plain")])
        if url.path == "/raw-headers":
            return self.raw_headers()
        if url.path in ("/redirect", "/final"):
            return self.redirect_chain(url.path)
        if url.path == "/whoami":
            return self.reply(200, self.headers.get("Authorization", ""))
        if url.path == "/text":
            return self.text(parse_qs(url.query))
        return self.reply(404, "not found\n")

    def text(self, query):
        size = int(query.get("bytes", ["0"])[0])
        time.sleep(float(query.get("delay", ["0"])[0]))
        data = (b"speak " * (size // 6 + 1))[:size]
        status = int(query.get("status", ["200"])[0])
        if query.get("chunked", ["0"])[0] != "1":
            return self.reply(status, data, [("Content-Type", "text/plain")])
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for i in range(0, size, 65536):
            piece = data[i:i + 65536]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\n\r\n")

    def do_PUT(self):
        body = self.read_body()
        if urlsplit(self.path).path != "/upload":
            return self.reply(404, "not found\n")
        with self.state.lock:
            self.state.last = self.describe(body)
        return self.reply(200, "stored\n")

    def do_POST(self):
        body = self.read_body()
        path = urlsplit(self.path).path
        if path in ("/redirect", "/final"):
            return self.redirect_chain(path)
        st = self.state
        with st.lock:
            st.count += 1
            n = st.count
            mode, delay = st.mode, st.delay
            st.last = self.describe(body)
        if mode == "slow":
            time.sleep(delay)
        try:
            doc = json.loads(body)
        except ValueError:
            doc = None
        if not is_password_auth(doc):
            return self.reply(400, '{"error":"not a password-authentication request"}')
        if mode == "401":
            return self.reply(401, '{"error":{"code":401,"title":"Unauthorized"}}')
        if mode == "500":
            return self.reply(500, "internal error\n")
        token_doc = json.dumps({"token": {"methods": ["password"], "issued": n}})
        headers = [("Content-Type", "application/json")]
        if mode != "noheader":
            headers.append(("X-Subject-Token", "tok-%d" % n))
        return self.reply(201, token_doc, headers)

    def raw_headers(self):
        body = b"raw\n"
        lines = [
            b"HTTP/1.1 200 OK\r\n",
            b"X-Subject-Token: abc\r\n",
            b" Content-Type : text/plain \r\n",
            b"X-Target: http://127.0.0.1:8080/a:b\r\n",
            b"X-Tabbed:\tvalue\r\n",
            b"X-Blank:   \r\n",
            b"X-Twice: first\r\n",
            b"X-Twice: second\r\n",
            b"Content-Length: %d\r\n" % len(body),
            b"\r\n",
        ]
        self.wfile.write(b"".join(lines) + body)

    def redirect_chain(self, path):
        if path == "/redirect":
            return self.reply(302, "moved\n", [("Location", "/final"), ("X-Hop", "redirect"),
                                               ("X-Redirect-Only", "yes")])
        return self.reply(200, "final\n", [("X-Hop", "final")])

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (a time-out test)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--delay", type=float, default=8.0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--watch-stdin", action="store_true")
    args = parser.parse_args()

    if args.watch_stdin:
        def watch():
            while sys.stdin.buffer.read(4096):
                pass
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()

    Handler.state = State(args.delay)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
