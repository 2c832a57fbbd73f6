"""Attacks on the upload store: concatenation that copies bytes many times, partial uploads filed
on their own, FIFOs and links planted among its files, creations larger than the disk, uploads
that stay in the store for ever, forged event and trace lines, and downloads a browser might run
as a page."""

import json
import os
import re
import threading
import time
import unittest

from harness import Server, ServerTest, Standin, TusClient, metadata, tree_snapshot, wait_until


def uid_of(headers):
    return headers["Location"].rsplit("/", 1)[1]


# Metadata that files: creations are checked for it, so every upload here carries it.
META = metadata(desc="Attack", date="2024-01-01", filename="a.bin")


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class StoreAttack(ServerTest):
    """One server per class; alice and Bob logged in."""

    with_standin = True
    logged_in = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bob = TusClient(cls.server, cls.server.login("Bob", "pw"))

    def partial(self, data, client=None, meta=None):
        """A partial upload holding data, complete."""
        client = client or self.tus
        status, h, body = client.create(len(data), meta=meta, headers={"Upload-Concat": "partial"})
        self.assertEqual(status, 201, body)
        uid = uid_of(h)
        if data:
            self.assertEqual(client.patch(uid, 0, data)[0], 204)
        return uid

    def final(self, ids, meta=META, client=None):
        return (client or self.tus).create(meta=meta, headers={"Upload-Concat": "final;" + " ".join(ids)})

    def wait_for(self, path, timeout=10):
        if not wait_until(lambda: os.path.exists(path), timeout):
            self.fail(f"{path} did not appear:\n{self.server.stderr()}")


class PlantedFiles(StoreAttack):
    def test_fifos_in_the_store_are_refused_without_holding_a_thread(self):
        # Something with write access to the store (a media-root share, say) puts FIFOs where
        # an upload's files belong. An open of one would wait for its other end for ever.
        cases = [("data file", lambda uid: uid, lambda uid: self.tus.patch(uid, 0, b"0123456789")),
                 ("info file", lambda uid: uid + ".info", lambda uid: self.tus.head(uid))]
        for name, file_of, call in cases:
            with self.subTest(name):
                uid = self.tus.new(10, desc="Fifo", filename="f.bin")
                path = os.path.join(self.server.tus, file_of(uid))
                os.unlink(path)
                os.mkfifo(path)
                status, _, body = call(uid)
                self.assertEqual(status, 500, body)
        # Each refusal held nothing: many more in a row, and uploads still go through.
        uid = self.tus.new(10, desc="Fifo", filename="f.bin")
        os.unlink(os.path.join(self.server.tus, uid))
        os.mkfifo(os.path.join(self.server.tus, uid))
        for _ in range(100):
            self.assertEqual(self.tus.patch(uid, 0, b"0123456789")[0], 500)
        ok = self.tus.new(3, desc="Fine", filename="f.bin")
        self.assertEqual(self.tus.patch(ok, 0, b"abc")[0], 204)

    def test_links_in_the_store_are_never_followed(self):
        # Links put where an upload's files belong must not lead the service to read, write
        # or truncate a file outside: the process's own environment holds the session key.
        outside = os.path.join(self.server.tmp.name, "outside")
        os.makedirs(outside, exist_ok=True)
        secret, victim, kept = (os.path.join(outside, n) for n in ("secret", "victim", "kept"))
        with open(secret, "wb") as f:
            f.write(b"the session key")
        with open(victim, "wb"):
            pass  # empty, so that a PATCH at offset 0 would fit it
        with open(kept, "wb") as f:
            f.write(b"keep me")

        def link(uid, suffix, target):
            path = os.path.join(self.server.tus, uid + suffix)
            if os.path.lexists(path):
                os.unlink(path)
            os.symlink(target, path)

        with self.subTest("download through a linked data file"):
            uid = self.tus.new(15, desc="Link", filename="l.bin")
            link(uid, "", secret)
            status, _, body = self.server.request("GET", f"/tus/{uid}", cookie=self.tus.cookie)
            self.assertNotIn(b"session key", body)
            self.assertNotEqual(status, 200)
        with self.subTest("PATCH through a linked data file"):
            uid = self.tus.new(10, desc="Link", filename="l.bin")
            link(uid, "", victim)
            self.assertNotEqual(self.tus.patch(uid, 0, b"0123456789")[0], 204)
        with self.subTest("a length declared through a linked temporary info file"):
            status, h, _ = self.tus.create(meta=META, headers={"Upload-Defer-Length": "1"})
            self.assertEqual(status, 201)
            uid = uid_of(h)
            link(uid, ".info.tmp", kept)
            self.tus.patch(uid, 0, b"abc", headers={"Upload-Length": "3"})
        for path, held in ((victim, b""), (kept, b"keep me")):
            with open(path, "rb") as f:
                self.assertEqual(f.read(), held, path)
        # The service goes on: a plain upload still completes.
        ok = self.tus.new(3, desc="Fine", filename="f.bin")
        self.assertEqual(self.tus.patch(ok, 0, b"abc")[0], 204)


