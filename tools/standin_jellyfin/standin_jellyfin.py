#!/usr/bin/env python3
"""A stand-in for a Jellyfin media server, for tests and demos.

It answers the calls Vandrel makes the way a current Jellyfin (10.11) does, with its rules:

  POST /Users/AuthenticateByName  400 without a MediaBrowser Authorization header naming
                                  Client, Device, DeviceId and Version, or with a blank
                                  Username. Then, as Jellyfin's UserManager and
                                  SessionManager check in this order: an unknown name 401;
                                  a disabled (or locked) account 403; a user without remote
                                  access whose client is not in the LAN 403; a user outside
                                  their access schedule 403 (these three whatever the
                                  password); a wrong password 401, counted, and the account
                                  is locked (disabled) when the count reaches the lock-out
                                  limit; a device the user may not use 403; a user at their
                                  session limit 403. A good login resets the count, deletes
                                  the user's earlier tokens for the same DeviceId and answers
                                  a token. Names match regardless of letter case; the answer
                                  carries the server's own spelling.
  POST /Library/Media/Updated     any valid token: 204 (400 for an update without a Path);
                                  each path is then rescanned after the rescan delay, if it
                                  lies in a library folder and no ignore pattern matches it
  POST /Library/Refresh           an administrator's token: 204; other users 403
  POST /Sessions/Logout           any valid token: deletes it, 204
  GET  /System/Info/Public        the server's public information, no token needed

A missing, unknown or deleted token gets 401; a user without remote access calling from
outside the LAN gets 403. Tokens are read only from Authorization: MediaBrowser Token="..."
or the ApiKey query parameter: legacy authorization (X-Emby-Authorization, X-Emby-Token,
X-MediaBrowser-Token, the Emby scheme, api_key) is off, as in a current Jellyfin. The
header's keys are case-sensitive and its values URL-decoded, as Jellyfin parses them.

The client's address is the connection's, or, when the connection comes from a known proxy
(--known-proxies; with any given, loopback counts too, as ASP.NET's defaults stay), the one
X-Forwarded-For names, read from the right past every known proxy. The LAN is --lan, by
default loopback and the private ranges. With --no-remote-access every call from outside
the LAN is answered 503, as Jellyfin's "allow remote connections" switch does.

With --base-url, a path outside it is answered 302 towards the web page, as Jellyfin's
BaseUrlRedirectionMiddleware does; the control endpoints stay where they are.

Users: --users name:password[:flag]... with the flags admin, disabled, noremote (no remote
access), offschedule (outside the access schedule now), devices=ID|ID (only these devices;
"devices=" refuses every one), maxsessions=N and lockout=N (this user's lock-out limit;
0 never locks). --lockout sets everyone else's (default 3, Jellyfin's default once an
administrator saved the user's policy).

Control endpoints for tests:
  GET  /_standin/requests   the recorded requests, as a JSON list; each has the "client"
                            address judged as above, and the "status" it was answered with
                            once it was answered
  GET  /_standin/users      each user's state: failed logins, disabled, tokens held
  GET  /_standin/rescans    the paths rescanned so far, in order
  POST /_standin/reset      forget requests and rescans (tokens stay), return every user to
                            their start-up policy and the server to its start-up delay and mode
  POST /_standin/config     {"delay": seconds, "mode": one of MODES,
                             "users": {"name": {"disabled": bool, "failures": n, ...}}}

Modes: badjson answers every authentication with 200 and a body that is not JSON;
status500 answers every media-server call with 500; html answers every one with 200 and a
web page; hang never answers. The hostile modes change only a good authentication's answer:
huge pads it to 64 MiB, hugetoken gives an 8 KiB token, nouser leaves the user out,
emptyname gives the user an empty name, and oddname a name with control characters.
"""

import argparse
import copy
import gc
import hashlib
import http.client
import ipaddress
import json
import posixpath
import re
import secrets
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODES = ("normal", "badjson", "status500", "html", "hang", "huge", "hugetoken", "nouser", "emptyname", "oddname")
SERVER_ID = "5e1d0c7a2b3f4e6d8c9a0b1c2d3e4f50"
# What a production Jellyfin writes in the body of every refusal its exception middleware makes.
ERROR_BODY = b"Error processing request."
# Jellyfin's fallback LAN when none is configured (NetworkManager.InitializeLan).
DEFAULT_LAN = "127.0.0.0/8,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,::1/128,fec0::/10,fc00::/7"
HTML_PAGE = b"<!DOCTYPE html><html><head><title>Welcome</title></head><body>Not Jellyfin</body></html>"

