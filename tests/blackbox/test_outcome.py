"""What the owner of an upload is told: the outcome record (GET /api/upload), creations refused
before a byte is sent, filed uploads that stay known, and the upload and filing metrics."""

import base64
import hashlib
import hmac
import json
import os
import re
import shutil
import socket
import subprocess
import threading
import time
import unittest

from harness import ServerTest, TusClient, metadata, read_head, wait_for, wait_until

PHOTO = dict(desc="Summer at the beach", date="2023-07-15", filename="IMG_1.JPG", subdir="Holidays/2023")


def forged_cookie(user, key, expires_in):
    """A session cookie signed with the test key that expires expires_in seconds from now."""
    def enc(b):
        return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    header = enc(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    now = int(time.time())
    claims = enc(json.dumps({"u": user, "t": "token-" + user, "exp": now + expires_in, "iat": now},
                            separators=(",", ":")).encode())
    sig = enc(hmac.new(key.encode(), f"{header}.{claims}".encode(), hashlib.sha256).digest())
    return f"vandrel_session={header}.{claims}.{sig}"


def metric(text, name, labels=""):
    m = re.search(rf"(?m)^{re.escape(name + labels)} (\d+)$", text)
    return int(m.group(1)) if m else None


class OutcomeTest(ServerTest):
    with_standin = True
    server_env = {"VANDREL_DEBUG": "1"}
    logged_in = True

    def outcome(self, uid, cookie=None, server=None):
        status, _, body = (server or self.server).request("GET", f"/api/upload?id={uid}", cookie=cookie or self.cookie)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def settled(self, uid, cookie=None, server=None, timeout=10):
        """The outcome once the processor has dealt with the upload."""
        return wait_for(lambda: self.outcome(uid, cookie, server), lambda got: got["state"] != "pending", timeout)

    def upload(self, data=b"photo", tus=None, **meta):
        tus = tus or self.tus
        uid = tus.new(len(data), **meta)
        status, _, body = tus.patch(uid, 0, data)
        self.assertEqual(status, 204, body)
        return uid

    def store_names(self):
        return sorted(os.listdir(self.server.tus))


class Filed(OutcomeTest):
    def test_a_taken_name_gives_the_suffixed_path(self):
        first = self.settled(self.upload(b"first", **PHOTO))
        second = self.settled(self.upload(b"second", **PHOTO))
        self.assertEqual(first, {"state": "filed", "path": "Holidays/2023/2023.07.15.Summer_at_the_beach.jpg",
                                 "renamed": False, "dateSource": "given"})
        self.assertEqual(second, {"state": "filed", "path": "Holidays/2023/2023.07.15.Summer_at_the_beach_2.jpg",
                                  "renamed": True, "dateSource": "given"})
        with open(self.user_dir(*second["path"].split("/")), "rb") as f:
            self.assertEqual(f.read(), b"second")

    def test_composed_and_decomposed_names_are_one_name(self):
        nfc, nfd = "R\u00e9union/\u00c5sa", "Re\u0301union/A\u030asa"
        got = [self.settled(self.upload(data, desc="Trip", date="2023-07-15", subdir=subdir, filename=name))
               for data, subdir, name in ((b"1", nfd, "Cafe\u0301.jpg"), (b"2", nfc, "Caf\u00e9.jpg"))]
        self.assertEqual([g["path"] for g in got], ["R\u00e9union/\u00c5sa/2023.07.15.Trip.jpg",
                                                    "R\u00e9union/\u00c5sa/2023.07.15.Trip_2.jpg"])
        self.assertNotIn("Re\u0301union", os.listdir(self.user_dir()))
        self.assertEqual(os.listdir(self.user_dir("R\u00e9union")), ["\u00c5sa"])

    def test_auto_is_a_date_a_creation_takes(self):
        status, h, body = self.tus.create(1, metadata(desc="Auto", date="auto", filename="a.jpg"))
        self.assertEqual(status, 201, body)
        self.assertEqual(self.server.request("DELETE", h["Location"].split("127.0.0.1:%d" % self.server.port)[1],
                                             cookie=self.cookie)[0], 204)

    def test_pending_until_complete(self):
        uid = self.tus.new(4, desc="Later", filename="l.txt")
        self.assertEqual(self.outcome(uid), {"state": "pending"})
        self.tus.patch(uid, 0, b"ab")
        self.assertEqual(self.outcome(uid), {"state": "pending"})

    def test_owner_only(self):
        uid = self.upload(desc="Mine", filename="m.txt")
        self.assertEqual(self.settled(uid)["state"], "filed")
        bob = self.server.login("Bob", "pw")
        cases = [
            (uid, bob, 404, b"upload not found\n"),
            (uid, None, 401, b"unauthorized\n"),
            ("0" * 32, self.cookie, 404, b"upload not found\n"),
            ("", self.cookie, 404, b"upload not found\n"),
            ("..%2Fuser-map.yaml", self.cookie, 404, b"upload not found\n"),
            (f"{uid}.info", self.cookie, 404, b"upload not found\n"),
        ]
        for id_, cookie, status, body in cases:
            with self.subTest(id=id_, cookie=bool(cookie)):
                got = self.server.request("GET", f"/api/upload?id={id_}", cookie=cookie)
                self.assertEqual((got[0], got[2]), (status, body))
        self.assertEqual(self.server.request("GET", "/api/upload", cookie=self.cookie)[0], 404)

    def test_a_filed_upload_stays_complete_for_head_and_patch(self):
        uid = self.upload(b"12345", desc="Stays", filename="s.txt")
        self.assertEqual(self.settled(uid)["state"], "filed")
        self.assertFalse(os.path.exists(os.path.join(self.server.tus, uid)))
        status, h, _ = self.tus.head(uid)
        self.assertEqual((status, h["Upload-Offset"], h["Upload-Length"]), (200, "5", "5"))
        status, h, body = self.tus.patch(uid, 5, b"")
        self.assertEqual((status, h["Upload-Offset"], body), (204, "5", b""))
        self.assertEqual(self.tus.patch(uid, 4, b"x")[0], 409)
        self.assertEqual(self.server.request("GET", f"/tus/{uid}", cookie=self.cookie)[0], 404)
        # Still the owner's only: another user does not see it.
        bob = TusClient(self.server, self.server.login("Bob", "pw"))
        self.assertEqual(bob.head(uid)[0], 404)
        # No second filing came of it.
        self.assertEqual(len([n for n in os.listdir(self.user_dir()) if ".Stays" in n]), 1)


class ManyAtOnce(OutcomeTest):
    """GET /api/uploads: the outcomes of many of the caller's own uploads in one answer."""

    def outcomes(self, query, cookie=None):
        return self.server.request("GET", f"/api/uploads?{query}", cookie=self.cookie if cookie is None else cookie)

    def test_own_uploads_are_told_others_are_unknown(self):
        filed = self.upload(b"many-1", desc="Many", filename="m1.txt")
        pending = self.tus.new(4, desc="Later", filename="l.txt")
        bobs = self.upload(b"bobs", tus=TusClient(self.server, self.server.login("Bob", "pw")), desc="Bobs", filename="b.txt")
        self.assertEqual(self.settled(filed)["state"], "filed")
        unknown = "0" * 32
        ids = [filed, pending, bobs, unknown, filed]
        status, headers, body = self.outcomes("&".join(f"id={i}" for i in ids))
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {
            filed: self.outcome(filed),
            pending: {"state": "pending"},
            bobs: {"state": "unknown"},
            unknown: {"state": "unknown"},
        })
        # Bob is told of his own upload, and of none of alice's.
        status, _, body = self.outcomes(f"id={bobs}&id={filed}", cookie=self.server.login("Bob", "pw"))
        self.assertEqual(status, 200, body)
        got = json.loads(body)
        self.assertEqual(got[filed], {"state": "unknown"})
        self.assertEqual(self.settled(bobs, cookie=self.server.login("Bob", "pw")), got[bobs])

    def test_an_unreadable_upload_does_not_hide_the_others(self):
        good = self.upload(b"good", desc="Good", filename="g.txt")
        broken = self.tus.new(4, desc="Broken", filename="b.txt")
        self.assertEqual(self.settled(good)["state"], "filed")
        with open(os.path.join(self.server.tus, f"{broken}.info"), "w") as f:
            f.write("not json")
        status, _, body = self.outcomes(f"id={good}&id={broken}")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {good: self.outcome(good), broken: {"state": "error"}})
        self.assertNotIn(self.server.tus.encode(), body)

    def test_at_most_a_hundred_ids(self):
        ids = [f"{n:032x}" for n in range(100)]
        status, _, body = self.outcomes("&".join(f"id={i}" for i in ids))
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {i: {"state": "unknown"} for i in ids})

    def test_refusals(self):
        uid = "0" * 32
        cases = [
            ("no session", f"id={uid}", "", 401, b"unauthorized\n"),
            ("no id", "", self.cookie, 400, b"no id\n"),
            ("other parameters only", "path=x", self.cookie, 400, b"no id\n"),
            ("too many", "&".join(f"id={n:032x}" for n in range(101)), self.cookie, 400, b"too many ids (at most 100)\n"),
            ("the same one too often", "&".join([f"id={uid}"] * 101), self.cookie, 400, b"too many ids (at most 100)\n"),
            ("empty", f"id={uid}&id=", self.cookie, 400, b"bad id\n"),
            ("a path", f"id={uid}&id=..%2Fuser-map.yaml", self.cookie, 400, b"bad id\n"),
            ("a file beside it", f"id={uid}.info", self.cookie, 400, b"bad id\n"),
            ("too long", "id=" + "a" * 65, self.cookie, 400, b"bad id\n"),
            ("a NUL byte", f"id={uid}%00", self.cookie, 400, b"bad id\n"),
            ("not decodable", f"id={uid}&id=%zz", self.cookie, 400, b"bad query\n"),
        ]
        for name, query, cookie, status, body in cases:
            with self.subTest(name):
                got = self.outcomes(query, cookie=cookie)
                self.assertEqual((got[0], got[2]), (status, body))
        self.assertEqual(self.server.request("GET", "/api/uploads", cookie=self.cookie)[0], 400)