class Amplification(StoreAttack):
    def test_refused_finals_copy_nothing(self):
        part = self.partial(os.urandom(64 * 1024))
        normal = self.tus.new(3, desc="Normal", date="2024-01-01", filename="n.bin")
        self.tus.patch(normal, 0, b"ab")
        used = self.partial(b"used")
        status, h, body = self.final([used], meta=metadata(desc="Used", date="2024-01-01", filename="u.bin"))
        self.assertEqual(status, 201, body)
        a_final = uid_of(h)
        unfinished = self.tus.create(10, headers={"Upload-Concat": "partial"})[1]
        bobs = self.partial(b"bob's", client=self.bob)
        many = [self.partial(b"x") for _ in range(101)]

        cases = [
            ("a part named 200 times", [part] * 200, "at most 100"),
            ("a part named twice", [part, part], "more than once"),
            ("a final upload as a part", [a_final], "not a partial upload"),
            ("a final upload beside a good part", [part, a_final], "not a partial upload"),
            ("a normal upload as a part", [normal], "not a partial upload"),
            ("an unfinished part", [uid_of(unfinished)], "not finished"),
            ("another user's part", [bobs], "does not exist"),
            ("a part that is not there", ["0" * 32], "does not exist"),
            ("a part already joined into a final", [used], "part of a final upload already"),
            ("more than 100 parts", many, "at most 100"),
        ]
        for name, ids, why in cases:
            with self.subTest(name):
                before = tree_snapshot(self.server.media)
                status, _, body = self.final(ids)
                self.assertEqual(status, 400, body)
                self.assertIn(why, body.decode())
                self.assertEqual(tree_snapshot(self.server.media), before)
        # The parts that were refused are still whole and usable.
        self.assertEqual(self.tus.head(part)[1]["Upload-Offset"], str(64 * 1024))
        self.assertEqual(self.bob.head(bobs)[0], 200)


