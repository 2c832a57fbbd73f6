"""Space is reserved, not hoped for: a media root on a small tmpfs of its own (mounted for the test,
as root) whose bytes or files run out, and each user's share of the store."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from harness import Server, Standin, TusClient, metadata

META = metadata(desc="Space", date="2024-01-01", filename="s.bin")
MIB = 1 << 20
NO_SPACE = (413, b"not enough free space in the upload store for an upload of this size\n")


def uid_of(headers):
    return headers["Location"].rsplit("/", 1)[1]


def statvfs(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize, st.f_favail


def raw_patch(server, cookie, uid, offset, body, chunked=True, extra=b""):
    """A PATCH whose body may be far longer than the server takes: it is sent from a thread of its
    own, and whatever the server does not read is dropped. Gives the status line and the body."""
    head = (f"PATCH /tus/{uid} HTTP/1.1\r\nHost: x\r\nCookie: {cookie}\r\nTus-Resumable: 1.0.0\r\n"
            f"Content-Type: application/offset+octet-stream\r\nUpload-Offset: {offset}\r\n").encode() + extra
    head += b"Transfer-Encoding: chunked\r\n\r\n" if chunked else f"Content-Length: {len(body)}\r\n\r\n".encode()
    s = socket.create_connection(("127.0.0.1", server.port), timeout=30)

    def send():
        try:
            s.sendall(head)
            step = 256 * 1024
            for i in range(0, len(body), step):
                piece = body[i:i + step]
                s.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
            if chunked:
                s.sendall(b"0\r\n\r\n")
        except OSError:
            pass  # the server answered and closed before the end

    t = threading.Thread(target=send)
    t.start()
    answer = b""
    try:
        while b"\r\n\r\n" not in answer or len(answer.split(b"\r\n\r\n", 1)[1]) < content_length(answer):
            try:
                b = s.recv(65536)
            except ConnectionResetError:
                break
            if not b:
                break
            answer += b
    finally:
        s.close()
        t.join()
    status = int(answer.split(b" ", 2)[1])
    return status, answer.split(b"\r\n\r\n", 1)[1]


def content_length(answer):
    head = answer.split(b"\r\n\r\n", 1)[0].decode("latin-1").lower()
    for line in head.split("\r\n"):
        if line.startswith("content-length:"):
            return int(line.split(":", 1)[1])
    return 0


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"), "mounting a tmpfs needs root")
class SmallDisk(unittest.TestCase):
    """The media root (and the store in it) on an 8 MiB tmpfs with a reserve of 1 MiB."""

    size = 8 * MIB
    inodes = 10_000
    env = {}

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vandrel-space-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.media = os.path.join(self.tmp, "media")
        os.mkdir(self.media)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={self.size},nr_inodes={self.inodes}", "tmpfs",
                            self.media], capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("no tmpfs: " + r.stderr)
        self.addCleanup(subprocess.run, ["umount", "-l", self.media])
        self.store = os.path.join(self.media, ".vandrel-tus")
        os.makedirs(self.store)
        os.makedirs(os.path.join(self.media, "photos", "alice"))
        os.makedirs(os.path.join(self.media, "family", "bob"))
        self.standin = Standin()
        self.addCleanup(self.standin.stop)
        self.server = self.start()
        self.tus = TusClient(self.server, self.server.login("alice", "secret"))
        self.bob = TusClient(self.server, self.server.login("Bob", "pw"))

    def start(self):
        s = Server(jellyfin_url=self.standin.url, make_dirs=False,
                   env={"VANDREL_MEDIA_ROOT": self.media, "VANDREL_STORE_RESERVE": "1M", **self.env})
        self.addCleanup(s.stop)
        return s


class Bytes(SmallDisk):
    def test_declared_lengths_are_reserved(self):
        status, h, body = self.tus.create(4 * MIB, META)
        self.assertEqual(status, 201, body)
        first = uid_of(h)
        # Nothing of it has arrived, yet its bytes are promised.
        self.assertEqual(self.bob.create(4 * MIB, META)[::2], NO_SPACE)
        self.assertEqual(self.bob.create(2 * MIB, META)[0], 201)
        # Deleting the first gives its bytes back.
        self.assertEqual(self.server.request("DELETE", f"/tus/{first}", cookie=self.tus.cookie)[0], 204)
        self.assertEqual(self.bob.create(4 * MIB, META)[0], 201)

    def test_concurrent_creations_never_promise_more_than_there_is(self):
        results = []
        lock = threading.Lock()

        def create():
            status = self.tus.create(MIB, META)[0]
            with lock:
                results.append(status)

        threads = [threading.Thread(target=create) for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(set(results), {201, 413}, results)
        self.assertLessEqual(results.count(201), 7)
        self.assertGreaterEqual(results.count(201), 5)

    def test_a_deferred_upload_is_cut_off_at_the_reserve(self):
        for chunked in (True, False):
            with self.subTest(chunked=chunked):
                status, h, body = self.tus.create(None, META, headers={"Upload-Defer-Length": "1"})
                self.assertEqual(status, 201, body)
                uid = uid_of(h)
                # Past the room by less than what the server reads and drops after its answer
                # (4 MiB), so that the answer is never lost to a reset.
                status, body = raw_patch(self.server, self.tus.cookie, uid, 0, b"x" * (9 * MIB), chunked=chunked)
                self.assertEqual((status, body), NO_SPACE)
                free, _ = statvfs(self.media)
                self.assertGreaterEqual(free, MIB - 64 * 1024, "the reserve was written into")
                _, h, _ = self.tus.head(uid)
                kept = int(h["Upload-Offset"])
                self.assertGreater(kept, 4 * MIB)  # what fit was kept
                # Others are told there is no room, not a write failure.
                self.assertEqual(self.bob.create(MIB, META)[::2], NO_SPACE)
                status, h, body = self.bob.create(None, META, headers={"Upload-Defer-Length": "1"})
                self.assertEqual(status, 413, body)
                # The upload itself may go on no further, and may declare no length beyond what it has.
                status, _, body = self.tus.patch(uid, kept, b"y" * 1000)
                self.assertEqual((status, body), NO_SPACE)
                status, _, body = self.tus.patch(uid, kept, b"", headers={"Upload-Length": str(kept + 1000)})
                self.assertEqual((status, body), NO_SPACE)
                self.assertEqual(self.server.request("DELETE", f"/tus/{uid}", cookie=self.tus.cookie)[0], 204)
        self.assertNotIn("no space left", self.server.stderr())

    def test_what_is_promised_survives_a_restart(self):
        status, h, body = self.tus.create(5 * MIB, META)
        self.assertEqual(status, 201, body)
        self.assertEqual(self.tus.patch(uid_of(h), 0, b"z" * MIB)[0], 204)
        status, h, body = self.tus.create(None, META, headers={"Upload-Defer-Length": "1"})
        self.assertEqual(self.tus.patch(uid_of(h), 0, b"d" * 1000)[0], 204)
        self.server.restart()
        self.assertEqual(self.bob.create(2 * MIB, META)[::2], NO_SPACE)
        self.assertEqual(self.bob.create(MIB // 2, META)[0], 201)


class Files(SmallDisk):
    """A store that runs out of files before bytes: empty uploads count like others."""

    inodes = 400
    env = {"VANDREL_USER_UPLOADS": "0", "VANDREL_USER_UPLOADS_PER_MINUTE": "0"}

    def test_empty_uploads_stop_short_of_the_last_file(self):
        statuses = []
        for _ in range(400):
            status, _, body = self.tus.create(0, META)
            statuses.append(status)
            if status != 201:
                self.assertEqual((status, body), NO_SPACE)
                break
        self.assertEqual(statuses[-1], 413, statuses)
        _, files = statvfs(self.media)
        self.assertGreater(files, 0)
        self.assertNotIn(500, statuses)


class Shares(unittest.TestCase):
    """Each user's share, on any disk."""

    def make(self, env):
        standin = Standin()
        self.addCleanup(standin.stop)
        s = Server(jellyfin_url=standin.url, env=env)
        self.addCleanup(s.stop)
        return s, TusClient(s, s.login("alice", "secret")), TusClient(s, s.login("Bob", "pw"))

    def test_each_limit_refuses_its_user_only(self):
        share = (413, b"your unfinished uploads would hold more than your share of the upload store\n")
        many = (429, b"too many unfinished uploads: finish or delete some first\n")
        rate = (429, b"too many uploads created in the last minute: try again shortly\n")
        cases = [
            ("bytes", {"VANDREL_USER_UPLOAD_BYTES": "1M"}, [(MIB // 2, 201), (MIB // 2, 201), (1, share)]),
            ("declared bytes", {"VANDREL_USER_UPLOAD_BYTES": "1M"}, [(MIB + 1, share)]),
            ("count", {"VANDREL_USER_UPLOADS": "2"}, [(10, 201), (0, 201), (10, 201), (10, many)]),  # an empty one is done at once
            ("rate", {"VANDREL_USER_UPLOADS_PER_MINUTE": "3"}, [(0, 201), (0, 201), (0, 201), (0, rate)]),
        ]
        for name, env, steps in cases:
            with self.subTest(name):
                s, alice, bob = self.make(env)
                for length, want in steps:
                    status, h, body = alice.create(length, META)
                    if want == 201:
                        self.assertEqual(status, 201, body)
                    else:
                        self.assertEqual((status, body), want)
                        if status == 429 and name == "rate":
                            self.assertGreaterEqual(int(h["Retry-After"]), 1)
                self.assertEqual(bob.create(10, META)[0], 201)

    def test_a_deferred_upload_stops_at_its_users_share(self):
        s, alice, _ = self.make({"VANDREL_USER_UPLOAD_BYTES": "1M"})
        status, h, body = alice.create(None, META, headers={"Upload-Defer-Length": "1"})
        self.assertEqual(status, 201, body)
        uid = uid_of(h)
        status, body = raw_patch(s, alice.cookie, uid, 0, b"x" * (2 * MIB))
        self.assertEqual((status, body), NO_SPACE)
        _, h, _ = alice.head(uid)
        self.assertEqual(h["Upload-Offset"], str(MIB))


if __name__ == "__main__":
    unittest.main()
