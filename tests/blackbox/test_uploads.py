"""The tus engine, the upload store and the completion processor, over real sockets."""

import hashlib
import json
import os
import re
import socket
import threading
import unittest

from harness import DEFAULT_META, Server, ServerTest, Standin, TusClient, b64, metadata, wait_for, wait_until

ID = re.compile(r"^[0-9a-f]{32}$")


class UploadTest(ServerTest):
    with_standin = True
    server_env = {"VANDREL_DEBUG": "1"}
    logged_in = True

    def info(self, uid):
        with open(os.path.join(self.server.tus, uid + ".info"), "rb") as f:
            return f.read()

    def wait_filed(self, path, timeout=10):
        if not wait_until(lambda: os.path.exists(path), timeout):
            self.fail(f"{path} was not filed:\n{self.server.stderr()}")


class SessionGate(UploadTest):
    def test_every_method_needs_a_session(self):
        for method in ("POST", "HEAD", "PATCH", "GET", "DELETE", "PUT"):
            for path in ("/tus", "/tus/", "/tus/abc"):
                with self.subTest(method=method, path=path):
                    status, headers, body = self.server.request(method, path)
                    self.assertEqual(status, 401)
                    if method != "HEAD":
                        self.assertEqual(body, b"unauthorized\n")
        self.assertEqual(os.listdir(self.server.tus), [])

    def test_options_needs_none(self):
        status, _, _ = self.server.request("OPTIONS", "/tus/abc")
        self.assertEqual(status, 204)

    def test_other_methods_get_405_with_allow(self):
        req = (f"PUT /tus/abc HTTP/1.1\r\nHost: x\r\nCookie: {self.cookie}\r\n"
               "Content-Length: 0\r\nConnection: close\r\n\r\n").encode()
        answer = self.server.raw(req).decode()
        self.assertTrue(answer.startswith("HTTP/1.1 405"), answer)
        allow = sorted(l.split(": ", 1)[1] for l in answer.split("\r\n") if l.lower().startswith("allow:"))
        self.assertEqual(allow, ["DELETE", "GET", "HEAD", "PATCH", "POST"])


class Creation(UploadTest):
    def test_creation_location_and_info_file(self):
        status, headers, body = self.tus.create(10)
        self.assertEqual(status, 201)
        self.assertEqual(body, b"")
        m = re.fullmatch(rf"http://127\.0\.0\.1:{self.server.port}/tus/([0-9a-f]{{32}})", headers["Location"])
        self.assertIsNotNone(m, headers["Location"])
        uid = m.group(1)
        path = os.path.join(self.server.tus, uid)
        self.assertEqual(os.path.getsize(path), 0)
        expected = ('{"ID":"%s","Size":10,"SizeIsDeferred":false,"Offset":0,'
                    '"MetaData":{"desc":"Test","filename":"test.bin"},"IsPartial":false,'
                    '"IsFinal":false,"PartialUploads":null,"Storage":{"Inode":"%d","Path":"%s","Type":"filestore"},'
                    '"Owner":"alice"}') % (uid, os.stat(path).st_ino, path)
        self.assertEqual(self.info(uid).decode(), expected)
        self.assertNotIn("UploadCreated", "")  # the event line comes from the engine:
        self.server.wait_for_log(f'event="UploadCreated" id="{uid}" size="10" url="{headers["Location"]}" ',
                                 stream="stdout")

    def test_metadata_is_decoded_and_escaped_in_the_info_file(self):
        meta = f"desc {b64('a<b>&c')},empty,bad !!!notbase64,filename {b64('x.jpg')}"
        status, headers, _ = self.tus.create(5, meta)
        uid = headers["Location"].rsplit("/", 1)[1]
        info = json.loads(self.info(uid))
        self.assertEqual(info["MetaData"], {"desc": "a<b>&c", "empty": "", "filename": "x.jpg"})
        self.assertIn(b'"desc":"a\\u003cb\\u003e\\u0026c"', self.info(uid))
        _, h, _ = self.tus.head(uid)
        pairs = sorted(h["Upload-Metadata"].split(","))
        self.assertEqual(pairs, sorted([f"desc {b64('a<b>&c')}", "empty ", f"filename {b64('x.jpg')}"]))

    def test_creation_with_upload(self):
        status, headers, _ = self.tus.create(10, body=b"hello")
        self.assertEqual(status, 201)
        self.assertEqual(headers["Upload-Offset"], "5")
        uid = headers["Location"].rsplit("/", 1)[1]
        _, h, _ = self.tus.head(uid)
        self.assertEqual(h["Upload-Offset"], "5")
        self.assertEqual(h["Upload-Length"], "10")
        self.assertEqual(h["Cache-Control"], "no-store")

    def test_deferred_length_completes_on_declaration(self):
        status, headers, _ = self.tus.create(headers={"Upload-Defer-Length": "1"},
                                             meta=metadata(desc="Deferred", date="2024-01-02", filename="d.txt"))
        uid = headers["Location"].rsplit("/", 1)[1]
        _, h, _ = self.tus.head(uid)
        self.assertEqual(h["Upload-Defer-Length"], "1")
        self.assertIsNone(h.get("Upload-Length"))
        status, h, _ = self.tus.patch(uid, 0, b"abc")
        self.assertEqual((status, h["Upload-Offset"]), (204, "3"))
        status, h, _ = self.tus.patch(uid, 3, b"de", {"Upload-Length": "5"})
        self.assertEqual((status, h["Upload-Offset"]), (204, "5"))
        self.assertIn(b'"Size":5,"SizeIsDeferred":false', self.info(uid))
        self.wait_filed(self.user_dir("2024.01.02.Deferred.txt"))


