"""List, rename and delete in the user's own directory, with the media-update calls they make."""

import base64
import http.client
import json
import os
import re
import shutil
import unittest

from harness import ServerTest, wait_rescans

NAME_MESSAGE = b"new name must match YYYY.MM.DD.Description.ext\n"
def jtext(s):
    return json.dumps(s, ensure_ascii=False).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def row(name, path, is_dir, size, mtime):
    return f'{{"Name":{jtext(name)},"Path":{jtext(path)},"IsDir":{"true" if is_dir else "false"},' \
           f'"Size":{size},"Mtime":{mtime}}}'


def listing(*rows):
    return ("[" + ",".join(rows) + "]\n").encode()


def jf_token(cookie):
    payload = cookie.split("=", 1)[1].split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))["t"]


def write(path, data=b"", mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree(top):
    """Every path beneath top (top itself as ""), with the bytes of each file; None when top is missing."""
    if not os.path.lexists(top):
        return None
    found = {"": None}
    for dirpath, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(dirpath, name)
            found[os.path.relpath(path, top)] = None if os.path.isdir(path) else read(path)
    return found


class LibraryTest(ServerTest):
    with_standin = True

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cookie = cls.server.login("alice", "secret")
        cls.root = os.path.join(cls.server.media, "photos", "alice")

    def setUp(self):
        shutil.rmtree(os.path.join(self.server.media, "photos"), ignore_errors=True)
        os.makedirs(self.root)
        # An earlier test's changes are announced before the record is cleared, not into this one's.
        wait_rescans(self.server)
        self.standin.reset()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def list(self, query=None, cookie=None):
        target = "/api/list" if query is None else "/api/list?" + query
        return self.server.request("GET", target, cookie=cookie or self.cookie)

    def rename(self, src, dst, cookie=None):
        body = json.dumps({"from": src, "to": dst})
        return self.server.request("POST", "/api/rename", body, cookie=cookie or self.cookie)

    def delete(self, query, cookie=None):
        return self.server.request("DELETE", "/api/file?" + query, cookie=cookie or self.cookie)

    def updates(self):
        """The Updates lists of the media-update calls the stand-in received, in order, once the
        service has none waiting: they are sent beside the answers."""
        wait_rescans(self.server)
        return [json.loads(r["body"])["Updates"] for r in self.standin.requests()
                if r["path"] == "/Library/Media/Updated"]

    def assertOk(self, answer):
        status, _, body = answer
        self.assertEqual((status, body), (200, b'{"ok":true}\n'))

    def assertAnswer(self, answer, status, body):
        got, headers, data = answer
        self.assertEqual((got, data), (status, body))
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")


class Listing(LibraryTest):
    def make_tree(self):
        write(self.path("b.txt"), b"12345", 1700000000.75)
        write(self.path(".hidden"), b"", 1500000000)
        write(self.path("Z.jpg"), b"zzz", 1600000000)
        write(self.path("x<y>&z.txt"), b"x", 1600000001)
        os.makedirs(self.path("a dir"))
        write(self.path("a dir", "inner.txt"), b"inner", 1650000000)
        os.utime(self.path("a dir"), (1400000000, 1400000000))

    def test_root_rows_in_byte_order(self):
        self.make_tree()
        expected = listing(row(".hidden", ".hidden", False, 0, 1500000000),
                           row("Z.jpg", "Z.jpg", False, 3, 1600000000),
                           row("a dir", "a dir", True, 0, 1400000000),
                           row("b.txt", "b.txt", False, 5, 1700000000),
                           row("x<y>&z.txt", "x<y>&z.txt", False, 1, 1600000001))
        self.assertIn(b'"Name":"x\\u003cy\\u003e\\u0026z.txt"', expected)
        for query in (None, "path=", "path=/", "path=.", "path=%2F", "path=.&path=elsewhere"):
            with self.subTest(query=query):
                status, headers, body = self.list(query)
                self.assertEqual((status, body), (200, expected))
                self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")

    def test_a_big_folder_comes_whole_over_a_kept_connection(self):
        # Long enough to go out in many pieces, with names that need escaping on the way.
        os.makedirs(self.path("Big"))
        names = sorted(f"{i:05d} \u00e9t\u00e9 <\"{i}\">.jpg" for i in range(3000))
        for i, name in enumerate(names):
            write(self.path("Big", name), b"x" * (i % 7), 1600000000 + i)
        expected = listing(*(row(n, "Big/" + n, False, i % 7, 1600000000 + i) for i, n in enumerate(names)))
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=10)
        for _ in range(2):
            conn.request("GET", "/api/list?path=Big", headers={"Cookie": self.cookie})
            res = conn.getresponse()
            body = res.read()
            self.assertEqual((res.status, res.getheader("Content-Length")), (200, str(len(expected))))
            self.assertEqual(body, expected)
        conn.close()

    def test_sub_directory_rows_carry_the_listing_path(self):
        self.make_tree()
        expected = listing(row("inner.txt", "a dir/inner.txt", False, 5, 1650000000))
        for query in ("path=a%20dir", "path=a+dir", "path=/a+dir/", "path=Z.jpg/../a+dir", "path=a+dir/."):
            with self.subTest(query=query):
                self.assertEqual(self.list(query)[::2], (200, expected))
        os.makedirs(self.path("Work"))
        write(self.path("Work", "w.txt"), b"w", 1650000001)
        self.assertEqual(self.list("path=Holidays/../Work")[2],
                         listing(row("w.txt", "Work/w.txt", False, 1, 1650000001)))

    def test_links_are_not_followed(self):
        os.makedirs(self.path("target"))
        os.utime(self.path("target"), (1400000000, 1400000000))
        os.symlink("target", self.path("link"))
        os.symlink("nowhere/at/all", self.path("dangling"))
        for name in ("link", "dangling"):
            os.utime(self.path(name), (1500000000, 1500000000), follow_symlinks=False)
        expected = listing(row("dangling", "dangling", False, len("nowhere/at/all"), 1500000000),
                           row("link", "link", False, len("target"), 1500000000),
                           row("target", "target", True, 0, 1400000000))
        self.assertEqual(self.list()[::2], (200, expected))

    def test_mtime_before_1970_is_cut_to_the_earlier_second(self):
        write(self.path("old"), b"", -1.5)
        self.assertEqual(self.list()[2], listing(row("old", "old", False, 0, -2)))

    def test_empty_directory_is_null(self):
        self.assertEqual(self.list()[::2], (200, b"null\n"))
        os.makedirs(self.path("empty"))
        self.assertEqual(self.list("path=empty")[::2], (200, b"null\n"))

    def test_system_errors(self):
        write(self.path("b.txt"), b"b")
        bob = self.server.login("bob", "pw")
        bob_root = os.path.join(self.server.media, "family", "bob")
        cases = [(None, bob, 404, "no such folder"),
                 ("path=b.txt", None, 500, "open b.txt: not a directory"),
                 ("path=missing/deeper", None, 404, "no such folder"),
                 ("path=/missing", None, 404, "no such folder")]
        for query, cookie, status, message in cases:
            with self.subTest(query=query):
                self.assertAnswer(self.list(query, cookie), status, (message + "\n").encode())
        self.assertFalse(os.path.exists(bob_root))

    def test_escapes_are_forbidden(self):
        os.makedirs(os.path.join(self.server.media, "photos", "other"))
        for query in ("path=../other", "path=..", "path=a/../../other", "path=/../../.."):
            with self.subTest(query=query):
                self.assertAnswer(self.list(query), 403, b"forbidden\n")


