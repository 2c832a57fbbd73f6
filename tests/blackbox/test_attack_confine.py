"""Attacks on confinement: symbolic links inside a user's folder that lead to the upload store, to a
sibling user's folder or outside the media root; paths of tens of thousands of elements; deleting the
whole folder. Also the modes of what the service files and makes."""

import json
import os
import shutil
import stat
import unittest

from harness import Server, Standin, TusClient, metadata, tree_snapshot

FORBIDDEN = (403, b"forbidden\n")
TOO_LONG = (400, b"file name too long\n")
OK = (200, b'{"ok":true}\n')
WHOLE = (400, b"the whole folder cannot be deleted\n")
USER_MAP = "map:\n  alice: photos/alice\n  Bob: family/bob\n  dave: photos/dave\n"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def rename(frm, to):
    return json.dumps({"from": frm, "to": to})


class ConfineTest(unittest.TestCase):
    """Alice's folder holds links of every kind; bob has an upload in the store; a folder outside the
    media root holds a secret; dave's folder itself is a link to outside."""

    @classmethod
    def setUpClass(cls):
        cls.standin = Standin()
        cls.server = Server(jellyfin_url=cls.standin.url, user_map=USER_MAP, env={"VANDREL_DEBUG": "1"})
        s = cls.server
        cls.root = os.path.join(s.media, "photos", "alice")
        cls.bob_root = os.path.join(s.media, "family", "bob")
        cls.outside = os.path.join(s.tmp.name, "outside")
        write(os.path.join(cls.bob_root, "bob.txt"), b"bob's")
        write(os.path.join(cls.outside, "secret.txt"), b"secret")
        os.makedirs(os.path.join(s.media, "photos"), exist_ok=True)
        os.symlink(cls.outside, os.path.join(s.media, "photos", "dave"))
        cls.cookie = s.login("alice", "secret")
        cls.tus = TusClient(s, cls.cookie)
        # An upload of bob's, still in the store (a part of a parallel upload is never filed).
        bob = TusClient(s, s.login("Bob", "pw"))
        status, h, _ = bob.create(5, headers={"Upload-Concat": "partial"})
        assert status == 201, status
        cls.bob_upload = h["Location"].rsplit("/", 1)[1]
        assert bob.patch(cls.bob_upload, 0, b"bobby")[0] == 204
        cls.links = {
            "store": os.path.relpath(s.tus, cls.root),
            "store_abs": s.tus,
            "bob": os.path.relpath(cls.bob_root, cls.root),
            "out": cls.outside,
            "out_rel": os.path.relpath(cls.outside, cls.root),
            "inside": "sub",
        }
        cls.skip = [cls.root, s.tus, s.stdout_path, s.stderr_path]

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.standin.stop()

    def setUp(self):
        shutil.rmtree(self.root, ignore_errors=True)
        write(os.path.join(self.root, "2024.01.01.Keep.jpg"), b"keep")
        write(os.path.join(self.root, "sub", "inner.txt"), b"inner")
        for name, target in self.links.items():
            os.symlink(target, os.path.join(self.root, name))
        self.before = tree_snapshot(self.server.tmp.name, self.skip)

    def assertOutsideUntouched(self):
        self.assertEqual(tree_snapshot(self.server.tmp.name, self.skip), self.before)
        self.assertEqual(read(os.path.join(self.server.tus, self.bob_upload)), b"bobby")
        self.assertIsNone(self.server.proc.poll(), "the server died")

    def request(self, method, target, body=None, cookie=None):
        status, _, data = self.server.request(method, target, body, cookie=cookie or self.cookie)
        return status, data