class RacingFinals(StoreAttack):
    def test_finals_racing_for_one_part_make_one_copy(self):
        size = 1 << 20
        part = self.partial(os.urandom(size))
        results, made = [], []
        lock = threading.Lock()
        start = threading.Barrier(16)

        def race():
            start.wait()
            got = self.final([part])
            with lock:
                results.append(got[0])
                if got[0] == 201:
                    made.append(uid_of(got[1]))

        threads = [threading.Thread(target=race) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(len(results), 16)
        self.assertEqual(results.count(201), 1, results)
        self.assertEqual(set(results) - {201, 400, 423}, set(), results)
        # Counted once the final is filed, so that no file moves while the tree is walked.
        def settled():
            status, _, body = self.server.request("GET", f"/api/upload?id={made[0]}", cookie=self.tus.cookie)
            return status == 200 and json.loads(body)["state"] != "pending"

        self.assertTrue(wait_until(settled))
        # One final holds the bytes (in the store, or filed); the part holds none any more.
        sizes = [os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(self.server.media) for n in names
                 if not n.endswith(".info") and ".outcome" not in n]
        self.assertEqual(sum(sizes), size, sizes)


class PartialUploads(StoreAttack):
    def test_a_part_with_a_description_is_not_filed_and_the_final_is(self):
        p1 = self.partial(b"first,", meta=metadata(desc="Part", date="2024-01-01", filename="p.txt"))
        p2 = self.partial(b"second")
        status, h, body = self.final([p1, p2], meta=metadata(desc="Whole", date="2024-01-01", filename="w.txt"))
        self.assertEqual(status, 201, body)
        whole = self.user_dir("2024.01.01.Whole.txt")
        # One processor takes events in turn: once the final is filed, a part's event would be done.
        self.wait_for(whole)
        with open(whole, "rb") as f:
            self.assertEqual(f.read(), b"first,second")
        self.assertEqual(sorted(os.listdir(self.user_dir())), ["2024.01.01.Whole.txt"])

    def test_parts_give_up_their_data_once_the_final_holds_it(self):
        p1 = self.partial(b"abc")
        p2 = self.partial(b"defg")
        status, h, body = self.final([p1, p2], meta=metadata(desc="Joined", date="2024-02-02", filename="j.txt"))
        self.assertEqual(status, 201, body)
        store = self.server.tus
        for p in (p1, p2):
            self.assertFalse(os.path.exists(os.path.join(store, p)), "the part's data is gone")
            self.assertTrue(os.path.exists(os.path.join(store, p + ".info")), "its info file stays")
        joined = self.user_dir("2024.02.02.Joined.txt")
        self.wait_for(joined)
        with open(joined, "rb") as f:
            self.assertEqual(f.read(), b"abcdefg")

        status, h, _ = self.tus.head(p1)
        self.assertEqual(status, 200)
        self.assertEqual((h["Upload-Offset"], h["Upload-Length"], h["Upload-Concat"]), ("3", "3", "partial"))
        status, h, _ = self.tus.patch(p1, 3, b"")
        self.assertEqual((status, h["Upload-Offset"]), (204, "3"))
        self.assertEqual(self.tus.patch(p1, 0, b"abc")[0], 409)
        self.assertEqual(self.server.request("GET", f"/tus/{p1}", cookie=self.tus.cookie)[0], 404)
        self.assertEqual(self.bob.head(p1)[0], 404)
        status, _, body = self.final([p1])
        self.assertEqual(status, 400, body)


class DiskSpace(StoreAttack):
    def test_creations_larger_than_the_free_space_are_refused_at_once(self):
        free = free_bytes(self.server.tus)
        reserve = 1 << 30
        lengths = [("over the free space", free + (1 << 40)),
                   ("into the reserve", max(free - reserve // 2, 1)),
                   ("the largest length", (1 << 63) - 1)]
        for name, length in lengths:
            with self.subTest(name):
                before = tree_snapshot(self.server.media)
                status, _, body = self.tus.create(length, meta=META)
                self.assertEqual(status, 413, body)
                self.assertIn(b"free space", body)
                self.assertEqual(tree_snapshot(self.server.media), before)
        status, h, _ = self.tus.create(10, meta=META)
        self.assertEqual(status, 201)

    def test_a_deferred_length_is_checked_when_it_is_declared(self):
        status, h, _ = self.tus.create(meta=META, headers={"Upload-Defer-Length": "1"})
        self.assertEqual(status, 201)
        uid = uid_of(h)
        too_long = str(free_bytes(self.server.tus) + (1 << 40))
        status, _, body = self.tus.patch(uid, 0, b"ab", headers={"Upload-Length": too_long})
        self.assertEqual(status, 413, body)
        status, h, _ = self.tus.head(uid)
        self.assertEqual((h["Upload-Offset"], h.get("Upload-Defer-Length")), ("0", "1"))
        self.assertEqual(self.tus.patch(uid, 0, b"ab", headers={"Upload-Length": "3"})[0], 204)


class DiskSpaceOfFinals(unittest.TestCase):
    def test_a_final_larger_than_what_is_left_is_refused(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        probe = Server(jellyfin_url=standin.url)
        free = free_bytes(probe.tus)
        probe.stop()
        # Room for each part, not for the final beside them. Other tests write and remove files
        # on the same disk meanwhile, so both sides keep a margin of well over 100 MiB: a part
        # needs 100 of the 256 MiB left, the final 200 of the 56 MiB left once the parts are in.
        part = 100 << 20
        server = Server(jellyfin_url=standin.url, env={"VANDREL_STORE_RESERVE": str(free - (256 << 20))})
        self.addCleanup(server.stop)
        tus = TusClient(server, server.login())
        ids = []
        for _ in range(2):
            status, h, body = tus.create(part, headers={"Upload-Concat": "partial"})
            self.assertEqual(status, 201, body)
            ids.append(uid_of(h))
        for uid in ids:
            self.assertEqual(tus.patch(uid, 0, b"\0" * part)[0], 204)
        before = tree_snapshot(server.media)
        status, _, body = tus.create(meta=META, headers={"Upload-Concat": "final;" + " ".join(ids)})
        self.assertEqual(status, 413, body)
        self.assertEqual(tree_snapshot(server.media), before)


class ExpirySweep(unittest.TestCase):
    def test_unfiled_complete_uploads_and_filed_leftovers_expire(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        server = Server(jellyfin_url=standin.url, env={"VANDREL_UPLOAD_EXPIRY": "1h", "VANDREL_DEBUG": "1"})
        self.addCleanup(server.stop)
        tus = TusClient(server, server.login())
        store = server.tus
        user = os.path.join(server.media, "photos", "alice")

        def upload(desc):
            uid = tus.new(1, desc=desc, date="2024-01-01", filename="f.txt")
            tus.patch(uid, 0, b"f")
            return uid

        # A folder in the way of the final name makes the filing fail: the upload stays complete.
        for name in ("Blocked", "Blocked2"):
            os.makedirs(os.path.join(user, f"2024.01.01.{name}.txt"))
        skipped = upload("Blocked")
        fresh_skipped = upload("Blocked2")
        filed = upload("Filed")
        just_filed = upload("Just")
        for name in ("2024.01.01.Filed.txt", "2024.01.01.Just.txt"):
            path = os.path.join(user, name)
            self.assertTrue(wait_until(lambda: os.path.exists(path)), path)
        self.assertEqual(server.stderr().count("move failed"), 2, server.stderr())
        # The outcome record of each handled upload lies beside its info file, written a
        # moment after the move (or the failed one).
        for uid in (skipped, filed, just_filed):
            record = os.path.join(store, uid + ".outcome")
            self.assertTrue(wait_until(lambda: os.path.exists(record) and os.path.getsize(record) > 0), uid)
        old = time.time() - 2 * 3600
        for uid, names in ((skipped, ("", ".info", ".outcome")), (filed, ("", ".info", ".outcome")),
                           (just_filed, ("", ".info")), (fresh_skipped, ())):
            for suffix in names:
                path = os.path.join(store, uid + suffix)
                if os.path.exists(path):
                    os.utime(path, (old, old))
        server.restart()  # the sweep runs at start-up
        server.wait_for_log(f"removed unfiled upload {skipped}")
        server.wait_for_log(f"removed the info file of filed upload {filed}")
        for uid in (skipped, filed):
            for suffix in ("", ".info", ".outcome"):
                self.assertFalse(os.path.exists(os.path.join(store, uid + suffix)), uid + suffix)
        self.assertTrue(os.path.exists(os.path.join(store, fresh_skipped)))
        self.assertTrue(os.path.exists(os.path.join(store, fresh_skipped + ".info")))
        # Filed a moment ago (its outcome is new), though created long before: kept for now.
        self.assertTrue(os.path.exists(os.path.join(store, just_filed + ".info")))
        self.assertTrue(os.path.exists(os.path.join(user, "2024.01.01.Filed.txt")))


# key="value" pairs, where a value holds no bare quote or backslash.
EVENT_LINE = re.compile(r'^\[tus\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} event="(\w+)" ((?:\w+="(?:[^"\\]|\\.)*" )*)$')
PAIR = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)" ')


class ForgedLines(StoreAttack):
    server_env = {"VANDREL_DEBUG": "1"}

    def test_event_values_cannot_forge_pairs(self):
        forged = 'x" status="200" forged="1'
        self.tus.create(4, meta=metadata(desc=forged, subdir=forged, filename=forged + ".txt"))
        uid = self.tus.new(4, desc="Forge", date="2024-01-01", filename="f.txt")
        self.tus.patch(uid, 0, b"ab", headers={"X-Request-ID": forged})
        self.server.request("HEAD", "/tus/" + forged.replace(" ", "%20").replace('"', "%22"), cookie=self.tus.cookie)
        self.tus.create(meta=metadata(desc=forged, filename=forged), headers={"Upload-Concat": f"final;{uid}"})
        self.server.request("POST", "/tus/", headers={"Upload-Length": "-1", "X-Request-ID": 'a\\" forged="1'},
                            cookie=self.tus.cookie)
        lines = [l for l in self.server.stdout().splitlines() if l.startswith("[tus]")]
        self.assertTrue(any("requestId" in l for l in lines))
        for line in lines:
            m = EVENT_LINE.match(line)
            self.assertIsNotNone(m, line)
            keys = [k for k, _ in PAIR.findall(m.group(2))]
            self.assertNotIn("forged", keys, line)
            self.assertEqual(len(keys), len(set(keys)), line)

    def test_the_trace_escapes_bidirectional_overrides(self):
        marks = ["\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069",
                 "\u200e", "\u200f", "\u061c"]
        value = "txt." + "".join(marks) + "exe"
        path = "/api/list" + "".join("%" + "%".join(f"{b:02X}" for b in m.encode()) for m in marks)
        request = (f"GET {path} HTTP/1.1\r\nHost: x\r\nX-Name: {value}\r\nConnection: close\r\n\r\n").encode()
        self.server.raw(request)
        log = self.server.wait_for_log("X-Name:[txt.")
        with open(self.server.stderr_path, "rb") as f:
            raw = f.read()
        for m in marks:
            self.assertNotIn(m.encode(), raw, repr(m))
        self.assertIn("txt.\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061cexe",
                      log)


class Downloads(StoreAttack):
    def test_downloads_are_not_sniffed(self):
        full = self.tus.new(10, filetype="text/plain", desc="Page", date="2024-01-01", filename="p.txt")
        self.tus.patch(full, 0, b"<html")
        empty = self.tus.new(10, filetype="text/html", desc="Page", date="2024-01-01", filename="p.html")
        for uid, want in ((full, 200), (empty, 204)):
            status, h, _ = self.server.request("GET", f"/tus/{uid}", cookie=self.tus.cookie)
            self.assertEqual(status, want)
            self.assertEqual(h["X-Content-Type-Options"], "nosniff")


if __name__ == "__main__":
    unittest.main()