class Rename(LibraryTest):
    def test_into_new_folders(self):
        write(self.path("a.jpg"), b"photo")
        self.assertOk(self.rename("a.jpg", "Holidays/2024/2024.03.09.Summer_trip.jpg"))
        self.assertFalse(os.path.exists(self.path("a.jpg")))
        self.assertEqual(read(self.path("Holidays", "2024", "2024.03.09.Summer_trip.jpg")), b"photo")
        for d in ("Holidays", os.path.join("Holidays", "2024")):
            self.assertEqual(os.stat(self.path(d)).st_mode & 0o777, 0o755, d)

    def test_directories_move_whole(self):
        write(self.path("album", "one.jpg"), b"1")
        self.assertOk(self.rename("/album", "/Albums/Summer"))
        self.assertEqual(read(self.path("Albums", "Summer", "one.jpg")), b"1")
        self.assertFalse(os.path.exists(self.path("album")))

    def test_an_existing_destination_is_never_replaced(self):
        cases = [("a.jpg", "2024.01.01.B.jpg", "file onto file"),
                 ("a.jpg", "Folder", "file onto empty directory"),
                 ("srcdir", "Folder", "directory onto empty directory"),
                 ("a.jpg", "Full", "file onto directory with content")]
        for src, dst, why in cases:
            with self.subTest(why):
                self.setUp()
                write(self.path("a.jpg"), b"source")
                write(self.path("srcdir", "s.txt"), b"in srcdir")
                write(self.path("2024.01.01.B.jpg"), b"existing")
                os.makedirs(self.path("Folder"))
                write(self.path("Full", "f.txt"), b"in full")
                message = f"rename {src} {dst}: file exists\n".encode()
                self.assertAnswer(self.rename(src, dst), 500, message)
                self.assertEqual(read(self.path("a.jpg")), b"source")
                self.assertEqual(read(self.path("srcdir", "s.txt")), b"in srcdir")
                self.assertEqual(read(self.path("2024.01.01.B.jpg")), b"existing")
                self.assertEqual(os.listdir(self.path("Folder")), [])
                self.assertEqual(read(self.path("Full", "f.txt")), b"in full")
                self.assertEqual(self.updates(), [])

    def test_name_test(self):
        cases = [("holiday.jpg", None), ("Holidays/holiday.jpg", None), ("holiday.jpg/", None),
                 ("x/holiday.jpg//", None), ("2024.03.09.Trip", None), ("2024.03.09.Trip.jpg.bak", None),
                 ("2024.03.09.Tr ip.jpg", None), ("2024.03.09.Trip.jpeg12345", None),
                 ("Holidays2024", "Holidays2024"), ("2024.13.45.Trip.JPG", "2024.13.45.Trip.JPG"),
                 ("Good/", "Good"), ("In/2024.03.09.Trip.jpg/", "In/2024.03.09.Trip.jpg"),
                 ("v1.0/Readme", "v1.0/Readme")]
        for dst, lands in cases:
            with self.subTest(to=dst):
                self.setUp()
                write(self.path("weird.name.txt"), b"w")
                answer = self.rename("weird.name.txt", dst)
                if lands is None:
                    self.assertAnswer(answer, 400, NAME_MESSAGE)
                    self.assertEqual(os.listdir(self.root), ["weird.name.txt"])
                    self.assertEqual(self.updates(), [])
                else:
                    self.assertOk(answer)
                    self.assertEqual(read(self.path(lands)), b"w")

    def test_body_decoding(self):
        bad = [b"", b"nope", b'{"from":1,"to":"x"}', b'{"from":"a.jpg","to":["x"]}', b'{"from":"a.jpg","to":true}',
               b"[1]", b'"a.jpg"', b"5", b'{"from":"a.jpg"', b'{"from":"a.jpg","to":"Moved"} trailing {junk',
               b'{"from":"a.jpg","to":"Moved"}x']
        for body in bad:
            with self.subTest(body=body):
                write(self.path("a.jpg"), b"a")
                self.assertAnswer(self.server.request("POST", "/api/rename", body, cookie=self.cookie),
                                  400, b"bad json\n")
                self.assertEqual(os.listdir(self.root), ["a.jpg"])
        body = b'{"FROM":"a.jpg","To":"Moved","other":[1]}\r\n'
        self.assertOk(self.server.request("POST", "/api/rename", body, cookie=self.cookie))
        self.assertEqual(read(self.path("Moved")), b"a")

    def test_body_over_one_mebibyte_is_refused(self):
        write(self.path("a.jpg"), b"a")
        for size in ((1 << 20) + 10, 2 << 20):
            with self.subTest(size=size):
                body = json.dumps({"to": "Moved", "from": "a.jpg" + "/" * size})
                self.assertAnswer(self.server.request("POST", "/api/rename", body, cookie=self.cookie),
                                  400, b"bad json\n")
        self.assertEqual(os.listdir(self.root), ["a.jpg"])

    def test_escapes_are_forbidden(self):
        write(self.path("a.jpg"), b"a")
        os.makedirs(os.path.join(self.server.media, "family", "bob"))
        for src, dst in (("../../family/bob", "Mine"), ("a.jpg", "../../family/bob/Theirs"), ("a.jpg", "../Theirs")):
            with self.subTest(src=src, dst=dst):
                self.assertAnswer(self.rename(src, dst), 403, b"forbidden\n")
        self.assertEqual(os.listdir(self.root), ["a.jpg"])
        self.assertEqual(os.listdir(os.path.join(self.server.media, "family", "bob")), [])
        self.assertEqual(self.updates(), [])

    def test_missing_source_keeps_the_created_parents(self):
        message = "rename gone.jpg Made/Here: no such file or directory\n"
        self.assertAnswer(self.rename("gone.jpg", "Made/Here"), 500, message.encode())
        self.assertTrue(os.path.isdir(self.path("Made")))
        self.assertEqual(self.updates(), [])