# Emby.Server.Implementations/Library/IgnorePatterns.cs, matched without regard to case.
IGNORE_PATTERNS = [
    "**/small.jpg", "**/albumart.jpg",
    *[f"**/{stem}.{'?' * n}" for stem in ("sample", "*.sample", "minta", "*.minta") for n in range(1, 6)],
    "**/sample/*", "**/minta/*",
    *[p for d in ("metadata", "ps3_update", "ps3_vprm", "extrafanart", "extrathumbs", ".actors", ".wd_tv",
                  "lost+found", "subs", ".snapshots", ".snapshot", "TempRec", "TempSBE", "eaDir", "@eaDir",
                  "#recycle", "@Recycle", ".@__thumb", "$RECYCLE.BIN", "System Volume Information", ".grab", ".zfs")
      for p in (f"**/{d}/**", f"**/{d}")],
    "**/*.trickplay", "**/*.trickplay/**",
    "**/.*", "**/thumbs.db", "**/*.bts", "**/*.sync",
]


def glob_regex(pattern):
    """A DotNet.Glob pattern as a regular expression: ** any number of path segments, * and ?
    within one segment."""
    out, i = [], 0
    while i < len(pattern):
        if pattern.startswith("**/", i):
            out.append("(?:.*/)?")
            i += 3
        elif pattern.startswith("**", i):
            out.append(".*")
            i += 2
        elif pattern[i] == "*":
            out.append("[^/]*")
            i += 1
        elif pattern[i] == "?":
            out.append("[^/]")
            i += 1
        else:
            out.append(re.escape(pattern[i]))
            i += 1
    return re.compile("".join(out), re.IGNORECASE | re.DOTALL)


IGNORE_REGEXES = [glob_regex(p) for p in IGNORE_PATTERNS]


def should_ignore(path):
    return any(r.fullmatch(path) for r in IGNORE_REGEXES)


def parse_networks(text):
    nets = []
    for item in filter(None, (t.strip() for t in text.split(","))):
        nets.append(ipaddress.ip_network(item, strict=False))
    return nets


def parse_ip(text):
    """An address as ASP.NET reads an X-Forwarded-For entry: bare, or with a port (an IPv6
    address then in brackets); an IPv4 address mapped into IPv6 counts as the IPv4 one."""
    text = text.strip()
    if text.startswith("["):
        text = text[1:].split("]", 1)[0]
    elif text.count(":") == 1:
        text = text.split(":", 1)[0]
    try:
        addr = ipaddress.ip_address(text)
    except ValueError:
        return None
    return (addr.ipv4_mapped or addr) if addr.version == 6 else addr


class User:
    """A user and their policy, as Jellyfin's dashboard would set it."""

    def __init__(self, name, password, flags, lockout):
        self.name, self.password = name, password
        self.admin = "admin" in flags
        self.disabled = "disabled" in flags
        self.remote = "noremote" not in flags
        self.on_schedule = "offschedule" not in flags
        self.devices = None  # None: every device
        self.max_sessions = 0
        self.lockout = lockout
        self.failures = 0
        for flag in flags:
            key, eq, value = flag.partition("=")
            if key == "devices" and eq:
                self.devices = [d for d in value.split("|") if d]
            elif key == "maxsessions" and eq:
                self.max_sessions = int(value)
            elif key == "lockout" and eq:
                self.lockout = int(value)

    def view(self, tokens):
        return {"name": self.name, "admin": self.admin, "disabled": self.disabled, "remote": self.remote,
                "onSchedule": self.on_schedule, "devices": self.devices, "maxSessions": self.max_sessions,
                "lockout": self.lockout, "failures": self.failures, "tokens": tokens}

    SETTABLE = {"disabled": bool, "remote": bool, "onSchedule": bool, "maxSessions": int, "lockout": int,
                "failures": int, "admin": bool}

    def update(self, changes):
        attr = {"onSchedule": "on_schedule", "maxSessions": "max_sessions"}
        for key, value in changes.items():
            if key == "devices":
                if value is not None and not (isinstance(value, list) and all(isinstance(d, str) for d in value)):
                    raise ValueError("devices")
                self.devices = value
                continue
            kind = self.SETTABLE.get(key)
            if kind is None or type(value) is not kind:
                raise ValueError(key)
            setattr(self, attr.get(key, key), value)