class Failures(UploadTest):
    def test_failure_table(self):
        partial = self.tus.create(4, headers={"Upload-Concat": "partial"})[1]["Location"].rsplit("/", 1)[1]
        self.tus.patch(partial, 0, b"ab")
        done = self.tus.create(2, headers={"Upload-Concat": "partial"})[1]["Location"].rsplit("/", 1)[1]
        self.tus.patch(done, 0, b"ab")
        final_status, fh, _ = self.tus.create(headers={"Upload-Concat": f"final;{done}"})
        final = fh["Location"].rsplit("/", 1)[1]
        fresh = self.tus.new(3)
        octet = {"Content-Type": "application/offset+octet-stream"}
        cases = [
            ("POST", "/tus/", {"Upload-Length": "1", "Upload-Defer-Length": "1"}, None, 400,
             "provided both Upload-Length and Upload-Defer-Length"),
            ("POST", "/tus/", {"Upload-Defer-Length": "2"}, None, 400, "invalid Upload-Defer-Length header"),
            ("POST", "/tus/", {}, None, 400, "missing or invalid Upload-Length header"),
            ("POST", "/tus/", {"Upload-Length": "-1"}, None, 400, "missing or invalid Upload-Length header"),
            ("POST", "/tus/", {"Upload-Length": "1x"}, None, 400, "missing or invalid Upload-Length header"),
            # lengths and offsets are plain decimal digits
            *[("POST", "/tus/", {"Upload-Length": v}, None, 400, "missing or invalid Upload-Length header")
              for v in ("+5", "-0", "0x5", "5.0", "1e3", "5,5", b"\xd9\xa5", "9223372036854775808")],
            *[("PATCH", f"/tus/{fresh}", {"Upload-Offset": v, **octet}, b"x", 400,
               "missing or invalid Upload-Offset header") for v in ("+0", "-0", "0.0", "0,0")],
            ("POST", "/tus/", {"Upload-Concat": "final;"}, None, 400, "invalid Upload-Concat header"),
            ("POST", "/tus/", {"Upload-Concat": "whole"}, None, 400, "invalid Upload-Concat header"),
            ("POST", "/tus/", {"Upload-Concat": "final;/"}, None, 404, "upload not found"),
            ("POST", "/tus/", {"Upload-Concat": f"final;{'0' * 32}"}, None, 400,
             "one of the partial uploads does not exist"),
            ("POST", "/tus/", {"Upload-Concat": f"final;{partial}"}, None, 400,
             "one of the partial uploads is not finished"),
            ("POST", "/tus/", {"Upload-Concat": f"final;{done}", **octet}, b"x", 403,
             "modifying a final upload is not allowed"),
            ("PATCH", f"/tus/{fresh}", {"Upload-Offset": "0"}, b"x", 400, "missing or invalid Content-Type header"),
            ("PATCH", f"/tus/{fresh}", {"Upload-Offset": "0",
                                        "Content-Type": "application/offset+octet-stream; x=1"}, b"x", 400,
             "missing or invalid Content-Type header"),
            ("PATCH", f"/tus/{fresh}", {"Upload-Offset": "-1", **octet}, b"x", 400,
             "missing or invalid Upload-Offset header"),
            ("PATCH", f"/tus/{fresh}", {"Upload-Offset": "a", **octet}, b"x", 400,
             "missing or invalid Upload-Offset header"),
            ("PATCH", f"/tus/{fresh}", {**octet}, b"x", 400, "missing or invalid Upload-Offset header"),
            ("PATCH", f"/tus/{'0' * 32}", {"Upload-Offset": "0", **octet}, b"x", 404, "upload not found"),
            ("PATCH", "/tus/", {"Upload-Offset": "0", **octet}, b"x", 404, "upload not found"),
            ("PATCH", f"/tus/{fresh}", {"Upload-Offset": "1", **octet}, b"x", 409, "mismatched offset"),
            ("PATCH", f"/tus/{fresh}", {"Upload-Offset": "0", **octet}, b"toolong", 413, "resource's size exceeded"),
            ("PATCH", f"/tus/{final}", {"Upload-Offset": "2", **octet}, b"x", 403,
             "modifying a final upload is not allowed"),
            ("PATCH", f"/tus/{fresh}", {"Upload-Offset": "0", "Upload-Length": "5", **octet}, b"x", 400,
             "missing or invalid Upload-Length header"),
            ("GET", f"/tus/{'0' * 32}", {}, None, 404, "upload not found"),
            ("DELETE", f"/tus/{'0' * 32}", {}, None, 404, "upload not found"),
        ]
        for method, path, headers, body, status, message in cases:
            with self.subTest(method=method, path=path, headers=headers):
                got, h, data = self.server.request(method, path, body=body, headers=headers, cookie=self.cookie)
                self.assertEqual(got, status, data)
                self.assertEqual(data, (message + "\n").encode())
                self.assertEqual(h["Content-Type"], "text/plain; charset=utf-8")
                self.assertEqual(h["Content-Length"], str(len(message) + 1))
                self.assertEqual(h.get("X-Content-Type-Options"), "nosniff" if method == "GET" else None)
        # Nothing was written by the refused PATCHes.
        _, h, _ = self.tus.head(fresh)
        self.assertEqual(h["Upload-Offset"], "0")
        self.server.wait_for_log('event="ResponseOutgoing" status="409" method="PATCH"', stream="stdout")

    def test_head_errors_have_no_body(self):
        status, h, data = self.tus.head("0" * 32)
        self.assertEqual((status, data, h["Content-Length"]), (404, b"", "0"))

    def test_missing_store_directory(self):
        s = self.make_server(make_dirs=False, jellyfin_url=self.standin.url)
        cookie = s.login()
        status, _, data = s.request("POST", "/tus/", headers={"Upload-Length": "1", "Upload-Metadata": DEFAULT_META},
                                    cookie=cookie)
        self.assertEqual(status, 500)
        self.assertEqual(data.decode(), "upload directory does not exist: .\n")

    def test_complete_upload_patch_reports_offset(self):
        uid = self.tus.new(2, desc="Twice", date="2024-04-04", filename="t.bin")
        self.assertEqual(self.tus.patch(uid, 0, b"ab")[0], 204)
        self.wait_filed(self.user_dir("2024.04.04.Twice.bin"))
        # The data file has moved, yet the upload is still known as complete; its bytes are not served.
        status, h, _ = self.tus.patch(uid, 2, b"")
        self.assertEqual((status, h["Upload-Offset"]), (204, "2"))
        status, h, _ = self.tus.head(uid)
        self.assertEqual((status, h["Upload-Offset"], h["Upload-Length"]), (200, "2", "2"))
        self.assertEqual(self.server.request("GET", f"/tus/{uid}", cookie=self.cookie)[0], 404)