class Delete(LibraryTest):
    def test_plain_deletions(self):
        write(self.path("a b.txt"), b"a")
        os.makedirs(self.path("empty"))
        os.makedirs(self.path("target"))
        write(self.path("target", "keep.txt"), b"k")
        os.symlink("target", self.path("link"))
        for query, name in (("path=a+b.txt", "a b.txt"), ("path=/empty/", "empty"), ("path=link", "link")):
            with self.subTest(query=query):
                self.standin.reset()
                self.assertOk(self.delete(query))
                self.assertFalse(os.path.lexists(self.path(name)))
                self.assertEqual(self.updates(), [[{"Path": self.path(name), "UpdateType": "Deleted"}]])
        self.assertEqual(read(self.path("target", "keep.txt")), b"k")

    def test_plain_deletion_failures(self):
        write(self.path("full", "f.txt"), b"f")
        cases = [("path=full", "remove full: directory not empty"),
                 ("path=missing", "remove missing: no such file or directory"),
                 ("path=full/f.txt/x", "remove full/f.txt/x: not a directory")]
        for value in ("TRUE", "True", "1", "yes", "true%20"):
            cases.append((f"path=full&recursive={value}", "remove full: directory not empty"))
        for query, message in cases:
            with self.subTest(query=query):
                self.assertAnswer(self.delete(query), 500, (message + "\n").encode())
        self.assertEqual(read(self.path("full", "f.txt")), b"f")
        self.assertEqual(self.updates(), [])

    def test_recursive_deletions(self):
        outside = os.path.join(self.server.media, "photos", "outside")
        write(os.path.join(outside, "o.txt"), b"o")
        write(self.path("tree", "a", "b", "c.txt"), b"c")
        os.symlink(outside, self.path("tree", "a", "out"))
        cases = [("path=tree&recursive=true", "tree"), ("path=missing&recursive=true", "missing"),
                 ("recursive=true&path=%2Fgone%2F", "gone")]
        for query, name in cases:
            with self.subTest(query=query):
                self.standin.reset()
                self.assertOk(self.delete(query))
                self.assertFalse(os.path.lexists(self.path(name)))
                self.assertEqual(self.updates(), [[{"Path": self.path(name), "UpdateType": "Deleted"}]])
        self.assertEqual(read(os.path.join(outside, "o.txt")), b"o")

    def test_first_recursive_value_counts(self):
        write(self.path("tree", "t.txt"), b"t")
        self.assertAnswer(self.delete("path=tree&recursive=false&recursive=true"), 500,
                          b"remove tree: directory not empty\n")
        self.assertOk(self.delete("path=tree&recursive=true&recursive=false"))
        self.assertFalse(os.path.exists(self.path("tree")))

    def test_the_user_root_is_never_removed(self):
        spellings = ["", "path=", "path=/", "path=.", "path=./", "path=./.", "path=sub/..", "path=sub/../",
                     "path=%2F%2F", "path=/./sub/../", "path=missing/..", "path=..%2Falice", "path=sub%2F..%2F..%2Falice"]
        queries = [q for s in spellings for q in (s, (s + "&" if s else "") + "recursive=true")]
        queries += ["path=.&recursive=false", "recursive=1&path=sub/.."]
        # Full, with nothing but an empty folder in it, empty, and not there yet.
        for state in ("full", "empty folder", "empty", "missing"):
            shutil.rmtree(self.root, ignore_errors=True)
            if state != "missing":
                os.makedirs(self.root)
            if state == "full":
                write(self.path("sub", "x.txt"), b"x")
            elif state == "empty folder":
                os.makedirs(self.path("sub"))
            before = tree(self.root)
            for query in queries:
                with self.subTest(state=state, query=query):
                    self.assertAnswer(self.delete(query), 400, b"the whole folder cannot be deleted\n")
                    self.assertEqual(tree(self.root), before)
        self.assertEqual(self.updates(), [])
        # A folder beneath it still goes whole.
        write(self.path("sub", "x.txt"), b"x")
        self.assertOk(self.delete("path=sub&recursive=true"))
        self.assertEqual(os.listdir(self.root), [])

    def test_escapes_are_forbidden(self):
        write(os.path.join(self.server.media, "photos", "other", "o.txt"), b"o")
        for query in ("path=../other&recursive=true", "path=..&recursive=true", "path=a/../../other/o.txt"):
            with self.subTest(query=query):
                self.assertAnswer(self.delete(query), 403, b"forbidden\n")
        self.assertEqual(read(os.path.join(self.server.media, "photos", "other", "o.txt")), b"o")
        self.assertEqual(self.updates(), [])


