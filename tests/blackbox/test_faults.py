"""Storage and network faults: the server answers with the system's text, keeps every byte that arrived,
releases its locks and descriptors, and goes on serving."""

import hashlib
import json
import os
import re
import resource
import shutil
import socket
import struct
import unittest

from harness import Server, Standin, TusClient, WrappedServer, fd_census, open_fds, wait_for, wait_rescans, wait_until

MiB = 1 << 20
# The media-server client's threads (four for rescans, the login and session checks) each open,
# at their first call, a connection kept for the next call and a wake-up pair.
CLIENT_SOCKETS = 24
NOBODY = 65534
OCTET = "application/offset+octet-stream"


def patch_head(uid, cookie, offset, length):
    return (f"PATCH /tus/{uid} HTTP/1.1\r\nHost: x\r\nCookie: {cookie}\r\nContent-Type: {OCTET}\r\n"
            f"Upload-Offset: {offset}\r\nContent-Length: {length}\r\n\r\n").encode()


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def reset_close(sock):
    """Closes with a reset instead of an orderly shutdown."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class FaultTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.standin = Standin()

    @classmethod
    def tearDownClass(cls):
        cls.standin.stop()

    def serve(self, cls=Server, **kw):
        s = cls(jellyfin_url=self.standin.url, **kw)
        self.addCleanup(s.stop)
        return s

    def data_path(self, server, uid):
        return os.path.join(server.tus, uid)

    def head_offset(self, tus, uid):
        status, h, _ = tus.head(uid)
        self.assertEqual(status, 200)
        return int(h["Upload-Offset"])

    def wait_filed(self, path, data):
        if not wait_until(lambda: os.path.exists(path)):
            self.fail(f"{path} was not filed")
        self.assertEqual(hashlib.sha256(read_file(path)).hexdigest(), hashlib.sha256(data).hexdigest())

    def assert_alive(self, server):
        self.assertIsNone(server.proc.poll(), server.stderr())
        self.assertEqual(server.request("GET", "/metrics")[0], 200)


class StorageFaults(FaultTest):
    def test_write_past_the_file_size_limit_keeps_the_bytes_and_resumes(self):
        s = self.serve(WrappedServer, wrapper=["prlimit", f"--fsize={MiB}", "--"])
        tus = TusClient(s, s.login())
        data = os.urandom(2 * MiB)
        uid = tus.new(len(data), desc="Limited", date="2024-04-01", filename="big.bin")
        path = self.data_path(s, uid)
        status, _, body = tus.patch(uid, 0, data)
        self.assertEqual((status, body.decode()), (500, f"write {uid}: file too large\n"))
        self.assertEqual(self.head_offset(tus, uid), MiB)
        self.assertEqual(read_file(path), data[:MiB])
        info = json.loads(read_file(path + ".info"))
        self.assertEqual((info["ID"], info["Size"]), (uid, len(data)))
        self.assert_alive(s)

        # Once there is room again the client resumes where the bytes end.
        s.wrapper = []
        s.restart()
        self.assertEqual(self.head_offset(tus, uid), MiB)
        self.assertEqual(tus.patch(uid, MiB, data[MiB:])[0], 204)
        self.wait_filed(os.path.join(s.media, "photos", "alice", "2024.04.01.Limited.bin"), data)

    def test_an_info_file_that_cannot_be_written_leaves_no_torn_file(self):
        s = self.serve(WrappedServer, wrapper=["prlimit", "--fsize=64", "--"])
        tus = TusClient(s, s.login())
        status, _, body = tus.create(10)
        self.assertEqual(status, 500)
        self.assertRegex(body.decode(), r"^write [0-9a-f]{32}\.info\S*: file too large\n$")
        # Neither a torn info file nor a data file that no info file names.
        self.assertEqual(os.listdir(s.tus), [])
        self.assert_alive(s)

    def test_store_removed_while_serving(self):
        s = self.serve()
        tus = TusClient(s, s.login())
        uid = tus.new(10)
        self.assertEqual(tus.patch(uid, 0, b"abc")[0], 204)
        shutil.rmtree(s.tus)
        status, _, body = tus.create(5)
        self.assertEqual((status, body.decode()), (500, "upload directory does not exist: .\n"))
        self.assertEqual(tus.head(uid)[0], 404)
        self.assertEqual(tus.patch(uid, 3, b"de")[:1], (404,))
        self.assert_alive(s)
        os.makedirs(s.tus)
        self.assertEqual(tus.create(5)[0], 201)

    def test_media_root_vanishing_gives_clear_errors(self):
        s = self.serve()
        cookie = s.login()
        tus = TusClient(s, cookie)
        root = os.path.join(s.media, "photos", "alice")
        os.makedirs(root)
        shutil.rmtree(s.media)
        cases = [
            ("GET", "/api/list", None, 404, "no such folder\n"),
            ("GET", "/api/list?path=sub", None, 404, "no such folder\n"),
            ("POST", "/api/rename", json.dumps({"from": "a", "to": "b"}), 500, "rename a b: no such file or directory\n"),
            ("DELETE", "/api/file?path=a", None, 500, "remove a: no such file or directory\n"),
        ]
        for method, path, body, want, text in cases:
            with self.subTest(method=method, path=path):
                status, _, data = s.request(method, path, body=body, cookie=cookie)
                self.assertEqual((status, data.decode()), (want, text))
        status, _, data = tus.create(5)
        self.assertEqual((status, data.decode()), (500, "upload directory does not exist: .\n"))
        self.assert_alive(s)
        os.makedirs(s.tus)
        uid = tus.new(2, desc="Back", date="2024-04-02", filename="b.txt")
        self.assertEqual(tus.patch(uid, 0, b"ok")[0], 204)
        self.wait_filed(os.path.join(root, "2024.04.02.Back.txt"), b"ok")


class ReadOnlyStorage(FaultTest):
    """The store and a user root made read-only under the running server. Root ignores permission bits,
    so when the tests run as root the server runs as nobody."""

    def serve_unprivileged(self):
        if os.geteuid() != 0:
            return self.serve()
        s = self.serve(WrappedServer, wrapper=["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                                               "--clear-groups", "--"], wait=False)
        s.kill()
        for dirpath, _, files in os.walk(s.tmp.name):
            for p in [dirpath] + [os.path.join(dirpath, f) for f in files]:
                os.chown(p, NOBODY, NOBODY)
        s.start_anywhere()
        return s

    def test_read_only_store(self):
        s = self.serve_unprivileged()
        tus = TusClient(s, s.login())
        running = tus.new(10)
        deferred = tus.create(headers={"Upload-Defer-Length": "1"})[1]["Location"].rsplit("/", 1)[1]
        os.chmod(s.tus, 0o555)
        self.addCleanup(os.chmod, s.tus, 0o755)
        status, _, body = tus.create(5)
        self.assertEqual(status, 500)
        self.assertRegex(body.decode(), r"^open [0-9a-f]{32}: permission denied\n$")
        # The data file itself is still writable; the info file cannot be replaced.
        self.assertEqual(tus.patch(running, 0, b"abc")[0], 204)
        before = read_file(os.path.join(s.tus, deferred + ".info"))
        status, _, body = tus.patch(deferred, 0, b"xy", {"Upload-Length": "2"})
        self.assertEqual(status, 500)
        self.assertRegex(body.decode(), rf"^open {deferred}\.info\S*: permission denied\n$")
        self.assertEqual(read_file(os.path.join(s.tus, deferred + ".info")), before)
        self.assertTrue(json.loads(before)["SizeIsDeferred"])
        self.assert_alive(s)
        os.chmod(s.tus, 0o755)
        self.assertEqual(tus.patch(deferred, 0, b"xy", {"Upload-Length": "2"})[0], 204)

    def test_read_only_user_root(self):
        s = self.serve_unprivileged()
        cookie = s.login()
        tus = TusClient(s, cookie)
        root = os.path.join(s.media, "photos", "alice")
        uid = tus.new(1, desc="First", date="2024-04-03", filename="f.txt")
        self.assertEqual(tus.patch(uid, 0, b"1")[0], 204)
        filed = os.path.join(root, "2024.04.03.First.txt")
        self.assertTrue(wait_until(lambda: os.path.exists(filed)))
        os.chmod(root, 0o555)
        self.addCleanup(os.chmod, root, 0o755)
        new = os.path.join(root, "2024.04.03.Second.txt")
        cases = [
            ("POST", "/api/rename", json.dumps({"from": "2024.04.03.First.txt", "to": "2024.04.03.Second.txt"}),
             "rename 2024.04.03.First.txt 2024.04.03.Second.txt: permission denied\n"),
            ("DELETE", "/api/file?path=2024.04.03.First.txt", None, "remove 2024.04.03.First.txt: permission denied\n"),
        ]
        for method, path, body, text in cases:
            with self.subTest(method=method):
                status, _, data = s.request(method, path, body=body, cookie=cookie)
                self.assertEqual((status, data.decode()), (500, text))
        # A completed upload that cannot be filed stays complete in the store.
        second = tus.new(2, desc="Second", date="2024-04-03", filename="s.txt")
        self.assertEqual(tus.patch(second, 0, b"22")[0], 204)
        third = tus.new(1, desc="Third", filename="t.txt")  # handed over only after the second is done
        self.assertEqual(tus.patch(third, 0, b"3")[0], 204)
        self.assertEqual(self.head_offset(tus, second), 2)
        self.assertFalse(os.path.exists(new))
        self.assertTrue(os.path.exists(filed))
        self.assert_alive(s)


class NetworkFaults(FaultTest):
    """One server for every fault; after each, its descriptors are back to what they were."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        # A small soft limit, as many systems give a service: the server must raise it itself.
        # Every connection comes from loopback, one client address: its bound is off here.
        cls.server = WrappedServer(wrapper=["prlimit", f"--nofile=1024:{hard}", "--"],
                                   jellyfin_url=cls.standin.url, env={"VANDREL_MAX_CONNECTIONS_PER_CLIENT": "0"})
        cls.alice = TusClient(cls.server, cls.server.login())
        cls.bob = TusClient(cls.server, cls.server.login("Bob", "pw"))
        # Warm up every path once (the media-server client may keep a connection) before counting.
        uid = cls.alice.new(1, desc="Warm", filename="w.txt")
        cls.alice.patch(uid, 0, b"w")
        uid = cls.alice.new(2)
        cls.alice.patch(uid, 0, b"w")
        cls.server.request("GET", f"/tus/{uid}", cookie=cls.alice.cookie)
        # Connections are spread over one event loop per core, each set up at its first one.
        for _ in range(4 * (os.cpu_count() or 1)):
            cls.server.request("GET", "/metrics")
        wait_rescans(cls.server)
        cls.baseline = fd_census(cls.server.proc.pid, cls.server.port)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        super().tearDownClass()

    def tearDown(self):
        # No connection, file or socket is left behind by a fault: every connection the test made is
        # closed, and the files are those held before.
        pid, port, base = self.server.proc.pid, self.server.port, self.baseline
        def settled():
            now = fd_census(pid, port)
            return (now["accepted"] == 0 and now["files"] <= base["files"]
                    and now["sockets"] <= base["sockets"] + CLIENT_SOCKETS)
        self.assertTrue(wait_until(settled),
                        f"descriptors: {base['all']} before, {fd_census(pid, port)['all']} after")
        self.assertIsNone(self.server.proc.poll(), self.server.stderr())

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.server.port), timeout=10)

    def wait_unlocked(self, tus, uid):
        """HEAD once the upload's lock is free again; a lock that stays held fails the test."""
        status, h, _ = wait_for(lambda: tus.head(uid), lambda head: head[0] != 423, 5)
        if status == 423:
            self.fail(f"upload {uid} is still locked")
        return status, h

    def send_and_break(self, data, close, stored):
        """Sends data and breaks the connection once stored() holds."""
        s = self.connect()
        try:
            s.sendall(data)
            self.assertTrue(wait_until(stored))
        finally:
            close(s)

    def broken_patch(self, close, sent, stored):
        """A PATCH body broken off after sent bytes, once stored(bytes in the data file) holds;
        gives the bytes the server kept."""
        tus = self.alice
        data = os.urandom(MiB)
        uid = tus.new(len(data), desc="Broken", date="2024-05-01", filename="b.bin")
        path = self.data_path(self.server, uid)
        self.send_and_break(patch_head(uid, tus.cookie, 0, len(data)) + data[:sent], close,
                            lambda: stored(os.path.getsize(path)))
        status, h = self.wait_unlocked(tus, uid)
        self.assertEqual(status, 200)
        offset = int(h["Upload-Offset"])
        self.assertEqual(os.path.getsize(path), offset)
        self.assertEqual(read_file(path), data[:offset])
        # The lock is free: a PATCH from the new offset is taken.
        status, h, _ = tus.patch(uid, offset, data[offset:])
        self.assertEqual((status, h["Upload-Offset"]), (204, str(len(data))))
        return offset

    def test_disconnect_in_the_middle_of_a_patch_body(self):
        # An orderly close while the server waits for more: every byte sent has arrived and is kept.
        self.assertEqual(self.broken_patch(socket.socket.close, 300_000, lambda n: n == 300_000), 300_000)

    def test_reset_in_the_middle_of_a_patch_body(self):
        # A reset once the body is coming in drops what the kernel still held unread; what the
        # server read is kept.
        self.assertLessEqual(self.broken_patch(reset_close, 300_000, lambda n: n > 0), 300_000)

    def download_and_break(self, close):
        tus = self.alice
        data = os.urandom(16 * MiB)
        uid = tus.new(2 * len(data))
        self.assertEqual(tus.patch(uid, 0, data)[0], 204)
        s = self.connect()
        s.sendall(f"GET /tus/{uid} HTTP/1.1\r\nHost: x\r\nCookie: {tus.cookie}\r\n\r\n".encode())
        got = b""
        while len(got) < 64 * 1024:
            got += s.recv(65536)
        self.assertTrue(got.startswith(b"HTTP/1.1 200 "), got[:100])
        close(s)
        status, h = self.wait_unlocked(tus, uid)
        self.assertEqual((status, h["Upload-Offset"]), (200, str(len(data))))
        status, _, body = self.server.request("GET", f"/tus/{uid}", cookie=tus.cookie)
        self.assertEqual((status, body == data), (200, True))

    def test_disconnect_in_the_middle_of_a_download(self):
        self.download_and_break(socket.socket.close)

    def test_reset_in_the_middle_of_a_download(self):
        self.download_and_break(reset_close)

    def test_disconnect_before_the_last_byte_of_a_completing_patch(self):
        tus = self.alice
        data = os.urandom(100_000)
        uid = tus.new(len(data), desc="Almost", date="2024-05-02", filename="a.bin")
        path = self.data_path(self.server, uid)
        self.send_and_break(patch_head(uid, tus.cookie, 0, len(data)) + data[:-1], socket.socket.close,
                            lambda: os.path.getsize(path) == len(data) - 1)
        status, h = self.wait_unlocked(tus, uid)
        self.assertEqual((status, h["Upload-Offset"]), (200, str(len(data) - 1)))
        self.assertEqual(tus.patch(uid, len(data) - 1, data[-1:])[0], 204)
        self.wait_filed(os.path.join(self.server.media, "photos", "alice", "2024.05.02.Almost.bin"), data)

    def test_disconnect_while_the_media_server_hangs(self):
        tus = self.alice
        # A first upload's rescan call hangs; the second completing request's client goes
        # away as its body is stored.
        self.standin.configure(mode="hang")
        self.addCleanup(self.standin.configure, mode="normal")
        data = os.urandom(50_000)
        uid = tus.new(len(data), desc="Gone", date="2024-05-03", filename="g.bin")
        first = tus.new(1, desc="Slow", date="2024-05-03", filename="s.bin")
        self.assertEqual(tus.patch(first, 0, b"s")[0], 204)
        s = self.connect()
        s.sendall(patch_head(uid, tus.cookie, 0, len(data)) + data)
        s.close()
        # Filed while the media server still hangs, and known as complete to a client that asks again.
        self.wait_filed(os.path.join(self.server.media, "photos", "alice", "2024.05.03.Gone.bin"), data)
        status, h = self.wait_unlocked(tus, uid)
        self.assertEqual((status, h["Upload-Offset"]), (200, str(len(data))))

    def test_disconnect_right_after_a_completing_patch(self):
        tus = self.alice
        data = os.urandom(200_000)
        uid = tus.new(len(data), desc="Sent", date="2024-05-04", filename="s.bin")
        s = self.connect()
        s.sendall(patch_head(uid, tus.cookie, 0, len(data)) + data)
        s.close()
        self.wait_filed(os.path.join(self.server.media, "photos", "alice", "2024.05.04.Sent.bin"), data)
        status, h = self.wait_unlocked(tus, uid)
        self.assertEqual((status, h["Upload-Offset"]), (200, str(len(data))))

    def test_two_thousand_idle_connections_block_no_one(self):
        pid = self.server.proc.pid
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < 2200:
            self.skipTest(f"the hard limit of open files is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        idle = []
        try:
            for _ in range(2000):
                s = self.connect()
                s.sendall(b"G")
                idle.append(s)
            self.assertTrue(wait_until(lambda: fd_census(pid, self.server.port)["accepted"] >= 2000),
                            f"the server holds {open_fds(pid)} descriptors")
            with open(f"/proc/{pid}/limits") as f:
                limit = next(l.split()[3:5] for l in f if l.startswith("Max open files"))
            self.assertEqual(limit, [str(hard), str(hard)])
            # Other users are answered while every idle connection is still held (the first would
            # be cut only at the header time-out, long after the client's own time-out); the
            # store's writes are synced, so they only count once.
            bob = self.bob
            os.makedirs(os.path.join(self.server.media, "family", "bob"), exist_ok=True)
            uid = bob.new(3)
            calls = [lambda: self.server.request("GET", "/api/whoami", cookie=bob.cookie),
                     lambda: self.server.request("GET", "/api/list", cookie=bob.cookie),
                     lambda: bob.head(uid),
                     lambda: self.server.request("GET", "/metrics")]
            for _ in range(10):
                for call in calls:
                    self.assertEqual(call()[0], 200)
            self.assertEqual(bob.patch(uid, 0, b"bob")[0], 204)
            self.assertGreaterEqual(fd_census(pid, self.server.port)["accepted"], 2000, "idle connections were closed")
        finally:
            for s in idle:
                s.close()


if __name__ == "__main__":
    unittest.main()