class LinksLeadingOut(ConfineTest):
    def test_list_rename_and_delete_through_links(self):
        uid = self.bob_upload
        cases = []
        for link in ("store", "store_abs", "bob", "out", "out_rel"):
            inner = {"store": uid, "store_abs": uid, "bob": "bob.txt"}.get(link, "secret.txt")
            cases += [
                ("GET", f"/api/list?path={link}", None),
                ("GET", f"/api/list?path={link}/", None),
                ("POST", "/api/rename", rename(f"{link}/{inner}", "2024.01.01.Stolen.jpg")),
                ("POST", "/api/rename", rename(f"{link}/{inner}", "sub")),
                ("POST", "/api/rename", rename("2024.01.01.Keep.jpg", f"{link}/2024.01.01.Planted.jpg")),
                ("POST", "/api/rename", rename("2024.01.01.Keep.jpg", f"{link}/new/deeper/2024.01.01.P.jpg")),
                ("POST", "/api/rename", rename("sub", f"{link}/sub")),
                ("DELETE", f"/api/file?path={link}/{inner}", None),
                ("DELETE", f"/api/file?path={link}/{inner}&recursive=true", None),
            ]
        for method, target, body in cases:
            with self.subTest(method=method, target=target, body=body):
                self.setUp()
                self.assertEqual(self.request(method, target, body), FORBIDDEN)
                self.assertOutsideUntouched()
                self.assertEqual(read(os.path.join(self.root, "2024.01.01.Keep.jpg")), b"keep")
                self.assertFalse(os.path.lexists(os.path.join(self.root, "2024.01.01.Stolen.jpg")))

    def test_the_link_itself_is_an_entry_of_the_folder(self):
        status, data = self.request("GET", "/api/list")
        self.assertEqual(status, 200)
        rows = {r["Name"]: r for r in json.loads(data)}
        self.assertFalse(any(rows[name]["IsDir"] for name in self.links))
        # Deleting or moving a link takes the link, never what it leads to.
        self.assertEqual(self.request("DELETE", "/api/file?path=out&recursive=true"), OK)
        self.assertEqual(self.request("DELETE", "/api/file?path=bob"), OK)
        self.assertEqual(self.request("POST", "/api/rename", rename("store", "sub/store")), OK)
        self.assertEqual(self.request("GET", "/api/list?path=sub/store"), FORBIDDEN)
        self.assertFalse(os.path.lexists(os.path.join(self.root, "out")))
        self.assertOutsideUntouched()

    def test_links_that_stay_inside_still_lead(self):
        status, data = self.request("GET", "/api/list?path=inside")
        self.assertEqual(status, 200)
        self.assertEqual([r["Path"] for r in json.loads(data)], ["inside/inner.txt"])
        self.assertEqual(self.request("POST", "/api/rename", rename("2024.01.01.Keep.jpg",
                                                                     "inside/new/2024.01.01.Keep.jpg")), OK)
        self.assertEqual(read(os.path.join(self.root, "sub", "new", "2024.01.01.Keep.jpg")), b"keep")
        self.assertEqual(self.request("DELETE", "/api/file?path=inside/new&recursive=true"), OK)
        self.assertFalse(os.path.exists(os.path.join(self.root, "sub", "new")))
        self.assertOutsideUntouched()

    def test_a_user_root_that_is_a_link_leading_out(self):
        dave = self.server.login("dave", "dpw")
        for method, target, body in [("GET", "/api/list", None), ("GET", "/api/list?path=.", None),
                                     ("POST", "/api/rename", rename("secret.txt", "2024.01.01.Mine.txt")),
                                     ("POST", "/api/rename", rename("x", "new/2024.01.01.Mine.txt")),
                                     ("DELETE", "/api/file?path=secret.txt", None),
                                     ("DELETE", "/api/file?path=", None)]:
            with self.subTest(method=method, target=target, body=body):
                # The folder itself is refused before it is looked at, link or not.
                want = WHOLE if target == "/api/file?path=" else FORBIDDEN
                self.assertEqual(self.request(method, target, body, cookie=dave), want)
                self.assertOutsideUntouched()
        tus = TusClient(self.server, dave)
        uid = tus.new(4, desc="Dave", date="2024-01-01", filename="d.txt")
        self.assertEqual(tus.patch(uid, 0, b"dave")[0], 204)
        self.file_last(tus)
        self.assertTrue(os.path.exists(os.path.join(self.server.tus, uid)), "dave's upload left the store")
        self.assertOutsideUntouched()

    def file_last(self, tus=None):
        """Completes one more upload: once its completion is taken, every earlier one has been dealt with."""
        tus = tus or self.tus
        last = tus.new(1, desc="Last", filename="l.txt")
        self.assertEqual(tus.patch(last, 0, b"l")[0], 204)

    def test_filing_with_a_link_as_sub_folder(self):
        uploads = []
        for subdir in ("out", "out/new", "out_rel", "bob", "store", "store_abs", "/out/"):
            data = os.urandom(32)
            status, headers, body = self.tus.create(len(data), metadata(desc="Leak", date="2024-05-05",
                                                                        filename="l.jpg", subdir=subdir))
            if status == 400:  # refused at creation: nothing to file
                continue
            self.assertEqual(status, 201, body)
            uid = headers["Location"].rsplit("/", 1)[1]
            self.assertEqual(self.tus.patch(uid, 0, data)[0], 204)
            uploads.append((subdir, uid))
        self.file_last()
        for subdir, uid in uploads:
            with self.subTest(subdir=subdir):
                self.assertTrue(os.path.exists(os.path.join(self.server.tus, uid)), "filed through the link")
        self.assertIn("tus: path escape prevented: path escapes root", self.server.stderr())
        self.assertOutsideUntouched()
        # A sub-folder through a link that stays inside is filed there.
        uid = self.tus.new(2, desc="In", date="2024-05-05", filename="i.jpg", subdir="inside/2024")
        self.assertEqual(self.tus.patch(uid, 0, b"in")[0], 204)
        self.file_last()
        self.assertEqual(read(os.path.join(self.root, "sub", "2024", "2024.05.05.In.jpg")), b"in")