@unittest.skipIf(os.geteuid() == 0, "permission bits do not stop root")
class PermissionDenied(LibraryTest):
    def lock(self, path, mode):
        os.chmod(path, mode)
        self.addCleanup(os.chmod, path, 0o755)

    def test_system_error_texts(self):
        write(self.path("tree", "locked", "f.txt"), b"f")
        write(self.path("tree", "other.txt"), b"o")
        self.lock(self.path("tree", "locked"), 0o555)
        os.makedirs(self.path("closed"))
        self.lock(self.path("closed"), 0o000)
        self.assertAnswer(self.delete("path=tree/locked/f.txt"), 500, b"remove tree/locked/f.txt: permission denied\n")
        self.assertAnswer(self.list("path=closed"), 500, b"open closed: permission denied\n")
        status, _, body = self.delete("path=tree&recursive=true")
        self.assertEqual(status, 500)
        self.assertRegex(body.decode(), r"^[a-z]+ tree/locked(/f\.txt)?: permission denied\n$")
        # It went on with the rest and kept only what it could not remove.
        self.assertFalse(os.path.exists(self.path("tree", "other.txt")))
        self.assertEqual(read(self.path("tree", "locked", "f.txt")), b"f")
        self.assertEqual(self.updates(), [])


class NoServerPaths(LibraryTest):
    """Every failure of every /api handler names paths, if at all, relative to the user's folder."""

    def test_failure_answers(self):
        write(self.path("a.jpg"), b"a")
        write(self.path("full", "f.txt"), b"f")
        write(self.path("2024.01.01.Taken.jpg"), b"t")
        os.makedirs(self.path("closed"))
        write(self.path("tree", "locked", "f.txt"), b"f")
        os.symlink("/etc", self.path("out"))
        bob = self.server.login("bob", "pw")  # his folder is not there
        cases = [
            ("GET", "/api/list?path=missing", None, None),
            ("GET", "/api/list?path=a.jpg", None, None),
            ("GET", "/api/list?path=out", None, None),
            ("GET", "/api/list?path=../..", None, None),
            ("GET", "/api/list?path=" + "x" * 300, None, None),
            ("GET", "/api/list", None, bob),
            ("GET", "/api/list?path=sub", None, bob),
            ("POST", "/api/rename", {"from": "gone.jpg", "to": "2024.01.01.Gone.jpg"}, None),
            ("POST", "/api/rename", {"from": "a.jpg", "to": "2024.01.01.Taken.jpg"}, None),
            ("POST", "/api/rename", {"from": "a.jpg", "to": "a.jpg/Inside"}, None),
            ("POST", "/api/rename", {"from": "a.jpg", "to": "out/Inside"}, None),
            ("POST", "/api/rename", {"from": "", "to": "Elsewhere"}, None),
            ("POST", "/api/rename", {"from": "a.jpg", "to": "../Up"}, None),
            ("POST", "/api/rename", {"from": "a.jpg", "to": "bad.name"}, None),
            ("POST", "/api/rename", {"from": "gone", "to": "There"}, bob),
            ("DELETE", "/api/file?path=missing", None, None),
            ("DELETE", "/api/file?path=full", None, None),
            ("DELETE", "/api/file?path=a.jpg/x", None, None),
            ("DELETE", "/api/file?path=out/passwd", None, None),
            ("DELETE", "/api/file?path=", None, None),
            ("DELETE", "/api/file?path=x", None, bob),
            ("GET", "/api/upload?id=0123456789abcdef0123456789abcdef", None, None),
            ("GET", "/api/upload?id=../../etc/passwd", None, None),
            ("GET", "/api/upload?id=", None, None),
            ("GET", "/api/whoami", None, "vandrel_session=forged"),
            ("POST", "/api/login", "not json", ""),
        ]
        # Permission bits do not stop root.
        if os.geteuid() != 0:
            cases += [("GET", "/api/list?path=closed", None, None),
                      ("POST", "/api/rename", {"from": "a.jpg", "to": "closed/Inside"}, None),
                      ("DELETE", "/api/file?path=tree/locked/f.txt", None, None),
                      ("DELETE", "/api/file?path=tree&recursive=true", None, None)]
            os.chmod(self.path("closed"), 0o000)
            self.addCleanup(os.chmod, self.path("closed"), 0o755)
            os.chmod(self.path("tree", "locked"), 0o555)
            self.addCleanup(os.chmod, self.path("tree", "locked"), 0o755)
        absolute = re.compile(r'(^|[\s"])/')
        for method, target, body, cookie in cases:
            with self.subTest(method=method, target=target[:60], body=body):
                if isinstance(body, dict):
                    body = json.dumps(body)
                status, _, data = self.server.request(method, target, body,
                                                      cookie=self.cookie if cookie is None else cookie or None)
                self.assertGreaterEqual(status, 400)
                text = data.decode("utf-8", "replace")
                self.assertNotIn(self.server.tmp.name, text)
                self.assertIsNone(absolute.search(text), text)


