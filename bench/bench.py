#!/usr/bin/env python3
"""The benchmark: Vandrel beside the limit (a tiny receiver of our own) and the peer (@tus/server).

Run through bench/run. It builds what it needs, starts every server on loopback ports, runs the
six workloads for each (and, when asked, the page in Chromium through web_batch.mjs), prints a
table of medians over the runs with the ratios Vandrel/limit and Vandrel/peer, and writes
bench/out/results.json. It removes its temporary files and ends the
processes it started.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "out")
BIN = os.path.join(OUT, "bin")
STANDIN = os.path.join(ROOT, "tools", "standin_jellyfin", "standin_jellyfin.py")
C_TOOLS = ("receiver", "upload", "headload", "idleconn", "batch")
PEER_PACKAGES = ("@tus/server", "@tus/file-store")
PAGE_SCRIPT = os.path.join(HERE, "web_batch.mjs")
# The page benchmark's passes: (key, row label, goal as a share of the link's limit).
PAGE_PASSES = (("a20", "page A camera roll, 20 Mbit/s 60 ms", 0.95),
               ("a200", "page A camera roll, 200 Mbit/s 5 ms", 0.95),
               ("b", "page B 100 KiB files, 20 Mbit/s 60 ms", 0.9),
               ("list", "page long list, 200 Mbit/s 5 ms", None))

GiB, MiB = 1 << 30, 1 << 20
CORES = len(os.sched_getaffinity(0))
SINGLE_SIZE = GiB
PARALLEL_COUNT, PARALLEL_SIZE = 32, 32 * MiB
HEAD_CONNS, HEAD_WARMUP_S, HEAD_SECONDS = 64, 1.0, 5.0
IDLE_FEW, IDLE_MANY = 2000, 10000
BATCH_COUNT, BATCH_SIZE, BATCH_CONNS = 400, 2 * MiB, 8
STARTS = 5
USER, PASSWORD, USER_DIR = "alice", "secret", "photos/alice"
FD_LIMIT = 65536
LIMIT_MODES = [(copy, sync) for sync in ("nosync", "sync") for copy in ("splice", "rw")]
# --cores: the servers under test (the limit, the peer, Vandrel) run pinned to these cores;
# --load-cores: the load tools and the stand-in media server run pinned to those. Unpinned
# by default.
PIN = []
LOAD_PIN = []


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- processes

class Processes:
    """Every process the benchmark starts, so that each one is ended by its own pid."""

    def __init__(self):
        self.procs = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.procs.append(p)
        return p

    def stop(self, p, timeout=10):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for f in (p.stdin, p.stdout, p.stderr):
            if f:
                f.close()
        if p in self.procs:
            self.procs.remove(p)

    def stop_all(self):
        for p in list(self.procs):
            self.stop(p, timeout=5)


PROCS = Processes()


def run_tool(argv, stdin_text="", timeout=300):
    """Runs one of the C tools to its end and returns its JSON answer."""
    p = PROCS.start(LOAD_PIN + argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True)
    try:
        out, err = p.communicate(stdin_text, timeout=timeout)
    finally:
        PROCS.stop(p)
    if p.returncode != 0:
        raise RuntimeError(f"{os.path.basename(argv[0])} failed ({p.returncode}): {err.strip()}")
    return json.loads(out)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepting(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_accepting(port, proc, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode} before listening")
        if accepting(port):
            return
        time.sleep(0.005)
    raise RuntimeError(f"{proc.args[0]} is not listening on {port}")


def proc_status(pid, key):
    """A memory figure of /proc/<pid>/status in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def reset_peak_rss(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# ---------------------------------------------------------------- building

def sh(argv, **kw):
    log("$ " + " ".join(argv))
    subprocess.run(argv, check=True, **kw)


def build_vandrel(build_dir):
    jobs = str(CORES)
    sh(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"], stdout=subprocess.DEVNULL)
    sh(["cmake", "--build", build_dir, "--target", "vandrel", "-j", jobs], stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "vandrel")


def build_tools():
    os.makedirs(BIN, exist_ok=True)
    for name in C_TOOLS:
        sh(["cc", "-O2", "-Wall", "-Wextra", "-pthread", "-o", os.path.join(BIN, name), os.path.join(HERE, name + ".c")])


def node_ok():
    try:
        v = subprocess.run(["node", "--version"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return False, "node not found"
    major, minor = (int(x) for x in v.lstrip("v").split(".")[:2])
    return (major, minor) >= (20, 19), v


def install_peer():
    """npm ci of the pinned packages (the peer's, and the page benchmark's browser driver), only
    when the lock file changed since the last install."""
    ok, version = node_ok()
    if not ok:
        log(f"peer and page skipped: {version} (they need node 20.19 or newer)")
        return False
    stamp = os.path.join(HERE, "node_modules", ".bench-lock.sha256")
    with open(os.path.join(HERE, "package-lock.json"), "rb") as f:
        want = hashlib.sha256(f.read()).hexdigest()
    have = open(stamp).read() if os.path.exists(stamp) else ""
    if have != want:
        sh(["npm", "ci", "--no-audit", "--no-fund"], cwd=HERE, stdout=subprocess.DEVNULL)
        with open(stamp, "w") as f:
            f.write(want)
    return True


def make_data_file(path, size):
    """Random bytes once; every upload sends (a prefix of) this file."""
    with open(path, "wb") as f:
        for _ in range(size // (16 * MiB)):
            f.write(os.urandom(16 * MiB))
    os.sync()


# ---------------------------------------------------------------- HTTP helpers

def request(port, method, path, body=None, headers=None, timeout=30):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.headers, r.read()
    finally:
        c.close()


def b64(s):
    return base64.b64encode(s.encode()).decode()


# ---------------------------------------------------------------- the three servers

class Target:
    """One server under test: how to create an upload, where it ends filed, how to ask HEAD."""

    name = ""
    port = 0
    proc = None
    extra_headers = ()

    def create(self, size, label):
        """Creates an upload; returns (request target for PATCH/HEAD, path where it ends filed)."""
        raise NotImplementedError

    def pid(self):
        return self.proc.pid


class Limit(Target):
    name = "limit"

    def __init__(self, workdir, mode):
        self.dir = os.path.join(workdir, "limit")
        os.makedirs(self.dir, exist_ok=True)
        self.mode = mode  # (copy, sync)
        self.proc = PROCS.start(PIN + [os.path.join(BIN, "receiver"), self.dir], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().strip().rsplit(":", 1)[1])

    def create(self, size, label):
        copy, sync = self.mode
        return f"/{copy}/{sync}/{label}", os.path.join(self.dir, label)

    def batch_line(self, size, label):
        target, path = self.create(size, label)
        return "PATCH " + target, path


class Peer(Target):
    name = "peer"

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "peer")
        os.makedirs(self.dir, exist_ok=True)
        self.proc = PROCS.start(PIN + ["node", os.path.join(HERE, "peer.mjs"), "0", self.dir], cwd=HERE,
                                stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().strip().rsplit(":", 1)[1])

    def create(self, size, label):
        status, h, body = request(self.port, "POST", "/files",
                                  headers={"Tus-Resumable": "1.0.0", "Upload-Length": str(size)})
        if status != 201:
            raise RuntimeError(f"peer: create answered {status} {body!r}")
        path = "/files/" + h["Location"].rsplit("/", 1)[1]
        return path, os.path.join(self.dir, path.rsplit("/", 1)[1])

    def batch_line(self, size, label):
        return "POST /files", None  # stored under an ID known only from the answer


class Vandrel(Target):
    name = "vandrel"

    def __init__(self, workdir, binary, jellyfin_url, start=True):
        self.media = os.path.join(workdir, "media")
        self.store = os.path.join(self.media, ".vandrel-tus")
        self.user_dir = os.path.join(self.media, USER_DIR)
        os.makedirs(self.store, exist_ok=True)
        os.makedirs(self.user_dir, exist_ok=True)
        user_map = os.path.join(workdir, "user-map.yaml")
        with open(user_map, "w") as f:
            f.write(f"map:\n  {USER}: {USER_DIR}\n")
        self.port = free_port()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "TZ": "UTC",
            "JELLYFIN_URL": jellyfin_url,
            "VANDREL_MEDIA_ROOT": self.media,
            "VANDREL_USER_MAP_FILE": user_map,
            "VANDREL_SESSION_KEY": "bench-session-key-of-at-least-32-bytes",
            "VANDREL_COOKIE_INSECURE": "1",
            "VANDREL_BIND": f"127.0.0.1:{self.port}",
            # Workload 4 holds 10,000 connections that sent half a header.
            "VANDREL_MAX_CONNECTIONS": "20000",
            # ... all from loopback, one client address.
            "VANDREL_MAX_CONNECTIONS_PER_CLIENT": "0",
            "VANDREL_HEADER_TIMEOUT": "10m",
            "VANDREL_IDLE_TIMEOUT": "10m",
        }
        # The engine logs every answer to standard output: into a file, as a deployment would keep it.
        self.log = open(os.path.join(workdir, "vandrel.log"), "ab")
        self.binary = binary
        if start:
            self.proc = self.spawn()
            wait_accepting(self.port, self.proc)
            self.cookie = self.login()
            self.extra_headers = (f"Cookie: {self.cookie}",)

    def spawn(self):
        return PROCS.start(PIN + [self.binary], env=self.env, stdout=self.log, stderr=self.log,
                           cwd=os.path.dirname(self.media))

    def login(self):
        status, h, body = request(self.port, "POST", "/api/login",
                                  json.dumps({"username": USER, "password": PASSWORD}),
                                  {"Content-Type": "application/json"})
        if status != 200:
            raise RuntimeError(f"vandrel: login answered {status} {body!r}")
        return h["Set-Cookie"].split(";", 1)[0]

    @staticmethod
    def metadata(label):
        return f"desc {b64(label)},date {b64('2024-01-01')},filename {b64('bench.bin')}"

    def filed_path(self, label):
        return os.path.join(self.user_dir, f"2024.01.01.{label}.bin")

    def batch_line(self, size, label):
        return "POST /tus/\t" + self.metadata(label), self.filed_path(label)

    def create(self, size, label):
        meta = self.metadata(label)
        status, h, body = request(self.port, "POST", "/tus/",
                                  headers={"Upload-Length": str(size), "Upload-Metadata": meta,
                                           "Cookie": self.cookie})
        if status != 201:
            raise RuntimeError(f"vandrel: create answered {status} {body!r}")
        return "/tus/" + h["Location"].rsplit("/", 1)[1], self.filed_path(label)

    def close(self):
        if self.proc:
            PROCS.stop(self.proc)
        self.log.close()


def stop_target(t):
    if isinstance(t, Vandrel):
        t.close()
    else:
        PROCS.stop(t.proc)


# ---------------------------------------------------------------- workloads 1 and 2: uploads

class FiledWatcher(threading.Thread):
    """Notes the first moment each file is there with its full size."""

    def __init__(self, paths, size):
        super().__init__(daemon=True)
        self.pending = set(paths)
        self.size = size
        self.seen = {}
        self.stopping = False

    def run(self):
        while self.pending and not self.stopping:
            for p in list(self.pending):
                try:
                    if os.stat(p).st_size == self.size:
                        self.seen[p] = time.monotonic()
                        self.pending.discard(p)
                except FileNotFoundError:
                    pass
            time.sleep(0.0005)

    def wait(self, timeout):
        self.join(timeout)
        self.stopping = True
        return not self.pending


def same_bytes(path, data_file, size):
    """Spot-checks the start, the middle and the end of a filed upload against what was sent."""
    with open(path, "rb") as a, open(data_file, "rb") as b:
        for off in (0, size // 2, max(0, size - 65536)):
            a.seek(off)
            b.seek(off)
            if a.read(65536) != b.read(65536):
                return False
    return True


def upload(target, data_file, size, count, label):
    """count parallel uploads of size bytes, each in one PATCH; returns aggregate GB/s and peak RSS (MiB)."""
    created = [target.create(size, f"{label}-{i}") for i in range(count)]
    os.sync()
    reset_peak_rss(target.pid())
    watcher = FiledWatcher([p for _, p in created], size)
    watcher.start()
    res = run_tool([os.path.join(BIN, "upload"), str(target.port), data_file, str(size), *target.extra_headers],
                   "".join(t + "\n" for t, _ in created))
    bad = [u for u in res["uploads"] if u["status"] not in (200, 201, 204)]
    if bad:
        raise RuntimeError(f"{target.name}: PATCH answered {bad[0]['status']} for {bad[0]['target']}")
    if not watcher.wait(120):
        raise RuntimeError(f"{target.name}: {len(watcher.pending)} uploads never ended filed with {size} bytes")
    peak = proc_status(target.pid(), "VmHWM") / 1024
    end = max(max(u["end"] for u in res["uploads"]), max(watcher.seen.values()))
    if not same_bytes(created[0][1], data_file, size):
        raise RuntimeError(f"{target.name}: the filed upload differs from what was sent")
    for _, p in created:
        discard(p)
    return count * size / (end - res["start"]) / 1e9, peak


# ---------------------------------------------------------------- workload 3: HEAD

def head_rate(target, threads):
    created = [target.create(MiB, f"head-{i}") for i in range(HEAD_CONNS)]
    res = run_tool([os.path.join(BIN, "headload"), str(target.port), str(HEAD_CONNS), str(threads),
                    str(HEAD_WARMUP_S), str(HEAD_SECONDS), *target.extra_headers],
                   "".join(t + "\n" for t, _ in created))
    if res["errors"]:
        raise RuntimeError(f"{target.name}: {res['errors']} HEAD requests failed")
    return res


# When the last benchmark removed its files (see photo_batch and wait_for_removed).
REMOVED_STAMP = os.path.join(OUT, ".removed")
REMOVED_AGE = 65.0


def wait_for_removed():
    """Waits until the inodes the last benchmark freed are a minute old, so that the new files
    of this one are not made among them (see photo_batch)."""
    try:
        with open(REMOVED_STAMP) as f:
            left = float(f.read()) + REMOVED_AGE - time.time()
    except (OSError, ValueError):
        return
    if left > 0:
        log(f"waiting {left:.0f} s: the files the last benchmark removed are still recent for ext4")
        time.sleep(left)


def remove_tree(top):
    shutil.rmtree(top, ignore_errors=True)
    os.sync()  # their inode table blocks written: ext4 then skips the freed inodes for a minute, not six
    with open(REMOVED_STAMP, "w") as f:
        f.write(f"{time.time():.0f}\n")


def discard(path):
    """Frees a file's blocks now and leaves its inode for the end of the benchmark, so that no
    target creates its files among inodes the one before it freed (see photo_batch)."""
    os.truncate(path, 0)


def discard_tree(top):
    for dirpath, _, files in os.walk(top):
        for f in files:
            p = os.path.join(dirpath, f)
            if os.path.isfile(p) and not os.path.islink(p):
                discard(p)


# ---------------------------------------------------------------- workload 6: photo batch

def photo_batch(target, data_file, label):
    """BATCH_COUNT uploads of BATCH_SIZE over BATCH_CONNS keep-alive connections, each a create
    (where the server has one) and one PATCH; files/s until the last one is filed, and the median
    create and PATCH times of a file."""
    lines, paths = zip(*(target.batch_line(BATCH_SIZE, f"{label}-{i}") for i in range(BATCH_COUNT)))
    os.sync()
    # ext4 without a journal passes over inodes freed in the last minute (six while their
    # inode table block is unwritten) when it picks one for a new file, looking each one up
    # as it goes. Files that something else on the machine removed just now would so slow
    # down the creations measured here, the more the more files a target makes per upload:
    # the sync above writes those blocks, and the pause lets what was just removed age.
    time.sleep(6)
    watched = [p for p in paths if p]
    watcher = FiledWatcher(watched, BATCH_SIZE)
    watcher.start()
    res = run_tool([os.path.join(BIN, "batch"), str(target.port), data_file, str(BATCH_SIZE), str(BATCH_CONNS),
                    *target.extra_headers], "".join(line + "\n" for line in lines))
    if res["errors"]:
        raise RuntimeError(f"{target.name}: {res['errors']} batch uploads failed, first: {res['first_error']}")
    if not watcher.wait(120):
        raise RuntimeError(f"{target.name}: {len(watcher.pending)} batch uploads never ended filed")
    end = max([res["end"]] + list(watcher.seen.values()))
    if watched:
        if not same_bytes(watched[0], data_file, BATCH_SIZE):
            raise RuntimeError(f"{target.name}: the filed upload differs from what was sent")
        for p in watched:
            discard(p)
    else:
        # Stored under IDs: every PATCH answered, and the store holds the full bytes of each.
        stored = [f for f in os.listdir(target.dir) if os.path.getsize(os.path.join(target.dir, f)) == BATCH_SIZE]
        if len(stored) < BATCH_COUNT:
            raise RuntimeError(f"{target.name}: only {len(stored)} of {BATCH_COUNT} batch uploads stored")
        for f in os.listdir(target.dir):
            discard(os.path.join(target.dir, f))
    # Where a file's time goes, as a client sees it: its create, then its PATCH until the answer.
    ms = lambda xs: statistics.median(xs) * 1e3
    return {"files_s": BATCH_COUNT / (end - res["start"]),
            "create_ms": ms([f["created"] - f["begin"] for f in res["files"]]),
            "patch_ms": ms([f["end"] - f["created"] for f in res["files"]])}


# ---------------------------------------------------------------- workload 4: waiting connections

class Idle:
    def __init__(self, port, path):
        self.p = PROCS.start(LOAD_PIN + [os.path.join(BIN, "idleconn"), str(port), path],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def say(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().split()

    def close(self):
        PROCS.stop(self.p)


def wait_fds(pid, want, timeout=60.0):
    deadline = time.monotonic() + timeout
    while open_fds(pid) < want and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)  # let the server read the half headers it accepted


def waiting_connections(target):
    """Memory per waiting connection (KiB), and whether 10,000 are held while a new request is answered."""
    path, _ = target.create(MiB, "idle")
    pid = target.pid()
    time.sleep(0.5)
    fds, rss = open_fds(pid), proc_status(pid, "VmRSS")
    idle = Idle(target.port, path)
    try:
        idle.say(f"open {IDLE_FEW}")
        wait_fds(pid, fds + IDLE_FEW)
        per_conn = (proc_status(pid, "VmRSS") - rss) / IDLE_FEW
        idle.say(f"open {IDLE_MANY - IDLE_FEW}")
        wait_fds(pid, fds + IDLE_MANY)
        headers = dict(h.split(": ", 1) for h in target.extra_headers)
        headers["Tus-Resumable"] = "1.0.0"
        t0 = time.monotonic()
        try:
            status = request(target.port, "HEAD", path, headers=headers, timeout=10)[0]
        except OSError:
            status = 0
        answer_ms = (time.monotonic() - t0) * 1e3
        _, held, total = idle.say("check")
    finally:
        idle.close()
    return {"kib_per_conn": per_conn, "held": int(held), "opened": int(total),
            "new_request_status": status, "new_request_ms": answer_ms}


# ---------------------------------------------------------------- workload 5: start-up

def start_up(spawn, port):
    """Milliseconds from exec to the socket accepting, and the idle resident memory (MiB) after."""
    t0 = time.monotonic()
    p = spawn()
    try:
        while not accepting(port):
            if p.poll() is not None:
                raise RuntimeError(f"{p.args[0]} exited with {p.returncode} at start-up")
            if time.monotonic() - t0 > 20:
                raise RuntimeError(f"{p.args[0]} did not listen within 20 s")
        ms = (time.monotonic() - t0) * 1e3
        time.sleep(1.0)
        return ms, proc_status(p.pid, "VmRSS") / 1024
    finally:
        PROCS.stop(p)


def vandrel_starts(workdir, binary, jellyfin_url):
    v = Vandrel(workdir, binary, jellyfin_url, start=False)
    try:
        return [start_up(v.spawn, v.port) for _ in range(STARTS)]
    finally:
        v.close()


def peer_starts(workdir):
    store = os.path.join(workdir, "peer-start")
    os.makedirs(store, exist_ok=True)
    runs = []
    for _ in range(STARTS):
        port = free_port()
        runs.append(start_up(lambda: PROCS.start(["node", os.path.join(HERE, "peer.mjs"), str(port), store],
                                                 cwd=HERE, stdout=subprocess.DEVNULL), port))
    return runs


def page_batches(args, workdir, binary):
    """bench/web_batch.mjs, which starts its own server, stand-in and Chromium: its figures as
    page.* keys. Pinned with --cores as a whole, as the browser and the server share a small
    machine; its files live in the run's folder."""
    out = os.path.join(workdir, "page.json")
    argv = PIN + ["node", PAGE_SCRIPT, "--binary", binary, "--json", out] + (["--quick"] if args.page_quick else [])
    p = PROCS.start(argv, cwd=HERE, stdout=sys.stderr, env={**os.environ, "TMPDIR": workdir})
    try:
        p.wait()
    finally:
        PROCS.stop(p)
    if p.returncode != 0:
        raise RuntimeError(f"web_batch.mjs failed ({p.returncode})")
    with open(out) as f:
        passes = json.load(f)["passes"]
    m = {}
    for res in passes:
        k = f"page.{res['pass']}"
        # Rates, so that vandrel/limit is the share of the link's speed the page reached.
        m[f"{k}_limit_mbps"] = res["bytes"] * 8 / 1e6 / res["limit_s"]
        if res["wall_s"]:
            m[f"{k}_mbps"] = res["bytes"] * 8 / 1e6 / res["wall_s"]
        m[f"{k}_peak_heap_mb"] = res["peak_heap_bytes"] / 1e6
    # Long tasks under 50 ms are not seen; 0 stands for "none over 50 ms".
    m["page.longest_task_ms"] = max(max(res["longest_task_ms"], res["longest_task_adding_ms"], res["click_task_ms"] or 0)
                                    for res in passes)
    return m


# ---------------------------------------------------------------- one run

def one_run(r, args, workdir, data_file, binary, jellyfin_url, with_peer):
    m = {}
    which = set(args.only)

    def uploads(prefix, count, size):
        for copy, sync in LIMIT_MODES:
            lim = Limit(workdir, (copy, sync))
            try:
                m[f"{prefix}.limit_{copy}_{sync}_gbps"], m[f"{prefix}.limit_{copy}_{sync}_peak_mib"] = \
                    upload(lim, data_file, size, count, f"r{r}{prefix}{copy}{sync}")
            finally:
                stop_target(lim)
        for t in servers:
            m[f"{prefix}.{t.name}_gbps"], m[f"{prefix}.{t.name}_peak_mib"] = \
                upload(t, data_file, size, count, f"r{r}{prefix}")
        for sync in ("nosync", "sync"):
            m[f"{prefix}.limit_{sync}_gbps"] = max(m[f"{prefix}.limit_splice_{sync}_gbps"],
                                                   m[f"{prefix}.limit_rw_{sync}_gbps"])

    def fresh_servers(tag):
        out = [Peer(os.path.join(workdir, "peer" + tag))] if with_peer else []
        return out + [Vandrel(os.path.join(workdir, "vandrel" + tag), binary, jellyfin_url)]

    servers = fresh_servers("123") if which & {"1", "2", "3", "6"} else []
    try:
        if "1" in which:
            log(f"run {r}: 1 single {SINGLE_SIZE // MiB} MiB PATCH")
            uploads("w1", 1, SINGLE_SIZE)
        if "2" in which:
            log(f"run {r}: 2 {PARALLEL_COUNT} parallel uploads of {PARALLEL_SIZE // MiB} MiB")
            uploads("w2", PARALLEL_COUNT, PARALLEL_SIZE)
        if "3" in which:
            log(f"run {r}: 3 HEAD from {HEAD_CONNS} keep-alive connections")
            lim = Limit(workdir, ("rw", "nosync"))  # answers every HEAD with a canned state
            try:
                res = head_rate(lim, args.head_threads)
                m["w3.limit_rps"], m["w3.limit_p99_ms"], m["w3.limit_p50_ms"] = res["rps"], res["p99_ms"], res["p50_ms"]
            finally:
                stop_target(lim)
            for t in servers:
                res = head_rate(t, args.head_threads)
                m[f"w3.{t.name}_rps"], m[f"w3.{t.name}_p99_ms"] = res["rps"], res["p99_ms"]
                m[f"w3.{t.name}_p50_ms"] = res["p50_ms"]
        if "6" in which:
            log(f"run {r}: 6 photo batch, {BATCH_COUNT} x {BATCH_SIZE // MiB} MiB over {BATCH_CONNS} connections")
            for copy in ("splice", "rw"):
                lim = Limit(workdir, (copy, "sync"))
                try:
                    for k, v in photo_batch(lim, data_file, f"r{r}b{copy}").items():
                        m[f"w6.limit_{copy}_{k}"] = v
                finally:
                    stop_target(lim)
            best = max(("splice", "rw"), key=lambda copy: m[f"w6.limit_{copy}_files_s"])
            for k in ("files_s", "create_ms", "patch_ms"):
                m[f"w6.limit_{k}"] = m[f"w6.limit_{best}_{k}"]
            for t in servers:
                for k, v in photo_batch(t, data_file, f"r{r}b").items():
                    m[f"w6.{t.name}_{k}"] = v
    finally:
        for t in servers:
            stop_target(t)
    if "4" in which:
        log(f"run {r}: 4 {IDLE_FEW} and {IDLE_MANY} waiting connections")
        for t in fresh_servers("4"):  # fresh processes, so no memory freed by earlier work is reused
            try:
                res = waiting_connections(t)
            finally:
                stop_target(t)
            for k, v in res.items():
                m[f"w4.{t.name}_{k}"] = v
    if "page" in which and with_peer:
        log(f"run {r}: page: batches from the page in Chromium at throttled links")
        m.update(page_batches(args, workdir, binary))
    if "5" in which:
        log(f"run {r}: 5 start-up and idle memory")
        starts = {"vandrel": vandrel_starts(os.path.join(workdir, "vandrel5"), binary, jellyfin_url)}
        if with_peer:
            starts["peer"] = peer_starts(workdir)
        for name, runs in starts.items():
            m[f"w5.{name}_startup_ms"] = statistics.median(ms for ms, _ in runs)
            m[f"w5.{name}_idle_rss_mib"] = statistics.median(rss for _, rss in runs)
    return m


# ---------------------------------------------------------------- report

def medians(runs):
    keys = sorted({k for m in runs for k in m})
    return {k: statistics.median(m[k] for m in runs if k in m) for k in keys}


def ratio(a, b):
    return a / b if a is not None and b else None


# A goal: against the limit of the same run (each run's ratio, their median held to it), or
# Vandrel's own median held to a figure. kind is ">=", "<=" or "<".
class Goal:
    def __init__(self, kind, value, of_limit):
        self.kind, self.value, self.of_limit = kind, value, of_limit

    def text(self, unit):
        return f"{self.kind} {self.value:,g} x limit" if self.of_limit else f"{self.kind} {self.value:,g} {unit}"

    def met(self, x):
        return {">=": x >= self.value, "<=": x <= self.value, "<": x < self.value}[self.kind]


def at_least(value, of_limit=False):
    return Goal(">=", value, of_limit)


def at_most(value, of_limit=False):
    return Goal("<=", value, of_limit)


def below(value):
    return Goal("<", value, False)


ROWS = [
    # label, unit, limit key, peer key, vandrel key, goal
    ("1 single 1 GiB PATCH", "GB/s", "w1.limit_nosync_gbps", "w1.peer_gbps", "w1.vandrel_gbps", at_least(0.9, True)),
    ("1 ... vs limit with fdatasync", "GB/s", "w1.limit_sync_gbps", "w1.peer_gbps", "w1.vandrel_gbps",
     at_least(0.9, True)),
    ("2 32 x 32 MiB aggregate", "GB/s", "w2.limit_nosync_gbps", "w2.peer_gbps", "w2.vandrel_gbps",
     at_least(0.8, True)),
    ("2 ... vs limit with fdatasync", "GB/s", "w2.limit_sync_gbps", "w2.peer_gbps", "w2.vandrel_gbps", None),
    ("2 server peak RSS", "MiB", None, "w2.peer_peak_mib", "w2.vandrel_peak_mib", at_most(64)),
    ("3 HEAD rate (limit: canned)", "req/s", "w3.limit_rps", "w3.peer_rps", "w3.vandrel_rps", at_least(0.5, True)),
    ("3 HEAD p99 (limit: canned)", "ms", "w3.limit_p99_ms", "w3.peer_p99_ms", "w3.vandrel_p99_ms",
     at_most(1.5, True)),
    ("4 memory per waiting conn", "KiB", None, "w4.peer_kib_per_conn", "w4.vandrel_kib_per_conn", at_most(8)),
    ("4 of 10,000 held", "conns", None, "w4.peer_held", "w4.vandrel_held", at_least(IDLE_MANY)),
    ("4 new request among them", "ms", None, "w4.peer_new_request_ms", "w4.vandrel_new_request_ms", None),
    ("5 start-up", "ms", None, "w5.peer_startup_ms", "w5.vandrel_startup_ms", at_most(50)),
    ("5 idle RSS", "MiB", None, "w5.peer_idle_rss_mib", "w5.vandrel_idle_rss_mib", at_most(16)),
    ("6 photo batch 400 x 2 MiB", "files/s", "w6.limit_files_s", "w6.peer_files_s", "w6.vandrel_files_s",
     at_least(0.9, True)),
    ("6 ... a file's create", "ms", "w6.limit_create_ms", "w6.peer_create_ms", "w6.vandrel_create_ms", None),
    ("6 ... a file's PATCH", "ms", "w6.limit_patch_ms", "w6.peer_patch_ms", "w6.vandrel_patch_ms", None),
] + [
    # The page: limit is the link's own rate (bytes over bandwidth plus one round trip), vandrel
    # the rate from the click on "Upload all" to the last file saved.
    (label, "Mbit/s", f"page.{k}_limit_mbps", None, f"page.{k}_mbps", at_least(goal, True) if goal else None)
    for k, label, goal in PAGE_PASSES
] + [
    ("page long list: peak JS heap", "MB", None, None, "page.list_peak_heap_mb", below(64)),
    ("page longest task (adding, click)", "ms", None, None, "page.longest_task_ms", at_most(100)),
]


def fmt(x):
    if x is None:
        return "-"
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    if abs(x) >= 100:
        return f"{x:.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return (min(values), max(values))


def table(med, runs):
    """One row per figure. V/limit and V/peer are the medians of each run's own ratio (a run
    measures all three servers one after another), range the lowest and highest single run of
    what the goal holds (the ratio to the limit, else Vandrel's own figure)."""
    rows = []
    for label, unit, lk, pk, vk, goal in ROWS:
        v = med.get(vk)
        if v is None:
            continue
        l, p = med.get(lk) if lk else None, med.get(pk)
        per_limit = [ratio(m.get(vk), m.get(lk)) for m in runs] if lk else []
        per_peer = [ratio(m.get(vk), m.get(pk)) for m in runs]
        per_limit = [x for x in per_limit if x is not None]
        per_peer = [x for x in per_peer if x is not None]
        v_l = statistics.median(per_limit) if per_limit else None
        v_p = statistics.median(per_peer) if per_peer else None
        held = v_l if goal and goal.of_limit else v
        single = spread(per_limit if goal and goal.of_limit else [m.get(vk) for m in runs])
        met = ""
        if goal and held is not None:
            met = "yes" if goal.met(held) else "NO"
        if label.startswith("4 new request"):
            met = "yes" if all(m.get("w4.vandrel_new_request_status") == 200 for m in runs) else "NO"
        rows.append({"workload": label, "unit": unit, "limit": l, "peer": p, "vandrel": v,
                     "vandrel_per_limit": v_l, "vandrel_per_peer": v_p,
                     "goal": goal.text(unit) if goal else ("answered" if label.startswith("4 new") else ""),
                     "met": met, "single_runs": list(single) if single else None})
    return rows


def print_table(rows, n, note):
    head = ["workload", "V/limit", "V/peer", "goal", "met", "single runs", "unit", "limit", "peer", "vandrel"]
    cells = [[r["workload"], fmt(r["vandrel_per_limit"]), fmt(r["vandrel_per_peer"]), r["goal"], r["met"],
              f"{fmt(r['single_runs'][0])}-{fmt(r['single_runs'][1])}" if r["single_runs"] and n > 1 else "",
              r["unit"], fmt(r["limit"]), fmt(r["peer"]), fmt(r["vandrel"])] for r in rows]
    widths = [max(len(c[i]) for c in [head] + cells) for i in range(len(head))]
    right = {1, 2, 5, 7, 8, 9}

    def line(c):
        return "  ".join(x.rjust(w) if i in right else x.ljust(w) for i, (x, w) in enumerate(zip(c, widths))).rstrip()

    print(f"medians of {n} run{'s' if n != 1 else ''}; {note}")
    print(line(head))
    print("  ".join("-" * w for w in widths))
    for c in cells:
        print(line(c))


# ---------------------------------------------------------------- main

def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(FD_LIMIT, hard), max(FD_LIMIT, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if limit < IDLE_MANY + 1000:
        log(f"warning: only {limit} open files allowed; workload 4 needs {IDLE_MANY + 1000}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=3, help="runs to take the medians of (3)")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build-release"), help="release build directory")
    ap.add_argument("--binary", help="use this vandrel binary instead of building one")
    ap.add_argument("--only", default="1,2,3,4,5,6",
                    help="workloads to run, such as 1,3; page for the page in Chromium (web_batch.mjs)")
    ap.add_argument("--page-quick", action="store_true", help="the page benchmark's smaller batches")
    ap.add_argument("--cores", help="run the servers under test pinned to these cores (taskset -c), such as 0,1")
    ap.add_argument("--load-cores", help="run the load tools and the stand-in media server pinned to these cores")
    ap.add_argument("--head-threads", type=int, default=min(4, max(1, CORES // 3)),
                    help="threads of the HEAD load generator")
    args = ap.parse_args()
    args.only = args.only.split(",")
    if args.cores:
        PIN.extend(["taskset", "-c", args.cores])
    if args.load_cores:
        LOAD_PIN.extend(["taskset", "-c", args.load_cores])

    if "page" in args.only and not args.binary:
        # The page compiled into the binary is the page of the work tree.
        sh([os.path.join(ROOT, "web", "build.sh")], stdout=subprocess.DEVNULL)
    binary = os.path.abspath(args.binary) if args.binary else build_vandrel(os.path.abspath(args.build_dir))
    build_tools()
    with_peer = install_peer()
    raise_fd_limit()
    os.makedirs(OUT, exist_ok=True)
    # The stores live on the work tree's file system, as the data of a real deployment would.
    tmp = tempfile.mkdtemp(prefix="tmp-", dir=OUT)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(130))
    standin = None
    try:
        standin = PROCS.start(LOAD_PIN + [sys.executable, STANDIN, "--port", "0", "--quiet", "--users", f"{USER}:{PASSWORD}"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        jellyfin_url = "http://127.0.0.1:" + standin.stdout.readline().strip().rsplit(":", 1)[1]
        data_file = os.path.join(tmp, "data.bin")
        if {"1", "2", "6"} & set(args.only):
            size = SINGLE_SIZE if {"1", "2"} & set(args.only) else 16 * MiB
            log(f"making {size // MiB} MiB of random data")
            make_data_file(data_file, size)
        wait_for_removed()
        runs = []
        started = time.monotonic()
        load_before = os.getloadavg()[0]
        for r in range(1, args.runs + 1):
            workdir = os.path.join(tmp, f"run{r}")
            os.makedirs(workdir)
            runs.append(one_run(r, args, workdir, data_file, binary, jellyfin_url, with_peer))
            discard_tree(workdir)  # removed with the rest at the end
        med = medians(runs)
        rows = table(med, runs)
        load_after = os.getloadavg()[0]
        note = f"{CORES} cores"
        if args.cores:
            note += f"; servers pinned to cores {args.cores}"
        if args.load_cores:
            note += f"; load tools on cores {args.load_cores}"
        # What else the machine was doing moves every figure: said beside them.
        note += f"; load average {load_before:.1f} at the start, {load_after:.1f} at the end"
        print_table(rows, len(runs), note)
        results = {"machine": {"cores": CORES, "kernel": os.uname().release, "pinned": args.cores,
                               "load_tools_pinned": args.load_cores,
                               "load_average": [round(load_before, 2), round(load_after, 2)]},
                   "runs": runs, "medians": med, "table": rows, "seconds": round(time.monotonic() - started, 1),
                   "peer": {"node": node_ok()[1], "packages": peer_versions()} if with_peer else None}
        with open(os.path.join(OUT, "results.json"), "w") as f:
            json.dump(results, f, indent=2)
            f.write("\n")
        log(f"wrote {os.path.relpath(os.path.join(OUT, 'results.json'), ROOT)}")
    except Exception:
        show_server_logs(tmp)
        raise
    finally:
        PROCS.stop_all()
        remove_tree(tmp)


def show_server_logs(tmp):
    """The end of each Vandrel log, before the temporary files go."""
    for dirpath, _, files in os.walk(tmp):
        if "vandrel.log" in files:
            with open(os.path.join(dirpath, "vandrel.log"), "rb") as f:
                tail = f.read()[-4000:].decode("utf-8", "replace")
            log(f"--- {os.path.relpath(dirpath, tmp)}/vandrel.log (end)\n{tail}")


def peer_versions():
    out = {}
    for name in PEER_PACKAGES:
        with open(os.path.join(HERE, "node_modules", name, "package.json")) as f:
            out[name] = json.load(f)["version"]
    return out


if __name__ == "__main__":
    main()