class Skipped(OutcomeTest):
    def test_folder_problems_give_their_reason(self):
        os.makedirs(self.user_dir(), exist_ok=True)
        with open(self.user_dir("blocked"), "w") as f:
            f.write("a file where a folder should be")
        os.makedirs(self.user_dir("2024.02.02.Dir.jpg"))
        cases = [
            (dict(desc="Blocked", subdir="blocked/inner", filename="b.jpg"), "a file or folder in the way"),
            (dict(desc="Blocked", subdir="blocked", filename="b.jpg"), "a file or folder in the way"),
            (dict(desc="Dir", date="2024-02-02", filename="d.jpg"), "a file or folder in the way"),
        ]
        for meta, reason in cases:
            with self.subTest(meta=meta):
                uid = self.upload(**meta)
                self.assertEqual(self.settled(uid), {"state": "not filed", "reason": reason})
                # The data stays in the store, and the upload is not offered again.
                self.assertTrue(os.path.exists(os.path.join(self.server.tus, uid)))
        self.server.wait_for_log("move failed: ")
        # A folder name longer than the file system allows is refused before a byte is sent.
        status, _, body = self.tus.create(1, metadata(desc="Long", subdir="x" * 300, filename="l.jpg"))
        self.assertEqual((status, body), (400, b"file name too long\n"))

    def test_an_expired_session_gives_its_reason(self):
        # The processor reads the session again when it takes the event: a session that
        # ends while the completing request's body is on its way is gone by then.
        late_cookie = forged_cookie("alice", "test-session-key-for-the-black-box-tests", 2)
        late = TusClient(self.server, late_cookie)
        uid = late.new(1, desc="Late", filename="l.txt")
        s = socket.create_connection(("127.0.0.1", self.server.port))
        self.addCleanup(s.close)
        s.sendall((f"PATCH /tus/{uid} HTTP/1.1\r\nHost: x\r\nCookie: {late_cookie}\r\n"
                   "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n"
                   "Content-Length: 1\r\n\r\n").encode())
        self.server.wait_for_log(f"PATCH /tus/{uid} ")
        # The request was let in with a good session; its body comes once the server holds the
        # session to be over.
        self.assertTrue(wait_until(lambda: self.server.request("GET", "/api/whoami", cookie=late_cookie)[0] == 401))
        s.sendall(b"l")
        self.assertIn(b" 204 ", s.recv(4096))
        got = self.settled(uid, cookie=self.cookie, timeout=20)
        self.assertEqual(got, {"state": "not filed", "reason": "your login had expired when the upload completed"})
        self.server.wait_for_log("tus: no session: ")


