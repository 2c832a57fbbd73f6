#!/usr/bin/env python3
"""A stand-in for a Jellyfin media server, for tests and demos.

It answers the calls Vandrel makes the way a current Jellyfin does:

  POST /Users/AuthenticateByName  configured user/password pairs; the user name matches
                                  regardless of letter case, the answer carries the
                                  server's own spelling; 401 otherwise
  POST /Library/Media/Updated     any valid token: 204
  POST /Library/Refresh           an administrator's token: 204; other users 403; GET 405

A missing or unknown token gets 401. Tokens are read from
Authorization: MediaBrowser Token="...", X-MediaBrowser-Token or X-Emby-Token.

Control endpoints for tests:
  GET  /_standin/requests   the recorded requests, as a JSON list
  POST /_standin/reset      forget them and return to the start-up delay and mode
  POST /_standin/config     {"delay": seconds, "mode": "normal|badjson|status500|hang"}

Modes: badjson answers every authentication with 200 and a body that is not JSON;
status500 answers every media-server call with 500; hang never answers.
"""

import argparse
import hashlib
import json
import re
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODES = ("normal", "badjson", "status500", "hang")
SERVER_ID = "5e1d0c7a2b3f4e6d8c9a0b1c2d3e4f50"


class State:
    """Everything the handlers share, under one lock."""

    def __init__(self, users, delay, mode, record_file):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.users = users  # lower-case name -> (name, password, admin)
        self.tokens = {}    # token -> name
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


def token_of(headers):
    auth = headers.get("Authorization", "")
    scheme, _, params = auth.partition(" ")
    if scheme.lower() in ("mediabrowser", "emby"):
        m = re.search(r'(?:^|[ ,])Token="([^"]*)"', params, re.IGNORECASE)
        if m:
            return m.group(1)
    return headers.get("X-MediaBrowser-Token") or headers.get("X-Emby-Token")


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
        self.send_response(code)
        if body:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def answer_json(self, code, value):
        self.answer(code, json.dumps(value).encode(), "application/json; charset=utf-8")

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def dispatch(self, method):
        # http.server folds a leading "//" into "/"; the target as sent is what counts here.
        self.path = self.requestline.split(" ")[1]
        body = self.read_body()
        if self.path.startswith("/_standin/"):
            return self.control(method, body)
        st = self.state
        st.record({"method": method, "path": self.path,
                   "headers": [[k, v] for k, v in self.headers.items()],
                   "body": body.decode("utf-8", errors="replace")})
        with st.lock:
            delay, mode = st.delay, st.mode
        if mode == "hang":
            st.hang()
            self.close_connection = True
            return
        time.sleep(delay)
        if mode == "status500":
            return self.answer(500, b"Internal Server Error")
        route = {"/Users/AuthenticateByName": self.authenticate,
                 "/Library/Media/Updated": self.media_updated,
                 "/Library/Refresh": self.refresh}.get(self.path.split("?")[0])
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
        token = secrets.token_hex(16)
        with self.state.lock:
            self.state.tokens[token] = entry[0].lower()
        self.answer_json(200, {"AccessToken": token,
                               "User": {"Id": user_id(entry[0]), "Name": entry[0]},
                               "ServerId": SERVER_ID})

    def caller(self):
        """The configured user the request's token belongs to, or None."""
        token = token_of(self.headers)
        with self.state.lock:
            name = self.state.tokens.get(token) if token else None
        return self.state.users.get(name) if name else None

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