class LongPaths(ConfineTest):
    def test_twenty_thousand_elements(self):
        deep = "a/" * 20000 + "2024.01.01.Deep.jpg"
        cases = [("POST", "/api/rename", rename("2024.01.01.Keep.jpg", deep)),
                 ("POST", "/api/rename", rename(deep, "2024.01.01.Moved.jpg")),
                 ("POST", "/api/rename", rename("sub", "a/" * 20000 + "b")),
                 ("DELETE", "/api/file?path=" + "a/" * 20000, None),
                 ("DELETE", "/api/file?path=" + "a/" * 20000 + "&recursive=true", None),
                 ("DELETE", "/api/file?path=" + "sub/" + "../" * 20000 + "&recursive=true", None),
                 ("GET", "/api/list?path=" + "a/" * 20000, None),
                 ("GET", "/api/list?path=" + "x" * 256, None),
                 ("POST", "/api/rename", rename("2024.01.01.Keep.jpg", "x" * 256 + "/2024.01.01.Keep.jpg"))]
        for method, target, body in cases:
            with self.subTest(method=method, target=target[:60], body=(body or "")[:60]):
                self.setUp()
                before = sorted(os.listdir(self.root))
                self.assertEqual(self.request(method, target, body), TOO_LONG)
                self.assertEqual(sorted(os.listdir(self.root)), before, "something was made or removed")
                self.assertOutsideUntouched()
        # Just below the limits is still served.
        longest = "/".join(["d" * 255] * 15) + "/2024.01.01.Long.jpg"
        self.assertLess(len(longest), 4096)
        self.assertEqual(self.request("POST", "/api/rename", rename("2024.01.01.Keep.jpg", longest)), OK)
        self.assertEqual(read(os.path.join(self.root, longest)), b"keep")

    def test_upload_with_a_deep_sub_folder(self):
        data = b"deep"
        status, headers, _ = self.tus.create(len(data), metadata(desc="Deep", date="2024-01-01", filename="d.jpg",
                                                                 subdir="a/" * 10000))
        if status != 400:  # refused at creation, or created and then never filed
            self.assertEqual(status, 201)
            uid = headers["Location"].rsplit("/", 1)[1]
            self.assertEqual(self.tus.patch(uid, 0, data)[0], 204)
            last = self.tus.new(1, desc="Last", filename="l.txt")
            self.assertEqual(self.tus.patch(last, 0, b"l")[0], 204)
            self.assertTrue(os.path.exists(os.path.join(self.server.tus, uid)))
            self.assertIn(": file name too long", self.server.stderr())
        self.assertFalse(os.path.lexists(os.path.join(self.root, "a")), "folders were made for a refused filing")
        self.assertOutsideUntouched()