class State:
    """Everything the handlers share, under one lock."""

    def __init__(self, users, delay, mode, record_file, rescan_delay, libraries):
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.users = users  # lower-case name -> User
        self.start_users = copy.deepcopy(users)
        self.tokens = {}    # token -> (lower-case name, device id)
        self.requests = []
        self.rescans = []
        self.pending = {}   # path -> timer of its rescan
        self.start = (delay, mode)
        self.delay, self.mode = delay, mode
        self.record_file = record_file
        self.rescan_delay = rescan_delay
        self.libraries = [lib.rstrip("/") for lib in libraries]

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

    def reset(self):
        with self.lock:
            self.requests.clear()
            self.rescans.clear()
            for timer in self.pending.values():
                timer.cancel()
            self.pending.clear()
            self.users = copy.deepcopy(self.start_users)
        self.configure(*self.start)

    def hang(self):
        """Holds the request unanswered until the mode changes (at most ten minutes)."""
        with self.changed:
            self.changed.wait_for(lambda: self.mode != "hang", timeout=600)

    def tokens_of(self, name):
        return sorted(t for t, owner in self.tokens.items() if owner[0] == name)

    def report_changed(self, path):
        """LibraryMonitor.ReportFileSystemChanged: an ignored path is dropped; any other waits
        the delay, which a new report of the same path starts again, and is then rescanned
        if a library holds it."""
        if should_ignore(path):
            return
        with self.lock:
            old = self.pending.pop(path, None)
            if old:
                old.cancel()
            timer = threading.Timer(self.rescan_delay, self.rescan, args=(path,))
            timer.daemon = True
            self.pending[path] = timer
        timer.start()

    def rescan(self, path):
        with self.lock:
            if self.pending.get(path) is None:
                return
            del self.pending[path]
            if any(path == lib or path.startswith(lib + "/") for lib in self.libraries):
                self.rescans.append(path)


def parse_users(text, lockout):
    users = {}
    for item in filter(None, text.split(",")):
        name, password, *flags = item.split(":")
        users[name.lower()] = User(name, password, flags, lockout)
    return users


def user_id(name):
    return hashlib.md5(name.encode()).hexdigest()


def authorization_parts(value):
    """AuthorizationContext.GetParts: key=value pairs split at commas outside quotes, keys
    trimmed and case-sensitive, values unquoted and URL-decoded."""
    result, escaped, start, key = {}, False, 0, ""
    for i, ch in enumerate(value):
        if ch in '",':
            escaped = (not escaped) == (ch == '"')
            if ch == "," and not escaped:
                if start < i:
                    result[key] = urllib.parse.unquote_plus(value[start:i].strip('"'))
                    key = ""
                start = i + 1
        elif not escaped and ch == "=":
            key = value[start:i].strip()
            start = i + 1
    if start < len(value):
        result[key] = urllib.parse.unquote_plus(value[start:].strip('"'))
    return result