class DeleteAndFiling(OutcomeTest):
    """A DELETE that races the filing of its upload either cancels it or finds it filed, and
    answers 204 both ways; one after the filing forgets the store's files and leaves the
    library's file alone."""

    TRIES = 300

    def answer(self, s):
        head = read_head(s)
        return int(head.split(" ", 2)[1]) if head else None

    def request_bytes(self, method, uid, body=b""):
        head = f"{method} /tus/{uid} HTTP/1.1\r\nHost: x\r\nCookie: {self.cookie}\r\nTus-Resumable: 1.0.0\r\n"
        if method == "PATCH":
            head += ("Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n"
                     f"Content-Length: {len(body)}\r\n")
        return (head + "\r\n").encode() + body

    def test_a_delete_racing_the_filing_and_one_after_it(self):
        results = {}
        for i in range(self.TRIES):
            data = f"race {i}".encode()
            uid = self.tus.new(len(data), desc=f"Race {i}", date="2024-02-02", filename="r.bin")
            patch = socket.create_connection(("127.0.0.1", self.server.port))
            delete = socket.create_connection(("127.0.0.1", self.server.port))
            try:
                patch.sendall(self.request_bytes("PATCH", uid, data))
                delete.sendall(self.request_bytes("DELETE", uid))
                patched = self.answer(patch)
                self.assertEqual(self.answer(delete), 204, f"try {i}")
            finally:
                patch.close()
                delete.close()
            filed = self.user_dir(f"2024.02.02.Race_{i}.bin")
            left = sorted(n for n in self.store_names() if n.startswith(uid))
            if patched == 404:
                # The DELETE came first: the upload was gone before its last byte.
                self.assertFalse(os.path.exists(filed))
                self.assertEqual(left, [], f"try {i}")
                results["deleted first"] = results.get("deleted first", 0) + 1
                continue
            self.assertEqual(patched, 204, f"try {i}")
            if os.path.exists(filed):
                # Lost the race: filed, and the store's files forgotten.
                with open(filed, "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertEqual(left, [], f"try {i}")
                self.assertEqual(self.tus.head(uid)[0], 404)
                results["filed"] = results.get("filed", 0) + 1
            else:
                # Won: nothing filed, and its owner is told.
                self.assertEqual(left, [uid + ".info", uid + ".outcome"], f"try {i}")
                self.assertEqual(self.outcome(uid), {"state": "not filed", "reason": "cancelled"})
                results["cancelled"] = results.get("cancelled", 0) + 1
        self.assertEqual(sum(results.values()), self.TRIES, results)
        print(f"\nDELETE racing the filing, {self.TRIES} tries: {results}", flush=True)

        # After the filing: the store forgets the upload, the library keeps the file.
        uid = self.upload(b"kept", desc="Kept", date="2024-02-03", filename="k.bin")
        self.assertEqual(self.settled(uid)["state"], "filed")
        status, _, body = self.server.request("DELETE", f"/tus/{uid}", cookie=self.cookie,
                                              headers={"Tus-Resumable": "1.0.0"})
        self.assertEqual(status, 204, body)
        self.assertEqual([n for n in self.store_names() if n.startswith(uid)], [])
        with open(self.user_dir("2024.02.03.Kept.bin"), "rb") as f:
            self.assertEqual(f.read(), b"kept")
        self.assertEqual(self.tus.head(uid)[0], 404)


class RefusedAtCreation(OutcomeTest):
    def test_metadata_that_can_never_be_filed(self):
        before = self.store_names()
        cases = [
            ({"desc": "   ", "filename": "a.jpg"}, {}, "missing desc"),
            ({"filename": "a.jpg"}, {}, "missing desc"),
            ({"desc": "Bad", "date": "2023-02-29", "filename": "a.jpg"}, {}, "bad date"),
            ({"desc": "Bad", "date": "2024-13-01", "filename": "a.jpg"}, {}, "bad date"),
            # a date that is given must be one: never silently today
            *[({"desc": "Bad", "date": d, "filename": "a.jpg"}, {}, "bad date")
              for d in ("../../..", "today", "2024.05.06", "06/05/2024", "2024-05-06T10:00:00", "AUTO", "2024-5-6")],
            ({"desc": "Bad", "filename": "clip.mpeg4video"}, {}, "invalid final name"),
            ({"desc": "Esc", "subdir": "../../family/bob", "filename": "a.jpg"}, {},
             "path escape prevented: path escapes root"),
            ({"desc": "   "}, {"Upload-Defer-Length": "1"}, "missing desc"),
        ]
        for meta, headers, message in cases:
            with self.subTest(meta=meta):
                length = None if headers else 1
                status, h, body = self.tus.create(length, metadata(**meta), headers=headers)
                self.assertEqual((status, body), (400, (message + "\n").encode()))
                self.assertIsNone(h.get("Location"))
        self.assertEqual(self.store_names(), before)

    def test_a_final_upload_is_checked_its_parts_are_not(self):
        status, h, _ = self.tus.create(2, "", headers={"Upload-Concat": "partial"})
        self.assertEqual(status, 201)
        part = h["Location"].rsplit("/", 1)[1]
        self.assertEqual(self.tus.patch(part, 0, b"pq")[0], 204)
        status, _, body = self.tus.create(meta=metadata(desc=" ", filename="j.txt"),
                                          headers={"Upload-Concat": f"final;{part}"})
        self.assertEqual((status, body), (400, b"missing desc\n"))
        status, h, _ = self.tus.create(meta=metadata(desc="Joined", date="2024-05-06", filename="j.txt"),
                                       headers={"Upload-Concat": f"final;{part}"})
        self.assertEqual(status, 201)
        final = h["Location"].rsplit("/", 1)[1]
        self.assertEqual(self.settled(final), {"state": "filed", "path": "2024.05.06.Joined.txt", "renamed": False,
                                                 "dateSource": "given"})

    def test_users_without_a_usable_folder_are_refused_every_creation(self):
        for user, password in (("dave", "dpw"), ("carol", "cpw")):
            tus = TusClient(self.server, self.server.login(user, password))
            for headers in ({}, {"Upload-Concat": "partial"}, {"Upload-Defer-Length": "1"}):
                with self.subTest(user=user, headers=headers):
                    status, _, body = tus.create(None if headers.get("Upload-Defer-Length") else 1,
                                                 metadata(desc="Mine", filename="m.txt"), headers=headers)
                    self.assertEqual((status, body), (403, b"no mapping\n"))
            # The session gate of the other methods stays as it was.
            self.assertEqual(tus.head("0" * 32)[0], 404)


class Durable(OutcomeTest):
    def test_the_outcome_survives_a_restart_and_the_map_can_change_in_between(self):
        s = self.make_server(jellyfin_url=self.standin.url)
        cookie = s.login()
        tus = TusClient(s, cookie)
        first = tus.new(1, desc="Kept", filename="k.txt")
        self.assertEqual(tus.patch(first, 0, b"k")[0], 204)
        self.assertEqual(self.settled(first, cookie, s)["state"], "filed")
        waiting = tus.new(1, desc="Waiting", filename="w.txt")
        # alice loses her folder while her upload is half-way.
        with open(s.user_map, "w") as f:
            f.write("map:\n  Bob: family/bob\n")
        s.restart()
        self.assertEqual(self.settled(first, cookie, s)["state"], "filed")
        self.assertEqual(self.outcome(waiting, cookie, s), {"state": "pending"})
        self.assertEqual(tus.patch(waiting, 0, b"w")[0], 204)
        self.assertEqual(self.settled(waiting, cookie, s), {"state": "not filed", "reason": "your account has no folder"})
        s.restart()
        self.assertEqual(self.outcome(waiting, cookie, s), {"state": "not filed", "reason": "your account has no folder"})
        self.assertEqual(tus.head(first)[0], 200)


class Metrics(OutcomeTest):
    def scrape(self):
        status, _, body = self.server.request("GET", "/metrics")
        self.assertEqual(status, 200)
        return body.decode()

    def test_counters_move_with_a_filed_and_a_skipped_upload(self):
        names = [
            ("vandrel_uploads_created_total", ""),
            ("vandrel_uploads_completed_total", ""),
            ("vandrel_upload_bytes_received_total", ""),
            ("vandrel_filings_total", '{outcome="filed"}'),
            ("vandrel_filings_total", '{outcome="move_failed"}'),
            ("vandrel_filings_total", '{outcome="missing_desc"}'),
        ]
        before = self.scrape()
        for name, labels in names:
            self.assertIsNotNone(metric(before, name, labels), name + labels)
        for kind in ("filed", "no_session", "missing_desc", "bad_name", "no_mapping", "path_escape", "move_failed"):
            self.assertIn(f'vandrel_filings_total{{outcome="{kind}"}} ', before)
        self.assertIn("# TYPE vandrel_uploads_in_progress gauge", before)
        self.assertEqual(metric(before, "vandrel_uploads_in_progress"), 0)

        uid = self.upload(b"1234567", desc="Counted", filename="c.txt")
        self.assertEqual(self.settled(uid)["state"], "filed")
        os.makedirs(self.user_dir("2024.04.04.Clash.txt"), exist_ok=True)
        uid = self.upload(b"abc", desc="Clash", date="2024-04-04", filename="c.txt")
        self.assertEqual(self.settled(uid)["state"], "not filed")
        self.assertEqual(self.tus.create(1, metadata(desc=" "))[0], 400)  # refused: no upload, no filing
        after = self.scrape()
        want = {
            ("vandrel_uploads_created_total", ""): 2,
            ("vandrel_uploads_completed_total", ""): 2,
            ("vandrel_upload_bytes_received_total", ""): 10,
            ("vandrel_filings_total", '{outcome="filed"}'): 1,
            ("vandrel_filings_total", '{outcome="move_failed"}'): 1,
            ("vandrel_filings_total", '{outcome="missing_desc"}'): 0,
        }
        for (name, labels), delta in want.items():
            with self.subTest(series=name + labels):
                self.assertEqual(metric(after, name, labels) - metric(before, name, labels), delta)
        self.assertEqual(metric(after, "vandrel_uploads_in_progress"), 0)

    def test_in_progress_counts_a_body_being_received(self):
        uid = self.tus.new(10, desc="Slow", filename="s.txt")
        s = socket.create_connection(("127.0.0.1", self.server.port))
        self.addCleanup(s.close)
        s.sendall((f"PATCH /tus/{uid} HTTP/1.1\r\nHost: x\r\nCookie: {self.cookie}\r\n"
                   "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n"
                   "Content-Length: 10\r\n\r\nabc").encode())
        self.assertEqual(wait_for(lambda: metric(self.scrape(), "vandrel_uploads_in_progress"), lambda n: n == 1), 1)
        s.sendall(b"defghij")
        self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 204"))
        self.assertEqual(metric(self.scrape(), "vandrel_uploads_in_progress"), 0)

    @unittest.skipUnless(shutil.which("promtool"), "promtool not installed")
    def test_promtool_accepts_the_series(self):
        self.upload(desc="Lint", filename="l.txt")
        r = subprocess.run(["promtool", "check", "metrics"], input=self.scrape().encode(), capture_output=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