class WholeFolder(ConfineTest):
    def test_deleting_the_root_is_refused(self):
        for query in ("path=&recursive=true", "recursive=true", "path=/&recursive=true", "path=.&recursive=true",
                      "path=./&recursive=true", "path=sub/..&recursive=true", "path=%2F%2F.%2F&recursive=true"):
            with self.subTest(query=query):
                self.assertEqual(self.request("DELETE", "/api/file?" + query), WHOLE)
                self.assertEqual(read(os.path.join(self.root, "2024.01.01.Keep.jpg")), b"keep")
                self.assertEqual(read(os.path.join(self.root, "sub", "inner.txt")), b"inner")
                self.assertOutsideUntouched()
        # What lies beneath still goes whole, and a plain deletion of the root is refused the same.
        self.assertEqual(self.request("DELETE", "/api/file?path=sub&recursive=true"), OK)
        self.assertFalse(os.path.exists(os.path.join(self.root, "sub")))
        self.assertEqual(self.request("DELETE", "/api/file?path="), WHOLE)
        self.assertTrue(os.path.isdir(self.root))


class Modes(unittest.TestCase):
    def test_filed_files_and_made_folders_get_the_configured_modes(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        # The harness runs the server with umask 022, which the exact modes must not be reduced by.
        s = Server(jellyfin_url=standin.url, env={"VANDREL_FILE_MODE": "0600", "VANDREL_DIR_MODE": "0777"})
        self.addCleanup(s.stop)
        cookie = s.login()
        tus = TusClient(s, cookie)
        uid = tus.new(4, desc="Mode", date="2024-02-02", filename="m.jpg", subdir="new/folder")
        self.assertEqual(tus.patch(uid, 0, b"mode")[0], 204)
        last = tus.new(1, desc="Last", filename="l.txt")
        self.assertEqual(tus.patch(last, 0, b"l")[0], 204)
        root = os.path.join(s.media, "photos", "alice")
        filed = os.path.join(root, "new", "folder", "2024.02.02.Mode.jpg")
        self.assertEqual(read(filed), b"mode")
        self.assertEqual(stat.S_IMODE(os.stat(filed).st_mode), 0o600)
        for d in (root, os.path.join(root, "new"), os.path.join(root, "new", "folder")):
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o777, d)
        status, _, _ = s.request("POST", "/api/rename", rename("new/folder/2024.02.02.Mode.jpg",
                                                               "other/2024.02.02.Mode.jpg"), cookie=cookie)
        self.assertEqual(status, 200)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, "other")).st_mode), 0o777)

    def test_bad_values_stop_the_start(self):
        for name, value in (("VANDREL_FILE_MODE", "rw-r--r--"), ("VANDREL_FILE_MODE", "4755"),
                            ("VANDREL_FILE_MODE", "0o644"), ("VANDREL_DIR_MODE", "999"),
                            ("VANDREL_DIR_MODE", "17777")):
            with self.subTest(name=name, value=value):
                s = Server(env={name: value}, wait=False)
                self.addCleanup(s.stop)
                self.assertEqual(s.wait_exit(10), 1)
                self.assertIn(name, s.stderr())


if __name__ == "__main__":
    unittest.main()
