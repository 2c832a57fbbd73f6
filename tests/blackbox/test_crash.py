"""Crash consistency: a mixed workload of three users while the server is killed with SIGKILL at random
moments and started again on the same media root, store, user map and session key."""

import hashlib
import http.client
import json
import os
import random
import threading
import time
import unittest

from harness import Server, Standin, metadata, wait_for

KILLS = 50
MiB = 1 << 20
USERS = {  # name: (password, user directory)
    "alice": ("secret", "photos/alice"),
    "Bob": ("pw", "family/bob"),
    "erin": ("epw", "shared/erin"),
}
USER_MAP = "map:\n" + "".join(f"  {name}: {d}\n" for name, (_, d) in USERS.items())
OCTET = "application/offset+octet-stream"


class Lost(Exception):
    """The server went away under a request."""


class Upload:
    """One entry of the client-side ledger."""

    def __init__(self, data):
        self.data = data           # dropped once the upload is answered complete
        self.sha = hashlib.sha256(data).hexdigest()
        self.size = len(data)
        self.uid = None            # None: the creating request was never answered
        self.offset = 0            # None: unknown until HEAD says
        self.answered = False      # the request that stored the last byte was answered
        self.gone = False              # its data file left the store: filed, never to come back
        self.must_file = False         # its last byte was stored after the last kill


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MiB), b""):
            h.update(block)
    return h.hexdigest()


class Client:
    """One user's side of the workload, with its own connection per request."""

    def __init__(self, server, name, cookie, rng):
        self.server, self.name, self.cookie, self.rng = server, name, cookie, rng
        self.uploads = []
        self.current = None
        self.moves = 0
        self.cut = 0         # uploads cut short by a kill
        self.calm = False    # no more kills: completions must be filed
        self.problems = []

    def call(self, method, path, body=None, headers=None):
        h = {"Cookie": self.cookie, **(headers or {})}
        c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=20)
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            return r.status, r.headers, r.read()
        except (OSError, http.client.HTTPException) as e:
            raise Lost() from e
        finally:
            c.close()

    def pieces(self, data):
        """The body in 64 KiB pieces sent slowly, so that kills land in the middle of bodies too."""
        for i in range(0, len(data), 64 * 1024):
            yield data[i:i + 64 * 1024]
            time.sleep(0.001)

    def problem(self, what, status, body):
        self.problems.append(f"{self.name}: {what}: {status} {body[:200]!r}")

    # --- the operations

    def create(self):
        rng = self.rng
        size = 0 if rng.random() < 0.05 else rng.randint(1, 3 * MiB)
        meta = {"desc": rng.choice(["Trip", "Party", f"Crash {self.name} {len(self.uploads)}"]),
                "date": "2024-02-03", "filename": rng.choice(["clip.bin", "IMG_1.JPG", "notes.txt"]),
                "subdir": rng.choice(["", "", "sub", "sub/deeper/"])}
        up = Upload(rng.randbytes(size))
        self.uploads.append(up)
        up.offset = None  # until the creation is answered
        headers = {"Upload-Length": str(size), "Upload-Metadata": metadata(**meta)}
        first = b""
        if size and rng.random() < 0.3:
            first = up.data[:rng.randint(1, min(size, MiB))]
            headers.update({"Content-Type": OCTET, "Content-Length": str(len(first))})
        status, h, body = self.call("POST", "/tus/", self.pieces(first) if first else None, headers)
        if status != 201:
            return self.problem("create", status, body)
        up.uid = h["Location"].rsplit("/", 1)[1]
        up.offset = len(first)
        if up.offset == size:
            self.complete(up, True)
        else:
            self.current = up

    def complete(self, up, stored_last_byte):
        up.answered = True
        up.must_file = self.calm and stored_last_byte
        up.data = None
        self.current = None

    def resume(self):
        up = self.current
        left = up.size - up.offset
        chunk = up.data[up.offset:up.offset + (self.rng.randint(1, left) if left else 0)]
        headers = {"Content-Type": OCTET, "Upload-Offset": str(up.offset), "Content-Length": str(len(chunk))}
        status, h, body = self.call("PATCH", f"/tus/{up.uid}", self.pieces(chunk), headers)
        if status != 204 or int(h["Upload-Offset"]) != up.offset + len(chunk):
            self.current = None
            return self.problem(f"PATCH {up.uid} at {up.offset}", status, body)
        up.offset += len(chunk)
        if up.offset == up.size:
            self.complete(up, bool(chunk))

    def list_and_rename(self):
        status, _, body = self.call("GET", "/api/list?path=" + self.rng.choice(["", "sub", "moved"]))
        if status == 404 and body == b"no such folder\n":
            return  # nothing filed there yet
        if status != 200:
            return self.problem("list", status, body)
        rows = [r for r in json.loads(body) or [] if not r["IsDir"]]
        if not rows or self.rng.random() < 0.5:
            return
        self.moves += 1
        to = self.rng.choice(["", "moved/"]) + f"2023.12.31.Moved_{self.moves}.bin"
        status, _, body = self.call("POST", "/api/rename", json.dumps({"from": self.rng.choice(rows)["Path"],
                                                                       "to": to}))
        if status != 200:
            self.problem("rename", status, body)

    def step(self):
        if self.current is not None:
            if self.rng.random() < 0.85:
                return self.resume()
            return self.list_and_rename()
        if self.rng.random() < 0.7:
            return self.create()
        self.list_and_rename()

    def run(self, stop):
        try:
            while not stop.is_set():
                self.step()
                time.sleep(self.rng.uniform(0, 0.01))
        except Lost:
            if self.current is not None:
                self.current.offset = None
                self.cut += 1


