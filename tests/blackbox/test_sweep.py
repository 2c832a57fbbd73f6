"""The store's sweep: stale uploads (VANDREL_UPLOAD_EXPIRY) and what filed ones leave (VANDREL_FILED_RETENTION)."""

import os
import socket
import time
import unittest

from harness import Server, Standin, TusClient, wait_until

# Creations are checked for metadata that files, so every upload here carries it.
META = {"desc": "Sweep", "date": "2024-01-01", "filename": "s.txt"}


LAST = "f" * 32


def plant_last(server, old):
    """A loose file last touched at old with the last ID possible: uploads are swept in the order
    of their IDs, so once it is removed, a sweep has looked at every upload."""
    path = os.path.join(server.tus, LAST)
    with open(path, "w") as f:
        f.write("loose")
    os.utime(path, (old, old))


class Sweep(unittest.TestCase):
    def test_sweep_removes_only_stale_uploads_and_leftovers(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        server = Server(jellyfin_url=standin.url, env={"VANDREL_UPLOAD_EXPIRY": "1h"})
        self.addCleanup(server.stop)
        tus = TusClient(server, server.login())
        store = server.tus

        stale = tus.new(10, **META)
        tus.patch(stale, 0, b"abc")
        fresh = tus.new(10, **META)
        fresh_complete = tus.new(1, desc="Kept", date="2024-01-01", filename="k.txt")
        os.makedirs(os.path.join(server.media, "photos", "alice", "2024.01.01.Kept.txt"))  # the filing fails
        tus.patch(fresh_complete, 0, b"k")
        filed = tus.new(1, desc="Filed", date="2024-01-01", filename="f.txt")
        tus.patch(filed, 0, b"f")
        target = os.path.join(server.media, "photos", "alice", "2024.01.01.Filed.txt")
        # Settled once its record says so, which comes a moment after the move: aged before
        # that, the record would be written fresh again.
        record = os.path.join(store, filed + ".outcome")

        def settled():
            if not os.path.exists(record):
                return False
            with open(record, "rb") as f:
                return b'"filed"' in f.read()

        wait_until(settled)
        old = time.time() - 2 * 3600
        for uid in (stale, filed):
            for name in (uid, uid + ".info", uid + ".outcome"):
                path = os.path.join(store, name)
                if os.path.exists(path):
                    os.utime(path, (old, old))
        # The sweep runs at start-up and then every expiry/10, so restart to sweep at once.
        server.restart()
        server.wait_for_log(f"removed stale upload {stale}")
        server.wait_for_log(f"removed the info file of filed upload {filed}")
        self.assertFalse(os.path.exists(os.path.join(store, stale)))
        self.assertFalse(os.path.exists(os.path.join(store, stale + ".info")))
        self.assertFalse(os.path.exists(os.path.join(store, filed + ".info")))
        self.assertFalse(os.path.exists(os.path.join(store, filed + ".outcome")))
        self.assertTrue(os.path.exists(os.path.join(store, fresh)))
        self.assertTrue(os.path.exists(os.path.join(store, fresh_complete)))
        self.assertTrue(os.path.exists(target))

    def test_an_upload_a_request_holds_is_never_removed(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        server = Server(jellyfin_url=standin.url, env={"VANDREL_UPLOAD_EXPIRY": "2s"})
        self.addCleanup(server.stop)
        tus = TusClient(server, server.login())
        held = tus.new(10, **META)
        s = socket.create_connection(("127.0.0.1", server.port))
        self.addCleanup(s.close)
        s.sendall((f"PATCH /tus/{held} HTTP/1.1\r\nHost: x\r\nCookie: {tus.cookie}\r\n"
                   "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n"
                   "Content-Length: 10\r\n\r\nab").encode())
        # Aged once the bytes sent are written, so that nothing the server does makes it fresh.
        self.assertTrue(wait_until(lambda: os.path.getsize(os.path.join(server.tus, held)) == 2))
        old = time.time() - 3600
        for name in (held, held + ".info"):
            os.utime(os.path.join(server.tus, name), (old, old))
        plant_last(server, old)
        server.wait_for_log("removed loose file " + LAST)
        self.assertTrue(os.path.exists(os.path.join(server.tus, held)))
        s.sendall(b"cdefghij")
        self.assertIn(b"204", s.recv(1000))

    def test_what_filed_uploads_leave_goes_after_the_retention_by_default(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        server = Server(jellyfin_url=standin.url)  # no VANDREL_UPLOAD_EXPIRY, no VANDREL_FILED_RETENTION
        self.addCleanup(server.stop)
        tus = TusClient(server, server.login())
        store = server.tus
        root = os.path.join(server.media, "photos", "alice")

        def filed(desc):
            uid = tus.new(1, desc=desc, date="2024-01-01", filename="f.txt")
            tus.patch(uid, 0, b"f")
            record = os.path.join(store, uid + ".outcome")
            wait_until(lambda: os.path.exists(record) and b'"filed"' in open(record, "rb").read())
            return uid

        old_filed, recent_filed = filed("Old"), filed("Recent")
        # Any other file of a filed upload's goes with it.
        with open(os.path.join(store, old_filed + ".later-record"), "w") as f:
            f.write("x")
        incomplete = tus.new(10, **META)
        tus.patch(incomplete, 0, b"abc")
        os.makedirs(os.path.join(root, "2024.01.01.Unfiled.txt"))  # the filing fails
        unfiled = tus.new(1, desc="Unfiled", date="2024-01-01", filename="u.txt")
        tus.patch(unfiled, 0, b"u")
        record = os.path.join(store, unfiled + ".outcome")
        wait_until(lambda: os.path.exists(record) and b'"not filed"' in open(record, "rb").read())
        days = 86400
        plant_last(server, time.time() - 31 * days)
        for uid, age in ((old_filed, 31 * days), (recent_filed, 29 * days), (incomplete, 400 * days),
                         (unfiled, 400 * days)):
            for name in os.listdir(store):
                if name.startswith(uid):
                    t = time.time() - age
                    os.utime(os.path.join(store, name), (t, t))
        server.restart()
        server.wait_for_log("removed loose file " + LAST)
        self.assertIn(f"removed the info file of filed upload {old_filed}", server.stderr())
        self.assertEqual([n for n in os.listdir(store) if n.startswith(old_filed)], [])
        self.assertEqual(sorted(n for n in os.listdir(store) if n.startswith(recent_filed)),
                         [recent_filed + ".info", recent_filed + ".outcome"])
        for uid in (incomplete, unfiled):
            self.assertTrue(os.path.exists(os.path.join(store, uid)), uid)
            self.assertTrue(os.path.exists(os.path.join(store, uid + ".info")), uid)
        # The library's files are the user's: the retention is only about the store.
        self.assertTrue(os.path.exists(os.path.join(root, "2024.01.01.Old.txt")))
        self.assertTrue(os.path.exists(os.path.join(root, "2024.01.01.Recent.txt")))

    def test_no_sweep_without_the_setting(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        server = Server(jellyfin_url=standin.url)
        self.addCleanup(server.stop)
        tus = TusClient(server, server.login())
        uid = tus.new(10, **META)
        old = time.time() - 10 * 365 * 86400
        for name in (uid, uid + ".info"):
            os.utime(os.path.join(server.tus, name), (old, old))
        # The retention's sweep runs at start-up; the upload is left to an expiry there is not.
        plant_last(server, old)
        server.restart()
        server.wait_for_log("removed loose file " + LAST)
        self.assertTrue(os.path.exists(os.path.join(server.tus, uid)))


if __name__ == "__main__":
    unittest.main()