def authorization_of(headers):
    """The Authorization header's pairs when its scheme is MediaBrowser (in any letter case),
    else None. Only the first Authorization header counts."""
    auth = headers.get("Authorization")
    if not auth or " " not in auth:
        return None
    scheme, params = auth.split(" ", 1)
    if scheme.lower() != "mediabrowser":
        return None
    return authorization_parts(params)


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
    base_url = ""
    known_proxies = []  # networks; empty: X-Forwarded-For is ignored
    lan = []
    remote_access = True

    def log_message(self, format, *args):
        if not self.quiet:
            super().log_message(format, *args)

    # --- plumbing

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def answer(self, code, body=b"", content_type="text/plain; charset=utf-8", headers=()):
        self.answered(code)
        self.send_response(code)
        if body:
            self.send_header("Content-Type", content_type)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def refuse(self, code):
        """A refusal as Jellyfin's exception middleware writes it in production."""
        self.answer(code, ERROR_BODY, "text/plain")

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

    def client_address_judged(self):
        """The client as ASP.NET's forwarded-headers middleware leaves it for Jellyfin."""
        remote = parse_ip(self.client_address[0])
        if not self.known_proxies:
            return remote
        trusted = self.known_proxies + [ipaddress.ip_network("127.0.0.0/8"), ipaddress.ip_network("::1/128")]
        forwarded = [e.strip() for v in self.headers.get_all("X-Forwarded-For") or [] for e in v.split(",")]
        for entry in reversed(forwarded):
            if not any(remote.version == n.version and remote in n for n in trusted):
                break
            addr = parse_ip(entry)
            if addr is None:
                break
            remote = addr
        return remote

    def in_lan(self, addr):
        return addr.is_loopback or any(addr.version == n.version and addr in n for n in self.lan)

    def dispatch(self, method):
        # http.server folds a leading "//" into "/"; the target as sent is what counts here.
        self.path = self.requestline.split(" ")[1]
        self.entry = None
        body = self.read_body()
        if self.path.startswith("/_standin/"):
            return self.control(method, body)
        st = self.state
        self.client = self.client_address_judged()
        self.entry = st.record({"method": method, "path": self.path, "client": str(self.client),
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
        if not self.remote_access and not self.in_lan(self.client):
            return self.answer(503)
        path, _, query = self.path.partition("?")
        if self.base_url:
            base = self.base_url
            low = path.lower()
            if low in ("", base.lower(), base.lower() + "/") or not low.startswith(base.lower()):
                target = base + "/web/"
                location = posixpath.relpath(target, posixpath.dirname(path) or "/") + "/"
                return self.answer(302, headers=[("Location", location)])
            path = path[len(base):]
        if mode == "status500":
            return self.answer(500, b"Internal Server Error")
        if mode == "html":
            return self.answer(200, HTML_PAGE, "text/html")
        route = {("POST", "/Users/AuthenticateByName"): self.authenticate,
                 ("POST", "/Library/Media/Updated"): self.media_updated,
                 ("POST", "/Library/Refresh"): self.refresh,
                 ("POST", "/Sessions/Logout"): self.logout,
                 ("GET", "/System/Info/Public"): self.info}
        handler = route.get((method, path))
        if handler is None:
            known = any(p.lower() == path.lower() for _, p in route)
            return self.answer(405 if known else 404)
        handler(body, mode, urllib.parse.parse_qs(query))

    # --- media-server calls

    def authenticate(self, body, mode, query):
        # SessionManager.AuthenticateNewSessionInternal: each of these must be there.
        auth = authorization_of(self.headers) or {}
        if any(not auth.get(k) for k in ("Client", "DeviceId", "Device", "Version")):
            return self.refuse(400)
        if mode == "badjson":
            return self.answer(200, b"this is not json", "application/json")
        try:
            fields = {k.lower(): v for k, v in json.loads(body).items()}
        except (ValueError, AttributeError):
            return self.answer(400, b"Bad JSON")
        username, password = str(fields.get("username") or ""), fields.get("pw")
        if not username.strip():
            return self.refuse(400)
        with self.state.lock:
            verdict = self.check_login(username, password, auth["DeviceId"], mode)
        if isinstance(verdict, int):
            return self.refuse(verdict)
        token, spelling = verdict
        answer_user = {"Id": user_id(spelling), "Name": spelling}
        if mode == "emptyname":
            answer_user["Name"] = ""
        elif mode == "oddname":
            answer_user["Name"] = spelling + "\n\x07\u0085x"
        answer = {"AccessToken": token, "User": answer_user, "ServerId": SERVER_ID}
        if mode == "nouser":
            del answer["User"]
        if mode == "huge":
            return self.answer_huge(answer)
        self.answer_json(200, answer)

    def check_login(self, username, password, device, mode):
        """Jellyfin's checks in its order, under the state's lock: the status of the refusal,
        or the new token and the user's own spelling of the name."""
        st = self.state
        user = st.users.get(username.lower())
        if user is None:
            return 401
        if user.disabled:
            return 403
        if not user.remote and not self.in_lan(self.client):
            return 403
        if not user.on_schedule:
            return 403
        if user.password != password:
            user.failures += 1
            if user.lockout > 0 and user.failures >= user.lockout:
                user.disabled = True
            return 401
        user.failures = 0
        if user.devices is not None and not user.admin and device.lower() not in (d.lower() for d in user.devices):
            return 403
        name = user.name.lower()
        if user.max_sessions >= 1 and len(st.tokens_of(name)) >= user.max_sessions:
            return 403
        token = secrets.token_hex(4096) if mode == "hugetoken" else secrets.token_hex(16)
        # A user's earlier tokens for the same device are logged out.
        for old in [t for t, owner in st.tokens.items() if owner[0] == name and owner[1].lower() == device.lower()]:
            del st.tokens[old]
        st.tokens[token] = (name, device)
        return token, user.name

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

    def caller(self, query):
        """The user the request's token belongs to, or None."""
        token = (authorization_of(self.headers) or {}).get("Token") or (query.get("ApiKey") or [None])[0]
        with self.state.lock:
            owner = self.state.tokens.get(token) if token else None
            return self.state.users.get(owner[0]) if owner else None

    def authorized(self, query):
        """The caller, once Jellyfin's default policy lets them through; else answers and gives None."""
        user = self.caller(query)
        if user is None:
            self.refuse(401)
            return None
        if not user.remote and not self.in_lan(self.client):
            self.refuse(403)
            return None
        if not user.admin and not user.on_schedule:
            self.refuse(403)
            return None
        return user

    def media_updated(self, body, mode, query):
        if self.authorized(query) is None:
            return
        try:
            updates = json.loads(body)["Updates"]
            assert isinstance(updates, list)
            paths = [u["Path"] for u in updates]
            assert all(isinstance(p, str) and p for p in paths)
        except (ValueError, KeyError, TypeError, AssertionError):
            return self.answer(400, b"Bad JSON")
        for path in paths:
            self.state.report_changed(path)
        self.answer(204)

    def refresh(self, body, mode, query):
        user = self.authorized(query)
        if user is not None:
            self.answer(204 if user.admin else 403)

    def logout(self, body, mode, query):
        if self.authorized(query) is None:
            return
        token = (authorization_of(self.headers) or {}).get("Token") or (query.get("ApiKey") or [None])[0]
        with self.state.lock:
            self.state.tokens.pop(token, None)
        self.answer(204)

    def info(self, body, mode, query):
        host = self.headers.get("Host") or "127.0.0.1"
        self.answer_json(200, {"LocalAddress": f"http://{host}{self.base_url}", "ServerName": "standin",
                               "Version": "10.11.0", "ProductName": "Jellyfin Server", "OperatingSystem": "",
                               "Id": SERVER_ID, "StartupWizardCompleted": True})

    # --- control

    def control(self, method, body):
        st = self.state
        if (method, self.path) == ("GET", "/_standin/requests"):
            with st.lock:
                return self.answer_json(200, st.requests)
        if (method, self.path) == ("GET", "/_standin/users"):
            with st.lock:
                return self.answer_json(200, {k: u.view(len(st.tokens_of(k))) for k, u in st.users.items()})
        if (method, self.path) == ("GET", "/_standin/rescans"):
            with st.lock:
                return self.answer_json(200, st.rescans)
        if (method, self.path) == ("POST", "/_standin/reset"):
            st.reset()
            return self.answer(204)
        if (method, self.path) == ("POST", "/_standin/config"):
            try:
                cfg = json.loads(body)
                delay, mode = float(cfg.get("delay", st.delay)), cfg.get("mode", st.mode)
                assert mode in MODES
                with st.lock:
                    for name, changes in (cfg.get("users") or {}).items():
                        st.users[name.lower()].update(changes)
            except (ValueError, TypeError, AttributeError, AssertionError, KeyError):
                return self.answer(400, b"Bad config")
            st.configure(delay, mode)
            return self.answer(204)
        self.answer(404, b"Not Found")


def main():
    p = argparse.ArgumentParser(description="Stand-in Jellyfin server for Vandrel tests and demos.")
    p.add_argument("--port", type=int, default=8096, help="0 picks a free port")
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--users", default="demo:demo",
                   help="name:password[:flag]..., e.g. alice:secret:admin,bob:pw:noremote:maxsessions=2")
    p.add_argument("--lockout", type=int, default=3,
                   help="failed logins that lock an account (0: never), unless a user has lockout=N")
    p.add_argument("--record", help="append one JSON line per request received")
    p.add_argument("--delay", type=float, default=0.0, help="seconds to wait before answering")
    p.add_argument("--mode", choices=MODES, default="normal")
    p.add_argument("--base-url", default="", help="Jellyfin's base URL, such as /jellyfin")
    p.add_argument("--known-proxies", default="", help="addresses or networks trusted for X-Forwarded-For")
    p.add_argument("--lan", default=DEFAULT_LAN, help="the networks that count as local")
    p.add_argument("--no-remote-access", action="store_true", help="answer 503 to every client outside the LAN")
    p.add_argument("--library", default="", help="library folders, comma-separated; only paths in them are rescanned")
    p.add_argument("--rescan-delay", type=float, default=60.0,
                   help="seconds from a change report to its rescan (Jellyfin's LibraryMonitorDelay)")
    p.add_argument("--quiet", action="store_true", help="no request log on stderr")
    args = p.parse_args()

    base = args.base_url.rstrip("/")
    if base and not base.startswith("/"):
        base = "/" + base
    libraries = [lib for lib in args.library.split(",") if lib]
    Handler.state = State(parse_users(args.users, args.lockout), args.delay, args.mode, args.record,
                          args.rescan_delay, libraries)
    Handler.quiet = args.quiet
    Handler.base_url = base
    Handler.known_proxies = parse_networks(args.known_proxies)
    Handler.lan = parse_networks(args.lan)
    Handler.remote_access = not args.no_remote_access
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