class Concatenation(UploadTest):
    def test_three_parts_named_as_id_path_and_url(self):
        parts = []
        for chunk in (b"one-", b"two-", b"three"):
            status, h, _ = self.tus.create(len(chunk), headers={"Upload-Concat": "partial"})
            uid = h["Location"].rsplit("/", 1)[1]
            self.assertEqual(self.tus.patch(uid, 0, chunk)[0], 204)
            parts.append((uid, h["Location"]))
        concat = f"final;{parts[0][0]} /tus/{parts[1][0]} {parts[2][1]}"
        status, h, _ = self.tus.create(meta=metadata(desc="Joined", date="2024-05-06", filename="j.txt"),
                                       headers={"Upload-Concat": concat})
        self.assertEqual(status, 201)
        final = h["Location"].rsplit("/", 1)[1]
        target = self.user_dir("2024.05.06.Joined.txt")
        self.wait_filed(target)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"one-two-three")
        info = json.loads(self.info(final))
        self.assertEqual(info["PartialUploads"], [p[0] for p in parts])
        self.assertTrue(info["IsFinal"])

    def test_head_of_a_final_upload_lists_part_urls(self):
        status, h, _ = self.tus.create(0, headers={"Upload-Concat": "partial"})
        part = h["Location"]
        s2 = self.server
        status, h, _ = self.tus.create(headers={"Upload-Concat": f"final;{part}"})
        # A final upload without a description stays in the store; HEAD still describes it.
        final = h["Location"].rsplit("/", 1)[1]
        status, h, _ = self.tus.head(final)
        self.assertEqual(status, 200)
        self.assertEqual(h["Upload-Concat"], f"final;{part}")