class BadQuery(LibraryTest):
    def test_undecodable_queries_are_refused(self):
        write(self.path("a;b"), b"x")
        write(self.path("sub", "s.txt"), b"s")
        queries = ["path=%zz", "path=%2", "path=a;b", "path=a;b&recursive=true", "recursive=true&path=%zz",
                   "path=&recursive=true;", "path=sub&recursive=%zz", "x=%zz&path=sub&recursive=true"]
        for query in queries:
            for method in ("GET", "DELETE"):
                with self.subTest(method=method, query=query):
                    target = ("/api/list?" if method == "GET" else "/api/file?") + query
                    answer = self.server.request(method, target, cookie=self.cookie)
                    self.assertAnswer(answer, 400, b"bad query\n")
        self.assertEqual(sorted(os.listdir(self.root)), ["a;b", "sub"])
        self.assertEqual(self.updates(), [])


class MediaUpdates(LibraryTest):
    def test_the_call_carries_the_session_token_and_the_changed_paths(self):
        write(self.path("a.jpg"), b"a")
        self.assertOk(self.rename("a.jpg", "Trips/2024.03.09.Trip.jpg"))
        wait_rescans(self.server)
        [call] = self.standin.requests()
        self.assertEqual((call["method"], call["path"]), ("POST", "/Library/Media/Updated"))
        headers = {}
        for k, v in call["headers"]:
            headers.setdefault(k.lower(), []).append(v)
        self.assertEqual(headers["authorization"], [f'MediaBrowser Token="{jf_token(self.cookie)}"'])
        self.assertEqual(headers["content-type"], ["application/json"])
        self.assertCountEqual(json.loads(call["body"])["Updates"],
                              [{"Path": self.path("a.jpg"), "UpdateType": "Deleted"},
                               {"Path": self.path("Trips", "2024.03.09.Trip.jpg"), "UpdateType": "Created"}])

    def test_each_session_sends_its_own_token(self):
        other = self.server.login("alice", "secret")
        self.assertNotEqual(jf_token(other), jf_token(self.cookie))
        write(self.path("a.txt"), b"a")
        self.standin.reset()
        self.assertOk(self.delete("path=a.txt", cookie=other))
        wait_rescans(self.server)
        [call] = self.standin.requests()
        self.assertIn(["Authorization", f'MediaBrowser Token="{jf_token(other)}"'], call["headers"])


