#!/usr/bin/env python3
"""A stand-in for a Jellyfin media server, for tests and demos.

It answers the calls Vandrel makes the way a current Jellyfin does:

  POST /Users/AuthenticateByName  configured user/password pairs; the user name matches
                                  regardless of letter case, the answer carries the
                                  server's own spelling; 401 otherwise. As Jellyfin does,
                                  it first deletes every token the same user holds for
                                  the same DeviceId (of the Authorization header)
  POST /Library/Media/Updated     any valid token: 204
  POST /Library/Refresh           an administrator's token: 204; other users 403; GET 405
  POST /Sessions/Logout           any valid token: deletes it, 204

A missing, unknown or deleted token gets 401. Tokens are read from
Authorization: MediaBrowser Token="...", X-MediaBrowser-Token or X-Emby-Token.

Control endpoints for tests:
  GET  /_standin/requests   the recorded requests, as a JSON list; each has the "status"
                            it was answered with once it was answered
  POST /_standin/reset      forget them (tokens stay) and return to the start-up delay and mode
  POST /_standin/config     {"delay": seconds, "mode": one of MODES}

Modes: badjson answers every authentication with 200 and a body that is not JSON;
status500 answers every media-server call with 500; hang never answers. The hostile
modes change only a good authentication's answer: huge pads it to 64 MiB, hugetoken gives
an 8 KiB token, nouser leaves the user out, emptyname gives the user an empty name, and
oddname a name with control characters.
"""

import argparse
import gc
import hashlib
import http.client
import json
import re
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODES = ("normal", "badjson", "status500", "hang", "huge", "hugetoken", "nouser", "emptyname", "oddname")
SERVER_ID = "5e1d0c7a2b3f4e6d8c9a0b1c2d3e4f50"


