"""Starts the real server (and the stand-in media server) on loopback ports for tests."""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BINARY = os.environ.get("VANDREL_BIN", os.path.join(ROOT, "build", "vandrel"))
STANDIN = os.path.join(ROOT, "tools", "standin_jellyfin", "standin_jellyfin.py")


def wait_until(cond, timeout=10.0):
    """True once cond() is, False if it is not within timeout seconds."""
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def wait_for(probe, ok, timeout=10.0):
    """Calls probe() until ok(what it gave) holds, for at most timeout seconds; gives what it
    last gave, so that the caller asserts on that."""
    last = []
    wait_until(lambda: last.append(probe()) or ok(last[-1]), timeout)
    return last[-1]


def wait_rescans(server, timeout=20):
    """Waits until the server has no change waiting to be announced to the media server, nor a
    call for one under way (its vandrel_rescans_waiting gauge reads 0)."""
    def idle():
        status, _, body = server.request("GET", "/metrics")
        return status == 200 and re.search(rb"^vandrel_rescans_waiting 0$", body, re.M) is not None
    if not wait_until(idle, timeout):
        raise AssertionError("rescans still waiting")


def read_head(sock):
    """The head of the next answer on a raw socket, as text (what came with it past its end
    included); empty when the peer closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode("latin-1")


# The kernel's names for a TCP socket's states in /proc/net/tcp.
_LISTEN = "0A"
# A connection whose descriptor the server still holds: open, or closed by the client only.
_HELD = {"01", "03", "08"}  # ESTABLISHED, SYN_RECV, CLOSE_WAIT


def tcp_states(port, peer=None):
    """The states of the TCP sockets whose own port is port: a server's listening socket and its
    side of each connection (a client's sockets have ports of their own); with peer, only its
    side of the connection from that client port."""
    return [state for local, remote, state in _socket_ends().values()
            if local == port and (peer is None or remote == peer)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def dead_port(case):
    """A loopback port that refuses every connection for as long as the test case runs: bound
    and never listening, so that no test running beside it can take it meanwhile (a port that
    was merely free a moment ago can be)."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    case.addCleanup(sock.close)
    return sock.getsockname()[1]


def listens(pid, port):
    """Whether the process itself holds a listening socket on the port (a connection that
    succeeds proves less: a test running beside may have taken the port before the process
    could bind it, and then the connection reaches that test's listener)."""
    try:
        return any(end and end[0] == port and end[2] == _LISTEN for _, _, end in _descriptors(pid))
    except OSError:
        return False


def wait_for_port(port, proc, timeout=10.0):
    """Waits until proc listens on the port; False when it ended first or never did."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        if listens(proc.pid, port):
            return True
        time.sleep(0.02)
    return False


def raw_exchange(port, data, timeout=5):
    """Sends raw bytes to a loopback port, returns all that comes back until it closes or goes quiet."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
        except socket.timeout:
            pass
    return b"".join(chunks)


class Standin:
    """The stand-in media server, started from its script on a free port."""

    def __init__(self, users="alice:secret:admin,Bob:pw,carol:cpw,dave:dpw", extra=()):
        self.dir = tempfile.TemporaryDirectory(prefix="standin-")
        self.record = os.path.join(self.dir.name, "requests.jsonl")
        self.proc = subprocess.Popen(
            [sys.executable, STANDIN, "--port", "0", "--users", users, "--record", self.record, *extra],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.strip().rsplit(":", 1)[1])
        self.url = f"http://127.0.0.1:{self.port}"

    def requests(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", "/_standin/requests")
        data = json.loads(conn.getresponse().read())
        conn.close()
        # The service's start-up question of what answers at its URL comes when it comes; the
        # tests of it read all_requests.
        return [r for r in data if not r["path"].startswith("/_standin") and not r["path"].endswith("/System/Info/Public")]

    def all_requests(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", "/_standin/requests")
        data = json.loads(conn.getresponse().read())
        conn.close()
        return data

    def control(self, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("POST", path, body=json.dumps(body or {}), headers={"Content-Type": "application/json"})
        conn.getresponse().read()
        conn.close()

    def reset(self):
        self.control("/_standin/reset")

    def configure(self, **kw):
        self.control("/_standin/config", kw)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.dir.cleanup()


DEFAULT_USER_MAP = "map:\n  alice: photos/alice\n  Bob: family/bob\n  carol: ../x\n"


class PortTaken(RuntimeError):
    """The server's port was taken between picking it and binding it."""


class Server:
    """One vandrel process with its own media root, upload store and user map."""

    def __init__(self, env=None, user_map=DEFAULT_USER_MAP, jellyfin_url=None, make_dirs=True, wait=True,
                 prefix=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="vandrel-")
        self.media = os.path.join(self.tmp.name, "media")
        self.tus = os.path.join(self.media, ".vandrel-tus")
        if make_dirs:
            os.makedirs(self.tus)
        self.user_map = os.path.join(self.tmp.name, "user-map.yaml")
        if user_map is not None:
            with open(self.user_map, "w") as f:
                f.write(user_map)
        self.port = free_port()
        self.addr = f"127.0.0.1:{self.port}"
        e = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "TZ": os.environ.get("TZ", "UTC"),
            "VANDREL_MEDIA_ROOT": self.media,
            "VANDREL_USER_MAP_FILE": self.user_map,
            "VANDREL_SESSION_KEY": "test-session-key-for-the-black-box-tests",
            "VANDREL_COOKIE_INSECURE": "1",
            "VANDREL_BIND": self.addr,
        }
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                e[k] = os.environ[k]
        if jellyfin_url is not None:
            e["JELLYFIN_URL"] = jellyfin_url
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        self.env = e
        self.stdout_path = os.path.join(self.tmp.name, "stdout.log")
        self.stderr_path = os.path.join(self.tmp.name, "stderr.log")
        self.proc = None
        self.start_anywhere(wait, first=True)

    def start_anywhere(self, wait=True, first=False):
        """Starts the server on its port, or on another one when a test running beside this one
        (or a connection it made) took that port since it was free. The logs of a first start
        that did not take begin again; a later start's are added to those before."""
        for attempt in range(3):
            logged = os.path.getsize(self.stderr_path) if os.path.exists(self.stderr_path) else 0
            try:
                self.start(wait, logged)
                return
            except PortTaken:
                if attempt == 2:
                    raise
                if first:
                    for path in (self.stdout_path, self.stderr_path):
                        os.remove(path)
                self.port = free_port()
                self.addr = f"127.0.0.1:{self.port}"
                self.env["VANDREL_BIND"] = self.addr

    def start(self, wait=True, logged=0):
        self._out = open(self.stdout_path, "ab")
        self._err = open(self.stderr_path, "ab")
        # A fixed umask, so that the modes of the files the server makes are known.
        self.proc = subprocess.Popen([BINARY], env=self.env, stdout=self._out, stderr=self._err, cwd=self.tmp.name,
                                     umask=0o022)
        self.await_listening(wait, logged)

    def await_listening(self, wait, logged=0):
        if not wait or wait_for_port(self.port, self.proc):
            return
        err = self.stderr()
        with open(self.stderr_path, "rb") as f:
            f.seek(logged)
            this_start = f.read().decode("utf-8", "replace")
        if self.proc.poll() is not None and "bind: address already in use" in this_start:
            self._out.close()
            self._err.close()
            raise PortTaken(self.addr)
        raise RuntimeError("server did not start:\n" + err)

    def kill(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(10)
        self._out.close()
        self._err.close()

    def restart(self):
        """Kills the server and starts it again, on the same port unless another took it."""
        self.kill()
        self.start_anywhere()

    def wait_exit(self, timeout=10):
        code = self.proc.wait(timeout)
        self._out.close()
        self._err.close()
        return code

    def stop(self):
        self.kill()
        self.tmp.cleanup()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def listening(self):
        """Whether the server's listening socket is open."""
        return _LISTEN in tcp_states(self.port)

    def holds(self, sock):
        """Whether the server still holds its side of the connection sock is the client's end of
        (it has not closed it: with "Connection: close", not finished its answer)."""
        return any(state in _HELD for state in tcp_states(self.port, sock.getsockname()[1]))

    def conn(self, timeout=10):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, cookie=None):
        """One request on a fresh connection; returns (status, headers, body bytes)."""
        h = dict(headers or {})
        if cookie:
            h["Cookie"] = cookie
        c = self.conn()
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, r.headers, data

    def raw(self, data, timeout=5):
        """Sends raw bytes, returns everything the server answered until it closes or goes quiet."""
        return raw_exchange(self.port, data, timeout)

    def wait_for_log(self, text, timeout=10, stream="stderr"):
        read = self.stderr if stream == "stderr" else self.stdout
        if not wait_until(lambda: text in read(), timeout):
            raise AssertionError(f"{text!r} not in {stream}:\n" + read())
        return read()

    def login(self, user="alice", password="secret"):
        status, headers, body = self.request("POST", "/api/login", json.dumps({"username": user, "password": password}))
        if status != 200:
            raise AssertionError(f"login failed: {status} {body!r}")
        return headers["Set-Cookie"].split(";", 1)[0]


class ServerTest(unittest.TestCase):
    """A test case with one server (and stand-in) per class unless a test makes its own."""

    server_env = None
    with_standin = False
    standin_args = {}  # for Standin(...)
    # Each test starts with the stand-in's record of requests empty and its users' policies as
    # they were at its start.
    reset_standin = False
    # Logs alice in for the class: cls.cookie, and cls.tus to upload with.
    logged_in = False

    @classmethod
    def setUpClass(cls):
        cls.standin = Standin(**cls.standin_args) if cls.with_standin else None
        cls.server = Server(env=cls.server_env, jellyfin_url=cls.standin.url if cls.standin else None)
        if cls.logged_in:
            cls.cookie = cls.server.login("alice", "secret")
            cls.tus = TusClient(cls.server, cls.cookie)

    def setUp(self):
        if self.reset_standin:
            # An earlier test's changes are announced before the record is cleared, not into this one's.
            wait_rescans(self.server)
            self.standin.reset()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        if cls.standin:
            cls.standin.stop()

    def user_dir(self, *parts):
        """A path in alice's folder."""
        return os.path.join(self.server.media, "photos", "alice", *parts)

    def make_server(self, **kw):
        s = Server(**kw)
        self.addCleanup(s.stop)
        return s


def b64(s):
    import base64
    return base64.b64encode(s.encode() if isinstance(s, str) else s).decode()


def metadata(**pairs):
    return ",".join(f"{k} {b64(v)}" if v is not None else k for k, v in pairs.items())


# The server refuses to create an upload it could never file (one without a description,
# say), so uploads that a test makes without naming their metadata get this.
DEFAULT_META = metadata(desc="Test", filename="test.bin")


class TusClient:
    """Just enough of a tus client to drive the engine by hand."""

    def __init__(self, server, cookie):
        self.server = server
        self.cookie = cookie

    def create(self, length=None, meta=None, headers=None, body=None):
        """meta None sends DEFAULT_META on a creation that is not partial; "" sends none."""
        h = {"Tus-Resumable": "1.0.0"}
        if length is not None:
            h["Upload-Length"] = str(length)
        if meta is None and "partial" not in (headers or {}).get("Upload-Concat", ""):
            meta = DEFAULT_META
        if meta:
            h["Upload-Metadata"] = meta
        if body is not None:
            h["Content-Type"] = "application/offset+octet-stream"
        h.update(headers or {})
        status, rh, data = self.server.request("POST", "/tus/", body=body, headers=h, cookie=self.cookie)
        return status, rh, data

    def new(self, length, **meta):
        status, rh, data = self.create(length, metadata(**meta) if meta else None)
        assert status == 201, (status, data)
        return rh["Location"].rsplit("/", 1)[1]

    def patch(self, uid, offset, data, headers=None):
        h = {"Content-Type": "application/offset+octet-stream", "Upload-Offset": str(offset)}
        h.update(headers or {})
        return self.server.request("PATCH", f"/tus/{uid}", body=data, headers=h, cookie=self.cookie)

    def head(self, uid):
        return self.server.request("HEAD", f"/tus/{uid}", cookie=self.cookie)


class WrappedServer(Server):
    """A Server started through a command prefix (prlimit, setpriv, ...); the prefix must exec the
    binary so that proc.pid is the server itself. Change `wrapper` before a restart to drop it."""

    def __init__(self, wrapper=(), **kw):
        self.wrapper = list(wrapper)
        super().__init__(**kw)

    def start(self, wait=True, logged=0):
        self._out = open(self.stdout_path, "ab")
        self._err = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen([*self.wrapper, BINARY], env=self.env, stdout=self._out, stderr=self._err,
                                     cwd=self.tmp.name, umask=0o022)
        self.await_listening(wait, logged)


def open_fds(pid):
    """How many descriptors the process holds now."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def _socket_ends():
    """Each TCP socket's inode mapped to (local port, remote port, state), from /proc/net/tcp{,6}."""
    ends = {}
    for name in ("tcp", "tcp6"):
        try:
            with open(f"/proc/net/{name}") as f:
                next(f)
                for line in f:
                    p = line.split()
                    ends[p[9]] = (int(p[1].rsplit(":", 1)[1], 16), int(p[2].rsplit(":", 1)[1], 16), p[3])
        except OSError:
            pass
    return ends


def _descriptors(pid):
    """The process's descriptors in order, each as (fd, what it points at, and for a TCP socket
    its (local port, remote port, state), else None); OSError when the process is gone."""
    ends = _socket_ends()
    for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        yield fd, target, ends.get(m.group(1)) if m else None


def fd_census(pid, port):
    """The process's descriptors by kind: "accepted" (connections on its own port), "sockets" (every
    other socket: its own clients' connections and wake-up pairs), "files" (all else), and "all",
    each descriptor with what it points at, for a failure message."""
    out = {"accepted": 0, "sockets": 0, "files": 0, "all": []}
    for fd, target, end in _descriptors(pid):
        if end and end[0] == port and end[2] != _LISTEN:
            out["accepted"] += 1
        elif target.startswith("socket:"):
            out["sockets"] += 1
        else:
            out["files"] += 1
        out["all"].append(f"{fd}->{target}" + (f"({end[0]}>{end[1]} st{end[2]})" if end else ""))
    return out


def tree_snapshot(top, skip=()):
    """Every entry under top (type, size, mode and mtime), leaving out the paths in skip and what
    lies beneath them."""
    import stat
    skip = [os.path.normpath(p) for p in skip]
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) not in skip]
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if path in skip:
                continue
            st = os.lstat(path)
            # A directory's own times change with what is made inside it; its entries show that.
            is_dir = stat.S_ISDIR(st.st_mode)
            out[os.path.relpath(path, top)] = (st.st_mode, 0 if is_dir else st.st_size, 0 if is_dir else st.st_mtime_ns)
    return out