class MediaRootAsTheMediaServerSeesIt(ServerTest):
    with_standin = True
    server_env = {"VANDREL_JELLYFIN_MEDIA_ROOT": "/data/media"}

    def test_paths_are_mapped(self):
        cookie = self.server.login()
        root = os.path.join(self.server.media, "photos", "alice")
        write(os.path.join(root, "a.jpg"), b"a")
        write(os.path.join(root, "b.jpg"), b"b")
        self.standin.reset()
        self.server.request("POST", "/api/rename", json.dumps({"from": "a.jpg", "to": "In/2024.01.01.A.jpg"}),
                            cookie=cookie)
        self.server.request("DELETE", "/api/file?path=b.jpg", cookie=cookie)
        wait_rescans(self.server)
        # One call or two: changes waiting together go together.
        updates = [u for r in self.standin.requests() for u in json.loads(r["body"])["Updates"]]
        self.assertCountEqual(updates, [{"Path": "/data/media/photos/alice/a.jpg", "UpdateType": "Deleted"},
                                        {"Path": "/data/media/photos/alice/In/2024.01.01.A.jpg",
                                         "UpdateType": "Created"},
                                        {"Path": "/data/media/photos/alice/b.jpg", "UpdateType": "Deleted"}])


class DryRun(LibraryTest):
    server_env = {"VANDREL_DEBUG": "1", "VANDREL_DRY_RUN": "1"}

    def test_rename_moves_nothing_but_makes_parents_and_calls_refresh(self):
        write(self.path("a.jpg"), b"a")
        self.assertOk(self.rename("a.jpg", "New/Deep/2024.01.01.X.jpg"))
        src, dst = self.path("a.jpg"), self.path("New", "Deep", "2024.01.01.X.jpg")
        self.server.wait_for_log(f"[DRY] mv {src} -> {dst}\n")
        self.assertEqual(read(src), b"a")
        self.assertFalse(os.path.exists(dst))
        self.assertTrue(os.path.isdir(self.path("New", "Deep")))
        self.assertEqual(len(self.updates()), 1)

    def test_delete_still_deletes(self):
        write(self.path("a.jpg"), b"a")
        write(self.path("tree", "t.txt"), b"t")
        self.assertOk(self.delete("path=a.jpg"))
        self.assertOk(self.delete("path=tree&recursive=true"))
        self.assertEqual(os.listdir(self.root), [])
        self.assertEqual(sum(len(u) for u in self.updates()), 2)