class State:
    """Everything the handlers share, under one lock."""

    def __init__(self, users, delay, mode, record_file):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.users = users  # lower-case name -> (name, password, admin)
        self.tokens = {}    # token -> (lower-case name, device id)
        self.requests = []
        self.start = (delay, mode)
        self.delay, self.mode = delay, mode
        self.record_file = record_file

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            if self.record_file:
                with open(self.record_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")
            if len(self.requests) % 256 == 0:
                # The record grows for the life of the process, and the cycle collector's
                # full passes over it held every answer up for as much as 0.1 s once it
                # was long. What is recorded so far is moved out of its sight; the
                # collection first only looks at what came since the last time.
                gc.collect()
                gc.freeze()
        return entry

    def configure(self, delay, mode):
        with self.changed:
            self.delay, self.mode = delay, mode
            self.changed.notify_all()

    def hang(self):
        """Holds the request unanswered until the mode changes (at most ten minutes)."""
        with self.changed:
            self.changed.wait_for(lambda: self.mode != "hang", timeout=600)


def parse_users(text):
    users = {}
    for item in filter(None, text.split(",")):
        name, password, *flags = item.split(":")
        users[name.lower()] = (name, password, "admin" in flags)
    return users


def user_id(name):
    return hashlib.md5(name.encode()).hexdigest()


def device_of(headers):
    m = re.search(r'(?:^|[ ,])DeviceId="([^"]*)"', headers.get("Authorization", ""), re.IGNORECASE)
    return m.group(1) if m else ""


def token_of(headers):
    auth = headers.get("Authorization", "")
    scheme, _, params = auth.partition(" ")
    if scheme.lower() in ("mediabrowser", "emby"):
        m = re.search(r'(?:^|[ ,])Token="([^"]*)"', params, re.IGNORECASE)
        if m:
            return m.group(1)
    return headers.get("X-MediaBrowser-Token") or headers.get("X-Emby-Token")


def read_headers(fp, _class=http.client.HTTPMessage):
    """The header block of a request, as http.client.parse_headers gives it (with its limits:
    lines of 64 KiB, 100 fields), but without the e-mail parser, which took a quarter of
    each answer's time. A line without a colon, or a folded one, is refused as Kestrel does."""
    msg = _class()
    for _ in range(101):
        line = fp.readline(65537)
        if len(line) > 65536:
            raise http.client.LineTooLong("header line")
        if line in (b"\r\n", b"\n", b""):
            return msg
        name, colon, value = line.decode("iso-8859-1").partition(":")
        if not colon or not name or name[0] in " \t":
            raise http.client.HTTPException(f"bad header line {line[:80]!r}")
        msg[name] = value.strip(" \t\r\n")
    raise http.client.HTTPException("got more than 100 headers")


# http.server reads every request's header block with this.
http.client.parse_headers = read_headers


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None  # set in main
    quiet = False

    def log_message(self, format, *args):
        if not self.quiet:
            super().log_message(format, *args)

    # --- plumbing

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def answer(self, code, body=b"", content_type="text/plain; charset=utf-8"):
        self.answered(code)
        self.send_response(code)
        if body:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def answered(self, code):
        entry = getattr(self, "entry", None)
        if entry is not None:
            with self.state.lock:
                entry["status"] = code

    def answer_json(self, code, value):
        self.answer(code, json.dumps(value).encode(), "application/json; charset=utf-8")

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def dispatch(self, method):
        # http.server folds a leading "//" into "/"; the target as sent is what counts here.
        self.path = self.requestline.split(" ")[1]
        self.entry = None
        body = self.read_body()
        if self.path.startswith("/_standin/"):
            return self.control(method, body)
        st = self.state
        self.entry = st.record({"method": method, "path": self.path,
                   "headers": [[k, v] for k, v in self.headers.items()],
                   "body": body.decode("utf-8", errors="replace")})
        with st.lock:
            delay, mode = st.delay, st.mode
        if mode == "hang":
            st.hang()
            self.close_connection = True
            return
        if delay > 0:
            # Even a sleep of zero gives up the interpreter for a while (about 0.1 ms).
            time.sleep(delay)
        if mode == "status500":
            return self.answer(500, b"Internal Server Error")
        route = {"/Users/AuthenticateByName": self.authenticate,
                 "/Library/Media/Updated": self.media_updated,
                 "/Library/Refresh": self.refresh,
                 "/Sessions/Logout": self.logout}.get(self.path.split("?")[0])
        if route is None:
            return self.answer(404, b"Not Found")
        route(method, body, mode)

    # --- media-server calls

    def authenticate(self, method, body, mode):
        if method != "POST":
            return self.answer(405)
        if not self.headers.get("Authorization", "").lower().startswith("mediabrowser "):
            return self.answer(400, b"Authorization header with the MediaBrowser scheme required")
        if mode == "badjson":
            return self.answer(200, b"this is not json", "application/json")
        try:
            fields = {k.lower(): v for k, v in json.loads(body).items()}
        except (ValueError, AttributeError):
            return self.answer(400, b"Bad JSON")
        entry = self.state.users.get(str(fields.get("username") or "").lower())
        if entry is None or entry[1] != fields.get("pw"):
            return self.answer(401, b"Unauthorized")
        token = secrets.token_hex(4096) if mode == "hugetoken" else secrets.token_hex(16)
        name, device = entry[0].lower(), device_of(self.headers)
        with self.state.lock:
            # A user's earlier token for the same device is logged out.
            for old in [t for t, owner in self.state.tokens.items() if owner == (name, device)]:
                del self.state.tokens[old]
            self.state.tokens[token] = (name, device)
        user = {"Id": user_id(entry[0]), "Name": entry[0]}
        if mode == "emptyname":
            user["Name"] = ""
        elif mode == "oddname":
            user["Name"] = entry[0] + "\n\x07\u0085x"
        answer = {"AccessToken": token, "User": user, "ServerId": SERVER_ID}
        if mode == "nouser":
            del answer["User"]
        if mode == "huge":
            return self.answer_huge(answer)
        self.answer_json(200, answer)

    def answer_huge(self, answer, size=64 * 1024 * 1024):
        """A valid answer behind a 64 MiB member, written until the client stops reading."""
        head = b'{"Pad":"'
        tail = b'",' + json.dumps(answer).encode()[1:]
        self.answered(200)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(head) + size + len(tail)))
        self.end_headers()
        try:
            self.wfile.write(head)
            block = b"x" * (1024 * 1024)
            for _ in range(size // len(block)):
                self.wfile.write(block)
            self.wfile.write(tail)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def caller(self):
        """The configured user the request's token belongs to, or None."""
        token = token_of(self.headers)
        with self.state.lock:
            owner = self.state.tokens.get(token) if token else None
        return self.state.users.get(owner[0]) if owner else None

    def media_updated(self, method, body, mode):
        if method != "POST":
            return self.answer(405)
        if self.caller() is None:
            return self.answer(401, b"Unauthorized")
        try:
            updates = json.loads(body)["Updates"]
            assert isinstance(updates, list)
        except (ValueError, KeyError, TypeError, AssertionError):
            return self.answer(400, b"Bad JSON")
        self.answer(204)

    def refresh(self, method, body, mode):
        if method != "POST":
            return self.answer(405)
        user = self.caller()
        if user is None:
            return self.answer(401, b"Unauthorized")
        self.answer(204 if user[2] else 403)

    def logout(self, method, body, mode):
        if method != "POST":
            return self.answer(405)
        token = token_of(self.headers)
        with self.state.lock:
            known = self.state.tokens.pop(token, None) if token else None
        self.answer(204 if known else 401)

    # --- control

    def control(self, method, body):
        st = self.state
        if (method, self.path) == ("GET", "/_standin/requests"):
            with st.lock:
                return self.answer_json(200, st.requests)
        if (method, self.path) == ("POST", "/_standin/reset"):
            with st.lock:
                st.requests.clear()
            st.configure(*st.start)
            return self.answer(204)
        if (method, self.path) == ("POST", "/_standin/config"):
            try:
                cfg = json.loads(body)
                delay, mode = float(cfg.get("delay", st.delay)), cfg.get("mode", st.mode)
                assert mode in MODES
            except (ValueError, TypeError, AttributeError, AssertionError):
                return self.answer(400, b"Bad config")
            st.configure(delay, mode)
            return self.answer(204)
        self.answer(404, b"Not Found")


def main():
    p = argparse.ArgumentParser(description="Stand-in Jellyfin server for Vandrel tests and demos.")
    p.add_argument("--port", type=int, default=8096, help="0 picks a free port")
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--users", default="demo:demo",
                   help="name:password[:admin],... e.g. alice:secret:admin,bob:pw")
    p.add_argument("--record", help="append one JSON line per request received")
    p.add_argument("--delay", type=float, default=0.0, help="seconds to wait before answering")
    p.add_argument("--mode", choices=MODES, default="normal")
    p.add_argument("--quiet", action="store_true", help="no request log on stderr")
    args = p.parse_args()

    Handler.state = State(parse_users(args.users), args.delay, args.mode, args.record)
    Handler.quiet = args.quiet
    # Kestrel, which serves a real Jellyfin, listens with a backlog of 512; the standard
    # library's 5 would drop connections once a few dozen logins arrive at once.
    ThreadingHTTPServer.request_queue_size = 512
    server = ThreadingHTTPServer((args.bind, args.port), Handler)
    server.daemon_threads = True
    host, port = server.server_address[:2]
    print(f"standin listening on {host}:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