class DownloadAndTerminate(UploadTest):
    def test_download_types_and_dispositions(self):
        cases = [
            ("image/png", 'pic "1".png', 'inline;filename="pic \\"1\\".png"', "image/png"),
            ("text/html", "page.html", 'attachment;filename="page.html"', "text/html"),
            ("Not/Valid", None, "attachment", "application/octet-stream"),
        ]
        for filetype, filename, disposition, ctype in cases:
            with self.subTest(filetype=filetype):
                meta = {"desc": "Download", "filetype": filetype}
                if filename:
                    meta["filename"] = filename
                uid = self.tus.new(4, **meta)
                self.tus.patch(uid, 0, b"da")
                status, h, data = self.server.request("GET", f"/tus/{uid}", cookie=self.cookie)
                self.assertEqual((status, data), (200, b"da"))
                self.assertEqual(h["Content-Type"], ctype)
                self.assertEqual(h["Content-Disposition"], disposition)
                self.assertEqual(h["Content-Length"], "2")

    def test_empty_download_is_204(self):
        uid = self.tus.new(4)
        status, _, data = self.server.request("GET", f"/tus/{uid}", cookie=self.cookie)
        self.assertEqual((status, data), (204, b""))

    def test_terminate_removes_both_files(self):
        uid = self.tus.new(4)
        status, _, _ = self.server.request("DELETE", f"/tus/{uid}", cookie=self.cookie)
        self.assertEqual(status, 204)
        self.assertFalse(os.path.exists(os.path.join(self.server.tus, uid)))
        self.assertFalse(os.path.exists(os.path.join(self.server.tus, uid + ".info")))
        self.assertEqual(self.tus.head(uid)[0], 404)