class Refusals(LibraryTest):
    def endpoints(self):
        return [("GET", "/api/list", None), ("POST", "/api/rename", json.dumps({"from": "a.jpg", "to": "Moved"})),
                ("DELETE", "/api/file?path=a.jpg", None)]

    def test_no_session_and_unusable_directories(self):
        write(self.path("a.jpg"), b"a")
        carols = os.path.join(self.server.tmp.name, "x", "a.jpg")  # where ../x would lead
        write(carols, b"carol")
        cookies = [(None, 401, b"unauthorized\n"), ("vandrel_session=forged", 401, b"unauthorized\n"),
                   (self.server.login("dave", "dpw"), 403, b"forbidden\n"),
                   (self.server.login("carol", "cpw"), 403, b"forbidden\n")]
        for method, target, body in self.endpoints():
            for cookie, status, message in cookies:
                with self.subTest(method=method, cookie=cookie and cookie[:24]):
                    answer = self.server.request(method, target, body, cookie=cookie)
                    self.assertAnswer(answer, status, message)
        self.assertEqual(os.listdir(self.root), ["a.jpg"])
        self.assertEqual(read(carols), b"carol")
        self.assertEqual(self.updates(), [])

    def test_session_is_checked_before_the_body(self):
        self.assertAnswer(self.server.request("POST", "/api/rename", b"not json"), 401, b"unauthorized\n")

    def test_name_test_comes_before_the_directory(self):
        dave = self.server.login("dave", "dpw")
        self.assertAnswer(self.rename("a", "bad.jpg", cookie=dave), 400, NAME_MESSAGE)


if __name__ == "__main__":
    unittest.main()