class CrashConsistency(unittest.TestCase):
    def setUp(self):
        self.seed = int(os.environ.get("VANDREL_CRASH_SEED", random.randrange(1 << 30)))
        self.rng = random.Random(self.seed)
        self.standin = Standin(users="alice:secret:admin,Bob:pw,erin:epw")
        self.addCleanup(self.standin.stop)
        self.server = Server(user_map=USER_MAP, jellyfin_url=self.standin.url)
        self.addCleanup(self.server.stop)
        self.stats = {}
        self.clients = [Client(self.server, name, self.server.login(name, pw), random.Random(self.rng.random()))
                        for name, (pw, _) in USERS.items()]
        self.hashes = {}  # (device, inode, size, mtime) -> sha256 of a filed file

    def fail_round(self, round_no, problems):
        self.fail(f"after kill {round_no} (seed {self.seed}):\n  " + "\n  ".join(problems))

    def user_files(self, name):
        """sha256 -> paths of the files now in the user's folder."""
        files = {}
        root = os.path.join(self.server.media, USERS[name][1])
        for dirpath, _, filenames in os.walk(root):
            for f in filenames:
                path = os.path.join(dirpath, f)
                st = os.stat(path)
                key = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
                if key not in self.hashes:
                    self.hashes[key] = sha256(path)
                files.setdefault(self.hashes[key], []).append(path)
        return files

    def check_client(self, client):
        """The rules that hold after every restart, for one user; gives what broke them."""
        problems = []
        files = self.user_files(client.name)
        known = {}
        for up in client.uploads:
            known[up.sha] = known.get(up.sha, 0) + 1
        for sha, paths in files.items():
            if sha not in known:
                problems.append(f"{paths} matches no upload of {client.name}: a partial or foreign file")
            elif len(paths) > known[sha]:
                problems.append(f"{paths}: filed {len(paths)} times, uploaded {known[sha]} times")

        must_be_filed = {}
        for up in client.uploads:
            if up.uid is None:
                continue
            data_path = os.path.join(self.server.tus, up.uid)
            on_disk = os.path.getsize(data_path) if os.path.exists(data_path) else None
            if up.gone:
                must_be_filed[up.sha] = must_be_filed.get(up.sha, 0) + 1
                continue
            status, h, _ = self.client_call(client, "HEAD", f"/tus/{up.uid}")
            # A filed upload stays known as complete while its info file is in the store.
            filed = status == 200 and on_disk is None
            if filed and (h["Upload-Offset"], h.get("Upload-Length")) != (str(up.size), str(up.size)):
                problems.append(f"{up.uid}: filed, but HEAD says {h['Upload-Offset']} of {h.get('Upload-Length')}")
            if status == 404 or filed:
                if on_disk is not None:
                    problems.append(f"{up.uid}: HEAD 404 while its data file holds {on_disk} bytes")
                up.gone = True
                if not up.answered:  # filed, but the answer was lost with the server
                    if client.current is up:
                        client.current = None
                    self.stats["filed_unanswered"] = self.stats.get("filed_unanswered", 0) + 1
                must_be_filed[up.sha] = must_be_filed.get(up.sha, 0) + 1
                continue
            if status != 200:
                problems.append(f"{up.uid}: HEAD answered {status}")
                continue
            offset = int(h["Upload-Offset"])
            if offset != on_disk:
                problems.append(f"{up.uid}: HEAD says {offset}, the data file holds {on_disk} bytes")
            if up.answered:
                if offset != up.size:
                    problems.append(f"{up.uid}: answered complete, but {offset} of {up.size} bytes in the store")
                # Acknowledged, so filed at the latest by the start that follows, or given a reason.
                state = self.outcome(client, up.uid).get("state")
                if state != "not filed":
                    problems.append(f"{up.uid}: answered complete, still in the store and {state}")
                continue
            with open(data_path, "rb") as f:
                if f.read() != up.data[:offset]:
                    problems.append(f"{up.uid}: the {offset} bytes in the store are not what was sent")
            if up.offset is not None and offset < up.offset:
                problems.append(f"{up.uid}: {up.offset} bytes were acknowledged, the store holds {offset}")
            if up.offset != offset:
                self.stats["resumed"] = self.stats.get("resumed", 0) + 1
            up.offset = offset
            client.current = up
        for up in client.uploads:
            if up.gone and up.uid is not None:
                got = self.outcome(client, up.uid)
                state = got.get("state")
                if state == "already in library":
                    # The same bytes under the same name (empty uploads, here): not filed again.
                    # (the workload's renames may have moved that file, or put another in its place, since)
                    must_be_filed[up.sha] -= 1
                elif state != "filed":
                    problems.append(f"{up.uid}: gone from the store, its record says {state}")
        for sha, n in must_be_filed.items():
            if len(files.get(sha, [])) < n:
                problems.append(f"{n} upload(s) with content {sha[:12]} gone from the store but "
                                f"{len(files.get(sha, []))} in the folder of {client.name}")
        for up in client.uploads:
            if up.must_file and not files.get(up.sha):
                problems.append(f"{up.uid}: completed with no kill after it, but never filed")
        return problems

    def outcome(self, client, uid):
        status, _, body = self.client_call(client, "GET", f"/api/upload?id={uid}")
        if status != 200:
            return {"state": f"answered {status}"}
        return json.loads(body)

    def client_call(self, client, method, path):
        try:
            return client.call(method, path)
        except Lost:
            self.fail(f"the server went away during the checks:\n{self.server.stderr()}")

    def check_store(self):
        problems = []
        for name in os.listdir(self.server.tus):
            if name.endswith(".info"):
                with open(os.path.join(self.server.tus, name), "rb") as f:
                    try:
                        info = json.loads(f.read())
                        assert info["ID"] == name[:-5]
                    except (ValueError, KeyError, AssertionError):
                        problems.append(f"{name} is not a valid info file")
        return problems

    def check_all(self):
        problems = self.check_store()
        for c in self.clients:
            problems += c.problems + self.check_client(c)
            c.problems = []
        return problems

    def run_round(self, seconds):
        stop = threading.Event()
        threads = [threading.Thread(target=c.run, args=(stop,)) for c in self.clients]
        for t in threads:
            t.start()
        time.sleep(seconds)
        return stop, threads

    def join(self, stop, threads):
        stop.set()
        for t in threads:
            t.join(30)
            self.assertFalse(t.is_alive(), "a client hung")

    def test_kills_at_random_moments_lose_nothing(self):
        for round_no in range(1, KILLS + 1):
            stop, threads = self.run_round(self.rng.uniform(0.05, 0.4))
            self.server.kill()
            self.join(stop, threads)
            self.server.start_anywhere()
            problems = self.check_all()
            if problems:
                self.fail_round(round_no, problems)

        # No more kills: every upload still open is finished and must now be filed.
        for c in self.clients:
            c.calm = True
            while c.current is not None and not c.problems:
                try:
                    c.resume()
                except Lost:
                    self.fail("the server went away without a kill:\n" + self.server.stderr())
        problems = wait_for(self.check_all, lambda found: not found)
        if problems:
            self.fail_round("the last", problems)

        uploads = [u for c in self.clients for u in c.uploads]
        in_store = sum(1 for u in uploads if u.uid and u.answered and
                       os.path.exists(os.path.join(self.server.tus, u.uid)))
        print(f"\ncrash consistency (seed {self.seed}): {KILLS} kills survived; {len(uploads)} uploads, "
              f"{sum(u.answered for u in uploads)} answered complete, {sum(c.cut for c in self.clients)} cut by a kill, "
              f"{self.stats.get('resumed', 0)} resumed from HEAD, {self.stats.get('filed_unanswered', 0)} filed "
              f"before their answer, {in_store} left complete in the store; "
              f"{sum(c.moves for c in self.clients)} renames", flush=True)


if __name__ == "__main__":
    unittest.main()