class Locking(UploadTest):
    """A request waiting for an upload another one holds: HEAD never waits for it, a request that is
    stalled lets go of it, and the others wait their turn instead of answering 423."""

    OCTET = "application/offset+octet-stream"

    def stalled_patch(self, uid, offset, length, sent, chunked=False):
        """A PATCH whose client sends the head and sent, then nothing more, keeping its socket open as
        a half-dead connection (a phone that moved to another network) does."""
        s = socket.create_connection(("127.0.0.1", self.server.port))
        self.addCleanup(s.close)
        framing = "Transfer-Encoding: chunked" if chunked else f"Content-Length: {length}"
        s.sendall((f"PATCH /tus/{uid} HTTP/1.1\r\nHost: x\r\nCookie: {self.cookie}\r\n"
                   f"Content-Type: {self.OCTET}\r\nUpload-Offset: {offset}\r\n{framing}\r\n\r\n").encode()
                  + (f"{len(sent):x}\r\n".encode() + sent + b"\r\n" if chunked else sent))
        return s

    def quick(self, method, uid, body=None, headers=None):
        """One request on a new connection. Whether the stalled request was let go for it shows in
        the answer and the server's log, not in how soon it came: the bound only ends a hung test."""
        c = self.server.conn(timeout=30)
        h = {"Tus-Resumable": "1.0.0", "Cookie": self.cookie, **(headers or {})}
        c.request(method, f"/tus/{uid}", body=body, headers=h)
        r = c.getresponse()
        answer = (r.status, r.headers, r.read())
        c.close()
        return answer

    def closed_by_server(self, s):
        s.settimeout(10)
        try:
            while s.recv(65536):
                pass
        except ConnectionResetError:
            pass
        return True

    def test_a_stalled_patch_lets_go_for_the_resuming_one(self):
        data = os.urandom(1 << 20)
        sent = 300_000
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                name = "Chunked" if chunked else "Length"
                uid = self.tus.new(len(data), desc=f"Resumed {name}", date="2024-08-01", filename="r.bin")
                stalled = self.stalled_patch(uid, 0, len(data), data[:sent], chunked)
                # HEAD answers at once, without the lock, with what has reached the file so far:
                # all that was sent once the server has read it (a chunked body is written in
                # pieces of 256 KiB, so its HEAD may tell less until the request ends).
                offsets = []

                def head_offset():
                    status, h, _ = self.quick("HEAD", uid)
                    self.assertEqual(status, 200)
                    offsets.append(int(h["Upload-Offset"]))
                    return offsets[-1] == (262_144 if chunked else sent)

                self.assertTrue(wait_until(head_offset), offsets)
                self.assertTrue(all(o <= sent for o in offsets), offsets)
                # The client resumes from a new connection where it knows it was: the stalled
                # request is asked to let go, keeps what it had, and the resuming one goes on.
                status, h, body = self.quick("PATCH", uid, data[sent:],
                                             {"Content-Type": self.OCTET, "Upload-Offset": str(sent)})
                self.assertEqual((status, h["Upload-Offset"]), (204, str(len(data))), body)
                self.assertTrue(self.closed_by_server(stalled))
                target = self.user_dir(f"2024.08.01.Resumed_{name}.bin")
                self.wait_filed(target)
                with open(target, "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())
                self.server.wait_for_log(f'event="BodyReadError" id="{uid}" error="read tcp: released for another '
                                         'request"', stream="stdout")

    def test_each_request_against_a_stalled_patch(self):
        # (method, its headers and body, its answer, whether the stalled request is let go)
        cases = [
            ("HEAD", {}, None, (200, b""), False),
            ("GET", {}, None, (200, b"abcd"), True),
            ("DELETE", {}, None, (204, b""), True),
            ("PATCH", {"Content-Type": self.OCTET, "Upload-Offset": "4"}, b"efghij", (204, b""), True),
            ("PATCH", {"Content-Type": self.OCTET, "Upload-Offset": "0"}, b"abcdefghij",
             (409, b"mismatched offset\n"), True),
        ]
        for method, headers, body, answer, lets_go in cases:
            with self.subTest(method=method, headers=headers):
                uid = self.tus.new(10)
                stalled = self.stalled_patch(uid, 0, 10, b"abcd")
                self.assertTrue(wait_until(lambda: self.tus.head(uid)[1].get("Upload-Offset") == "4"))
                status, _, got = self.quick(method, uid, body, headers)
                self.assertEqual((status, got), answer)
                if lets_go:
                    self.assertTrue(self.closed_by_server(stalled))
                else:
                    # HEAD asked nothing of it: it goes on and completes the upload.
                    stalled.sendall(b"efghij")
                    self.assertTrue(stalled.recv(4096).startswith(b"HTTP/1.1 204"))
                if method != "DELETE":
                    status, h, _ = self.tus.head(uid)
                    self.assertEqual(status, 200)
                    self.assertIn(h["Upload-Offset"], ("4", "10"))
                else:
                    self.assertEqual(self.tus.head(uid)[0], 404)

    def test_heads_polling_beside_back_to_back_patches_get_no_423(self):
        piece = os.urandom(4096)
        count = 300
        uid = self.tus.new(len(piece) * count)
        done = threading.Event()
        statuses = []
        lock = threading.Lock()

        def poll():
            c = self.server.conn()
            seen = []
            while not done.is_set():
                c.request("HEAD", f"/tus/{uid}", headers={"Tus-Resumable": "1.0.0", "Cookie": self.cookie})
                r = c.getresponse()
                r.read()
                seen.append(r.status)
            c.close()
            with lock:
                statuses.extend(seen)

        pollers = [threading.Thread(target=poll) for _ in range(8)]
        for t in pollers:
            t.start()
        patches = []
        c = self.server.conn()
        try:
            for i in range(count):
                c.request("PATCH", f"/tus/{uid}", body=piece,
                          headers={"Tus-Resumable": "1.0.0", "Cookie": self.cookie, "Content-Type": self.OCTET,
                                   "Upload-Offset": str(i * len(piece))})
                r = c.getresponse()
                r.read()
                patches.append(r.status)
        finally:
            c.close()
            done.set()
            for t in pollers:
                t.join()
        self.assertEqual(set(patches), {204}, patches)
        self.assertEqual(set(statuses), {200})
        self.assertGreater(len(statuses), 0)
        self.assertEqual(self.tus.head(uid)[1]["Upload-Offset"], str(len(piece) * count))

    def test_broken_body_keeps_what_arrived(self):
        uid = self.tus.new(100)
        s = socket.create_connection(("127.0.0.1", self.server.port))
        s.sendall((f"PATCH /tus/{uid} HTTP/1.1\r\nHost: x\r\nCookie: {self.cookie}\r\n"
                   "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n"
                   "Content-Length: 100\r\n\r\n").encode() + b"x" * 30)
        # The body breaks off once what was sent is stored.
        self.assertTrue(wait_until(lambda: os.path.getsize(os.path.join(self.server.tus, uid)) == 30))
        s.close()
        self.server.wait_for_log(f'event="BodyReadError" id="{uid}"', stream="stdout")
        status, h, _ = wait_for(lambda: self.tus.head(uid), lambda head: head[0] == 200)
        self.assertEqual((status, h["Upload-Offset"]), (200, "30"))
        self.assertEqual(self.tus.patch(uid, 30, b"y" * 70)[0], 204)


class Ownership(UploadTest):
    def test_other_users_uploads_are_not_found(self):
        uid = self.tus.new(4)
        self.tus.patch(uid, 0, b"ab")
        bob = TusClient(self.server, self.server.login("bob", "pw"))
        h = {"Content-Type": "application/offset+octet-stream", "Upload-Offset": "2"}
        for method in ("HEAD", "PATCH", "GET", "DELETE"):
            with self.subTest(method=method):
                status, _, _ = self.server.request(method, f"/tus/{uid}", headers=h, cookie=bob.cookie)
                self.assertEqual(status, 404)
        status, _, data = bob.create(headers={"Upload-Concat": f"final;{uid}"})
        self.assertEqual((status, data), (400, b"one of the partial uploads does not exist\n"))
        self.assertEqual(self.tus.head(uid)[0], 200)


class Filing(UploadTest):
    def test_whole_road_of_one_upload(self):
        self.standin.reset()
        data = os.urandom(3000)
        uid = self.tus.new(len(data), desc="Birthday party", date="2024-05-17", filename="IMG_001.JPG",
                           subdir="/holidays/2024/")
        status, h, _ = self.tus.patch(uid, 0, data)
        self.assertEqual(status, 204)
        target = self.user_dir("holidays", "2024", "2024.05.17.Birthday_party.jpg")
        self.wait_filed(target)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(os.stat(os.path.dirname(target)).st_mode & 0o777, 0o755)
        self.server.wait_for_log(f"uploaded: {target}")
        # Earlier tests' uploads may still be announced: pick this one's announcement.
        def announced():
            return [r for r in self.standin.requests() if target in (r.get("body") or "")]
        self.assertTrue(wait_until(announced))
        refresh = announced()[-1]
        self.assertEqual(refresh["path"], "/Library/Media/Updated")
        self.assertEqual(json.loads(refresh["body"]), {"Updates": [{"Path": target, "UpdateType": "Created"}]})
        # The info file stays; the data file has moved.
        self.assertTrue(os.path.exists(os.path.join(self.server.tus, uid + ".info")))
        self.assertFalse(os.path.exists(os.path.join(self.server.tus, uid)))

    def test_missing_filename_gives_bin(self):
        uid = self.tus.new(1, desc="Nameless", date="2024-01-01")
        self.tus.patch(uid, 0, b"n")
        self.wait_filed(self.user_dir("2024.01.01.Nameless.bin"))

    def test_same_name_twice_gets_a_suffix(self):
        names = []
        for content in (b"first", b"second", b"third"):
            uid = self.tus.new(len(content), desc="Trip", date="2024-03-09", filename="x.JPG")
            self.tus.patch(uid, 0, content)
        for name, content in (("2024.03.09.Trip.jpg", b"first"), ("2024.03.09.Trip_2.jpg", b"second"),
                              ("2024.03.09.Trip_3.jpg", b"third")):
            self.wait_filed(self.user_dir(name))
            with open(self.user_dir(name), "rb") as f:
                self.assertEqual(f.read(), content)

    def test_zero_length_upload_completes_at_creation(self):
        status, h, _ = self.tus.create(0, metadata(desc="Empty", date="2024-02-02", filename="e.txt"))
        self.assertEqual(status, 201)
        self.wait_filed(self.user_dir("2024.02.02.Empty.txt"))


class DryRun(ServerTest):
    with_standin = True
    server_env = {"VANDREL_DEBUG": "1", "VANDREL_DRY_RUN": "1"}

    def test_dry_run_logs_and_keeps_the_upload(self):
        tus = TusClient(self.server, self.server.login())
        uid = tus.new(2, desc="Dry", date="2024-01-01", filename="d.txt", subdir="sub")
        self.assertEqual(tus.patch(uid, 0, b"dr")[0], 204)
        target = os.path.join(self.server.media, "photos", "alice", "sub", "2024.01.01.Dry.txt")
        src = os.path.join(self.server.tus, uid)
        self.server.wait_for_log(f"[DRY] move {src} -> {target}")
        self.server.wait_for_log(f"uploaded: {target}")
        self.assertTrue(os.path.exists(src))
        self.assertFalse(os.path.exists(target))
        self.assertTrue(os.path.isdir(os.path.dirname(target)))


class Restart(unittest.TestCase):
    def test_kill_mid_patch_then_resume(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        server = Server(jellyfin_url=standin.url)
        self.addCleanup(server.stop)
        tus = TusClient(server, server.login())
        data = os.urandom(1 << 20)
        uid = tus.new(len(data), desc="Resumed", date="2024-06-01", filename="r.bin")
        s = socket.create_connection(("127.0.0.1", server.port))
        s.sendall((f"PATCH /tus/{uid} HTTP/1.1\r\nHost: x\r\nCookie: {tus.cookie}\r\n"
                   "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n"
                   f"Content-Length: {len(data)}\r\n\r\n").encode() + data[:300000])
        path = os.path.join(server.tus, uid)
        self.assertTrue(wait_until(lambda: os.path.getsize(path) >= 300000))
        server.restart()
        s.close()
        status, h, _ = tus.head(uid)
        self.assertEqual(status, 200)
        offset = int(h["Upload-Offset"])
        self.assertEqual(offset, os.path.getsize(path))
        self.assertEqual(tus.patch(uid, offset, data[offset:])[0], 204)
        target = os.path.join(server.media, "photos", "alice", "2024.06.01.Resumed.bin")
        self.assertTrue(wait_until(lambda: os.path.exists(target)), server.stderr())
        with open(target, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(data).hexdigest())


if __name__ == "__main__":
    unittest.main()
