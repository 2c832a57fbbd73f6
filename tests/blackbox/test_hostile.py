"""Hostile input: every path the outside controls stays inside its user root, a NUL byte never cuts a
path short, and nothing a client sends reaches a response header or a log line unescaped."""

import json
import os
import re
import shutil
import socket
import unittest

from harness import Server, Standin, TusClient, metadata, raw_exchange, tree_snapshot, wait_for_port

FORBIDDEN = (403, b"forbidden\n")
NO_FOLDER = (404, b"no such folder\n")
BAD_NAME = (400, b"new name must match YYYY.MM.DD.Description.ext\n")
OK = (200, b'{"ok":true}\n')
TOO_LONG = (400, b"file name too long\n")
LONG = "x" * 300
FIXTURE = {"2024.01.01.Keep.jpg": b"keep", "sub/2024.01.02.Inner.jpg": b"inner"}
KEEP = "2024.01.01.Keep.jpg"
# Files beside the user root that no request of alice may reach.
OUTSIDE = ["outside.txt", "media/top.txt", "media/photos/x", "media/photos/other/secret.txt",
           "media/family/bob/bob.txt", "media/photos/alice2/near.txt"]


def err(text):
    """An expected 500 answer; "{root}/" and "{tus}/" mark where the user root and the store would be named, and
    are not: an answer names paths relative to them."""
    return (500, text.encode("utf-8", "surrogateescape") + b"\n")


def rename(frm, to):
    return json.dumps({"from": frm, "to": to}).encode()


def exists(*rel):
    return lambda t: os.path.lexists(os.path.join(t.root, *rel))


def missing(*rel):
    return lambda t: not os.path.lexists(os.path.join(t.root, *rel))


# (method, target, body, accepted answers, checks on the user root afterwards)
LIBRARY_CASES = [
    # listing
    ("GET", "/api/list?path=..", None, [FORBIDDEN], []),
    ("GET", "/api/list?path=%2e%2e", None, [FORBIDDEN], []),
    ("GET", "/api/list?path=%2E%2E%2F%2E%2E%2Ffamily%2Fbob", None, [FORBIDDEN], []),
    ("GET", "/api/list?path=..%2Falice2", None, [FORBIDDEN], []),
    ("GET", "/api/list?path=sub%2F..%2F..", None, [FORBIDDEN], []),
    ("GET", "/api/list?path=%252e%252e", None, [NO_FOLDER], []),
    ("GET", "/api/list?path=..%2Falice%2Fsub", None, [(200, None)], []),
    ("GET", "/api/list?path=sub%2F%2F%2F", None, [(200, None)], []),
    ("GET", "/api/list?path=%2F%2Fsub%2F", None, [(200, None)], []),
    ("GET", "/api/list?path=..%5C..%5Cetc", None, [NO_FOLDER], []),
    ("GET", f"/api/list?path={LONG}", None, [TOO_LONG], []),
    ("GET", "/api/list?path=%FF%FE", None, [NO_FOLDER], []),
    ("GET", "/api/list?path=%00", None, [err("open {root}/\0: invalid argument")], []),
    ("GET", "/api/list?path=sub%00", None, [err("open {root}/sub\0: invalid argument")], []),
    ("GET", "/api/list?path=sub%2F%00", None, [err("open {root}/sub/\0: invalid argument")], []),
    ("GET", "/api/list?path=sub%00%2F..%2F..", None, [FORBIDDEN], []),
    # rename
    ("POST", "/api/rename", rename("..", "x"), [FORBIDDEN], []),
    ("POST", "/api/rename", rename(KEEP, ".."), [BAD_NAME], []),
    ("POST", "/api/rename", rename(KEEP, "../2024.01.01.Out.jpg"), [FORBIDDEN], []),
    ("POST", "/api/rename", rename(KEEP, "sub/../../2024.01.01.Out.jpg"), [FORBIDDEN], []),
    ("POST", "/api/rename", rename(KEEP, "../../family/bob/2024.01.01.Out.jpg"), [FORBIDDEN], []),
    ("POST", "/api/rename", rename(KEEP, "../alice2/2024.01.01.Out.jpg"), [FORBIDDEN], []),
    ("POST", "/api/rename", rename("../../family/bob/bob.txt", "2024.01.01.Stolen.txt"), [FORBIDDEN], []),
    ("POST", "/api/rename", rename(KEEP, "%2e%2e/2024.01.01.Enc.jpg"), [OK], [exists("%2e%2e", "2024.01.01.Enc.jpg")]),
    ("POST", "/api/rename", rename("%2e%2e%2f%2e%2e%2ffamily%2fbob%2fbob.txt", "2024.01.01.Enc.txt"),
     [err("rename {root}/%2e%2e%2f%2e%2e%2ffamily%2fbob%2fbob.txt {root}/2024.01.01.Enc.txt: "
          "no such file or directory")], []),
    ("POST", "/api/rename", rename(KEEP, "..\\..\\2024.01.01.Back.jpg"), [BAD_NAME], []),
    ("POST", "/api/rename", rename(KEEP, "deep\\er/2024.01.01.Bs.jpg"), [OK], [exists("deep\\er", "2024.01.01.Bs.jpg")]),
    ("POST", "/api/rename", rename(KEEP, "sub//nested///"), [OK], [exists("sub", "nested")]),
    ("POST", "/api/rename", rename("sub///", "moved"), [OK], [exists("moved", "2024.01.02.Inner.jpg")]),
    ("POST", "/api/rename", rename(KEEP, "/etc/2024.01.01.Abs.jpg"), [OK], [exists("etc", "2024.01.01.Abs.jpg")]),
    ("POST", "/api/rename", rename(KEEP, "sub/../../alice/2024.01.01.Det.jpg"), [OK], [exists("2024.01.01.Det.jpg")]),
    ("POST", "/api/rename", rename(KEEP, LONG), [TOO_LONG], [exists(KEEP)]),
    ("POST", "/api/rename", rename(KEEP, LONG + "/2024.01.01.Long.jpg"), [TOO_LONG], [exists(KEEP)]),
    ("POST", "/api/rename", b'{"from": "' + KEEP.encode() + b'", "to": "\xff\xfe"}', [OK, (400, b"bad json\n")], []),
    ("POST", "/api/rename", rename(KEEP, "\udcff"), [OK, (400, b"bad json\n")], []),
    # A NUL must not cut a name short: "x\0" is not "x", and "Keep.jpg\0x" is not "Keep.jpg".
    ("POST", "/api/rename", rename(KEEP, "x\0"), [err(f"rename {{root}}/{KEEP} {{root}}/x\0: invalid argument")],
     [missing("x"), exists(KEEP)]),
    ("POST", "/api/rename", rename(KEEP, "x\0/2024.01.01.Nul.jpg"),
     [err(f"rename {{root}}/{KEEP} {{root}}/x\0/2024.01.01.Nul.jpg: invalid argument")], [missing("x"), exists(KEEP)]),
    ("POST", "/api/rename", rename(KEEP + "\0x", "2024.01.01.New.jpg"),
     [err(f"rename {{root}}/{KEEP}\0x {{root}}/2024.01.01.New.jpg: invalid argument")],
     [exists(KEEP), missing("2024.01.01.New.jpg")]),
    ("POST", "/api/rename", rename(KEEP, "2024.01.01.Ne\0w.jpg"), [BAD_NAME], [exists(KEEP)]),
    # Lexical cleaning drops the element that holds the NUL, so nothing holding it reaches the disk.
    ("POST", "/api/rename", rename(KEEP, "x\0../../etc"),
     [OK, err(f"rename {{root}}/{KEEP} {{root}}/x\0../../etc: invalid argument")], [missing("x")]),
    ("POST", "/api/rename", rename(KEEP, "x\0/../../etc"), [FORBIDDEN], [missing("x"), exists(KEEP)]),
    # delete
    ("DELETE", "/api/file?path=..", None, [FORBIDDEN], []),
    ("DELETE", "/api/file?path=..&recursive=true", None, [FORBIDDEN], []),
    ("DELETE", "/api/file?path=%2e%2e&recursive=true", None, [FORBIDDEN], []),
    ("DELETE", "/api/file?path=..%2Falice2&recursive=true", None, [FORBIDDEN], []),
    ("DELETE", "/api/file?path=sub%2F..%2F..%2Fother&recursive=true", None, [FORBIDDEN], []),
    ("DELETE", "/api/file?path=%2F..%2F..%2Ffamily%2Fbob%2Fbob.txt", None, [FORBIDDEN], []),
    ("DELETE", "/api/file?path=%252e%252e", None, [err("remove {root}/%2e%2e: no such file or directory")], []),
    ("DELETE", "/api/file?path=%252e%252e&recursive=true", None, [OK], []),
    ("DELETE", "/api/file?path=sub%2F%2F", None, [err("remove {root}/sub: directory not empty")], [exists("sub")]),
    ("DELETE", "/api/file?path=..%5C..%5C", None, [err("remove {root}/..\\..\\: no such file or directory")], []),
    ("DELETE", f"/api/file?path={LONG}", None, [TOO_LONG], []),
    ("DELETE", "/api/file?path=%FF", None, [err("remove {root}/\udcff: no such file or directory")], []),
    ("DELETE", f"/api/file?path={KEEP}%00", None, [err(f"remove {{root}}/{KEEP}\0: invalid argument")],
     [exists(KEEP)]),
    ("DELETE", f"/api/file?path={KEEP}%00x&recursive=true", None,
     [err(f"unlinkat {{root}}/{KEEP}\0x: invalid argument")], [exists(KEEP)]),
    ("DELETE", "/api/file?path=sub%00&recursive=true", None, [err("unlinkat {root}/sub\0: invalid argument")],
     [exists("sub", "2024.01.02.Inner.jpg")]),
    ("DELETE", "/api/file?path=sub%00%2F..&recursive=true", None,
     [(400, b"the whole folder cannot be deleted\n")], [exists(KEEP)]),
    # upload IDs
    ("GET", "/tus/%2e%2e", None, [(404, b"upload not found\n")], []),
    ("DELETE", "/tus/..%2F..%2Fuser-map.yaml", None, [(404, b"upload not found\n")], []),
    ("DELETE", "/tus/%2e%2e%2F", None, [(404, b"upload not found\n")], []),
    ("GET", "/tus/%00", None, [err("open {tus}/\0.info: invalid argument")], []),
    ("DELETE", "/tus/abc%00", None, [err("open {tus}/abc\0.info: invalid argument")], []),
    ("GET", f"/tus/{LONG}", None, [err(f"open {{tus}}/{LONG}.info: file name too long")], []),
]

KEPT = "kept"
# (metadata, where the upload lands beneath the user root, or KEPT and the log line that says why: a
# failed move is named by its source and ends in the system's reason)
UPLOAD_CASES = [
    ({"subdir": ".."}, KEPT, "tus: path escape prevented: path escapes root"),
    ({"subdir": "../../family/bob"}, KEPT, "tus: path escape prevented: path escapes root"),
    ({"subdir": "../alice2"}, KEPT, "tus: path escape prevented: path escapes root"),
    ({"subdir": "sub/../x/../../.."}, KEPT, "tus: path escape prevented: path escapes root"),
    ({"subdir": " /../ "}, KEPT, "tus: path escape prevented: path escapes root"),
    ({"subdir": "%2e%2e"}, "%2e%2e/{name}.jpg", None),
    ({"subdir": "a//b///"}, "a/b/{name}.jpg", None),
    ({"subdir": "///"}, "{name}.jpg", None),
    ({"subdir": "a\\..\\..\\b"}, "a\\..\\..\\b/{name}.jpg", None),
    ({"subdir": "/etc"}, "etc/{name}.jpg", None),
    ({"subdir": LONG}, KEPT, "tus: bad target name: file name too long"),
    ({"subdir": "n\0b"}, KEPT, "invalid argument"),
    ({"subdir": "n\0/../../.."}, KEPT, "tus: path escape prevented: path escapes root"),
    ({"filename": "../../../x.jpg"}, "{name}.jpg", None),
    ({"filename": ".."}, "{name}.bin", None),
    ({"filename": "a/../../b"}, "{name}.bin", None),
    ({"filename": LONG + ".jpg"}, "{name}.jpg", None),
    ({"filename": "..\\..\\x.JPG"}, "{name}.jpg", None),
    ({"filename": "a\0.jpg"}, "{name}.jpg", None),
    ({"filename": "a.jp\0g"}, KEPT, "tus: bad target name: invalid final name"),
]


def creation_refusal(line):
    """The answer to creating an upload that the processor would refuse with line, or None when the
    refusal can only come at filing time."""
    if not line or not line.startswith("tus: "):
        return None
    return line.removeprefix("tus: ").removeprefix("bad target name: ").encode() + b"\n"


def assert_logged(test, server, src, reason):
    """A move of src failed for reason, or the line reason (a refusal, which names no upload) was logged."""
    log = server.stderr()
    if not reason.startswith("tus: "):
        lines = [l for l in log.splitlines() if "move failed: " in l and src in l]
        test.assertTrue(lines and lines[0].endswith(": " + reason), f"no failed move of {src}: {lines}")
    else:
        test.assertIn(reason, log)


class ConfinedTest(unittest.TestCase):
    """Alice's user root with a few files, and files all around it that must stay as they are."""

    @classmethod
    def setUpClass(cls):
        cls.standin = Standin()
        cls.server = Server(jellyfin_url=cls.standin.url, env={"VANDREL_DEBUG": "1"})
        cls.root = os.path.join(cls.server.media, "photos", "alice")
        for rel in OUTSIDE:
            path = os.path.join(cls.server.tmp.name, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(rel)
        os.makedirs(cls.root)
        cls.cookie = cls.server.login()
        cls.tus = TusClient(cls.server, cls.cookie)
        s = cls.server
        cls.skip = [cls.root, s.tus, s.stdout_path, s.stderr_path]
        cls.outside = tree_snapshot(s.tmp.name, cls.skip)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.standin.stop()

    def reset_root(self):
        os.makedirs(self.root, exist_ok=True)  # in case an earlier case took the root itself
        for name in os.listdir(self.root):
            path = os.path.join(self.root, name)
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
        for rel, data in FIXTURE.items():
            os.makedirs(os.path.dirname(os.path.join(self.root, rel)), exist_ok=True)
            with open(os.path.join(self.root, rel), "wb") as f:
                f.write(data)

    def assert_outside_untouched(self):
        now = tree_snapshot(self.server.tmp.name, self.skip)
        self.assertEqual(sorted(set(now) ^ set(self.outside)), [], "entries made or removed outside the user root")
        self.assertEqual(now, self.outside, "entries changed outside the user root")

    def expand(self, data):
        return data.replace(b"{root}/", b"").replace(b"{tus}/", b"") if data is not None else None


class LibraryPaths(ConfinedTest):
    def test_hostile_paths_in_list_rename_delete_and_upload_ids(self):
        for method, target, body, answers, checks in LIBRARY_CASES:
            with self.subTest(method=method, target=target[:80], body=(body or b"")[:120]):
                self.reset_root()
                status, _, data = self.server.request(method, target, body=body, cookie=self.cookie)
                expected = [(s, self.expand(t)) for s, t in answers]
                self.assertTrue(any(status == s and (t is None or data == t) for s, t in expected),
                                f"answered {status} {data[:400]!r}, expected one of {expected}")
                for check in checks:
                    self.assertTrue(check(self), f"{check} after {method} {target[:80]}: {os.listdir(self.root)}")
                self.assert_outside_untouched()
        self.assertIsNone(self.server.proc.poll())
        print(f"\n{len(LIBRARY_CASES)} hostile library paths and upload IDs tried", flush=True)


class UploadMetadata(ConfinedTest):
    def test_hostile_subdir_and_filename(self):
        self.reset_root()
        uploads = []
        for i, (meta, where, line) in enumerate(UPLOAD_CASES):
            name = f"2024.06.01.Case{i}"
            data = os.urandom(64)
            status, h, body = self.tus.create(len(data), metadata(desc=f"Case{i}", date="2024-06-01",
                                                                  **{"filename": "f.jpg", **meta}))
            if creation_refusal(line):
                # What the processor would refuse is refused before a byte is sent.
                self.assertEqual((status, body), (400, creation_refusal(line)), meta)
                continue
            self.assertEqual(status, 201, body)
            uid = h["Location"].rsplit("/", 1)[1]
            self.assertEqual(self.tus.patch(uid, 0, data)[0], 204)
            uploads.append((uid, name, data, meta, where, line))
        # Events are taken in turn: once the last one is taken, every earlier one has been handled.
        last = self.tus.new(1, desc="Last", filename="l.txt")
        self.assertEqual(self.tus.patch(last, 0, b"l")[0], 204)

        for uid, name, data, meta, where, line in uploads:
            with self.subTest(meta=meta):
                src = os.path.join(self.server.tus, uid)
                if where == KEPT:
                    self.assertTrue(os.path.exists(src), f"{meta} left the store")
                    assert_logged(self, self.server, src, line)
                else:
                    target = os.path.join(self.root, where.replace("{name}", name))
                    self.assertFalse(os.path.exists(src), f"{meta} is still in the store")
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), data)
        self.assertFalse(os.path.lexists(os.path.join(self.root, "n")), "a NUL cut a sub-directory short")
        self.assert_outside_untouched()
        print(f"\n{len(UPLOAD_CASES)} hostile upload metadata values tried", flush=True)


# A user map of hostile values: (user, value, the user root it gives beneath the media root or None when
# it is refused, the answer to listing it, the reason a filing fails or None when it is filed)
MAP_CASES = [
    ("u_dotdot", "..", None, FORBIDDEN, "tus: path escape prevented: path escapes root"),
    ("u_climb", "photos/../../out", None, FORBIDDEN, "tus: path escape prevented: path escapes root"),
    ("u_cousin", "../media2", None, FORBIDDEN, "tus: path escape prevented: path escapes root"),
    ("u_enc", "%2e%2e", "%2e%2e", NO_FOLDER, None),
    ("u_slashes", "//photos///u//", "photos/u", NO_FOLDER, None),
    ("u_back", "..\\..\\etc", "..\\..\\etc", NO_FOLDER, None),
    ("u_detour", "../media/photos/d", "photos/d", NO_FOLDER, None),
    ("u_abs", "/etc", "etc", NO_FOLDER, None),
    # The user's folder itself is named ".", never by its place on the server.
    ("u_long", LONG, LONG, err("open .: file name too long"), "file name too long"),
    ("u_nul", "photos/a\0b", "photos/a\0b", err("open .: invalid argument"), "invalid argument"),
    ("u_nul_dots", "photos/a\0/../../..", None, FORBIDDEN, "tus: path escape prevented: path escapes root"),
]


class UserMapValues(unittest.TestCase):
    def test_hostile_user_directories(self):
        users = ",".join(f"{u}:pw" for u, *_ in MAP_CASES)
        standin = Standin(users=users)
        self.addCleanup(standin.stop)
        user_map = "map:\n" + "".join(f"  {u}: {json.dumps(v)}\n" for u, v, *_ in MAP_CASES)
        s = Server(user_map=user_map, jellyfin_url=standin.url, env={"VANDREL_DEBUG": "1"})
        self.addCleanup(s.stop)
        os.makedirs(os.path.join(s.tmp.name, "media2"))
        skip = [s.tus, s.stdout_path, s.stderr_path]
        before = tree_snapshot(s.tmp.name, skip)

        for user, value, root, listing, failure in MAP_CASES:
            with self.subTest(user=user, value=value):
                cookie = s.login(user, "pw")
                status, _, data = s.request("GET", "/api/list", cookie=cookie)
                self.assertEqual((status, data), listing)
                status, _, data = s.request("DELETE", "/api/file?path=x", cookie=cookie)
                self.assertEqual(status, 403 if root is None else 500, data)
                tus = TusClient(s, cookie)
                if root is None:
                    # A user without a usable folder can keep nothing in the store.
                    status, _, data = tus.create(3, metadata(desc="Mapped", date="2024-07-01", filename="m.txt"))
                    self.assertEqual((status, data), (403, b"no mapping\n"))
                    s.wait_for_log(failure)
                    continue
                uid = tus.new(3, desc="Mapped", date="2024-07-01", filename="m.txt")
                self.assertEqual(tus.patch(uid, 0, b"map")[0], 204)
                last = tus.new(1, desc="Last", filename="l.txt")  # handed over once the first is done
                self.assertEqual(tus.patch(last, 0, b"l")[0], 204)
                src = os.path.join(s.tus, uid)
                self.assertEqual(not os.path.exists(src), failure is None, s.stderr()[-2000:])
                if failure is not None:
                    assert_logged(self, s, src, failure)
                else:
                    with open(os.path.join(s.media, root, "2024.07.01.Mapped.txt"), "rb") as f:
                        self.assertEqual(f.read(), b"map")

        # Whatever appeared lies beneath the user root of a user whose directory is usable.
        roots = [os.path.join(s.media, r) for _, _, r, _, failure in MAP_CASES if r and failure is None]
        after = tree_snapshot(s.tmp.name, skip)
        self.assertEqual([p for p in before if p not in after], [])
        for rel in after:
            path = os.path.join(s.tmp.name, rel)
            if rel in before or any(r == path or r.startswith(path + "/") for r in roots):
                continue
            self.assertTrue(any(path.startswith(r + "/") for r in roots), f"{path} made outside every user root")
        self.assertFalse(os.path.lexists(os.path.join(s.media, "photos", "a")), "a NUL cut a user directory short")

    def test_invalid_utf8_in_the_user_map(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        s = Server(jellyfin_url=standin.url)
        self.addCleanup(s.stop)
        s.kill()
        with open(s.user_map, "wb") as f:
            f.write(b"map:\n  alice: photos/\xff\xfe\n")
        s.start(wait=False)
        if not wait_for_port(s.port, s.proc, 5):
            # Refused at start-up, with the reason.
            self.assertEqual(s.wait_exit(5), 1)
            self.assertIn("load user map: ", s.stderr())
            return
        before = tree_snapshot(s.tmp.name, [s.tus, s.stdout_path, s.stderr_path])
        status, _, data = s.request("GET", "/api/list", cookie=s.login())
        self.assertEqual(status, 500, data)
        self.assertEqual(tree_snapshot(s.tmp.name, [s.tus, s.stdout_path, s.stderr_path]), before)


# --- header and log injection

DATE = rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"
CONTROL = re.compile(rb"[\x00-\x08\x0a-\x1f\x7f]")
FORGED = (b"FORGED", b"X-Injected", b"2024/01/01 00:00:00 ")
PROCESS_LINE = re.compile(DATE + rb" ")
EVENT_LINE = re.compile(rb"\S+ " + DATE + rb"\.\d{6} event=\"[A-Za-z]+\" ")


def header_lines(answer):
    head = answer.split(b"\r\n\r\n", 1)[0]
    return head.split(b"\r\n")


class Injection(unittest.TestCase):
    """CR, LF and other control characters sent by a client show up escaped wherever they are echoed."""

    EVIL_USER = "evil\r\nFORGED user"
    GHOST_USER = "ghost\nFORGED unmapped"

    @classmethod
    def setUpClass(cls):
        cls.standin = Standin(users=f"alice:secret,{cls.EVIL_USER}:pw,{cls.GHOST_USER}:pw")
        user_map = f"map:\n  alice: photos/alice\n  {json.dumps(cls.EVIL_USER)}: photos/evil\n"
        env = {"VANDREL_DEBUG": "1"}
        cls.server = Server(user_map=user_map, jellyfin_url=cls.standin.url, env=env)
        cls.dry = Server(user_map=user_map, jellyfin_url=cls.standin.url, env={**env, "VANDREL_DRY_RUN": "1"})
        cls.cookie = cls.server.login()
        cls.tus = TusClient(cls.server, cls.cookie)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.dry.stop()
        cls.standin.stop()

    def assert_clean_headers(self, answer):
        lines = header_lines(answer)
        self.assertRegex(lines[0], rb"^HTTP/1\.1 \d{3} ")
        for line in lines[1:]:
            self.assertRegex(line, rb"^[A-Za-z0-9-]+: ", f"not a header line: {line!r}")
            self.assertIsNone(CONTROL.search(line), f"control character in {line!r}")
            self.assertFalse(line.lower().startswith(b"x-injected"), f"injected header: {line!r}")

    def setUp(self):
        # Each test looks only at the lines written while it ran.
        self.log_start = {p: os.path.getsize(p) for s in (self.server, self.dry)
                          for p in (s.stdout_path, s.stderr_path)}

    def assert_clean_logs(self, server):
        """Every line has the shape of its log, holds no control character, and no line or part of one
        begins with text a client sent to look like a line of its own."""
        bad = []
        for name, path, shape in (("stderr", server.stderr_path, PROCESS_LINE),
                                  ("stdout", server.stdout_path, EVENT_LINE)):
            with open(path, "rb") as f:
                f.seek(self.log_start[path])
                for line in f.read().split(b"\n")[:-1]:
                    parts = re.split(rb"[\r\x00-\x1f]", line)
                    if not shape.match(line) or CONTROL.search(line) or any(p.startswith(FORGED) for p in parts):
                        bad.append(f"{name}: {line[:300]!r}")
        if bad:
            self.fail(f"text a client sent reached {len(bad)} log line(s) unescaped (control characters or a forged "
                      "line of its own):\n" + "\n".join(bad[:20]))

    def test_file_name_in_download_headers(self):
        cases = [  # (file name, its Content-Disposition)
            (b"evil\r\nX-Injected: yes\r\n.jpg", b'attachment;filename="evil\\r\\nX-Injected: yes\\r\\n.jpg"'),
            (b"bell\x07esc\x1b[2Jdel\x7f.png", b'attachment;filename="bell\\aesc\\x1b[2Jdel\\x7f.png"'),
            (b"bad\xff\xfe.jpg", None),
        ]
        for name, disposition in cases:
            with self.subTest(name=name):
                status, h, _ = self.tus.create(4, metadata(desc="Named", filename=name,
                                                           filetype="text/plain\r\nX-Injected: yes"))
                uid = h["Location"].rsplit("/", 1)[1]
                self.tus.patch(uid, 0, b"da")
                for method in ("GET", "HEAD"):
                    answer = raw_exchange(self.server.port, (f"{method} /tus/{uid} HTTP/1.1\r\nHost: x\r\n"
                                                             f"Cookie: {self.cookie}\r\nConnection: close\r\n\r\n"
                                                             ).encode())
                    self.assert_clean_headers(answer)
                lines = header_lines(answer if method == "GET" else raw_exchange(self.server.port, (
                    f"GET /tus/{uid} HTTP/1.1\r\nHost: x\r\nCookie: {self.cookie}\r\nConnection: close\r\n\r\n"
                ).encode()))
                self.assertIn(b"Content-Type: application/octet-stream", lines)
                got = [l for l in lines if l.startswith(b"Content-Disposition: ")]
                self.assertEqual(len(got), 1, lines)
                if disposition is not None:
                    self.assertEqual(got[0], b"Content-Disposition: " + disposition)
        self.assert_clean_logs(self.server)

    def test_request_targets_in_answers_and_log_lines(self):
        targets = ["/tus/abc%0D%0AX-Injected:%20yes", "/tus/%0AFORGED%20tus", "/tus/%00%0D%0AFORGED%20nul",
                   "/api/list%0D%0AFORGED%20trace", "/nowhere%0AFORGED%20asset%1B[2J",
                   "/api/list?path=%0D%0AFORGED%20query"]
        for target in targets:
            with self.subTest(target=target):
                answer = raw_exchange(self.server.port, (f"GET {target} HTTP/1.1\r\nHost: x\r\nCookie: "
                                                         f"{self.cookie}\r\nX-Request-ID: id%0AFORGED\r\n"
                                                         "Connection: close\r\n\r\n").encode())
                self.assert_clean_headers(answer)
        answer = raw_exchange(self.server.port, (f"GET /tus/abc HTTP/1.1\r\nHost: x\r\nCookie: {self.cookie}\r\n"
                                                 "X-Request-ID: a\x1b[2Jb\x7f\r\nConnection: close\r\n\r\n").encode())
        self.assert_clean_headers(answer)
        self.assert_clean_logs(self.server)

    def test_upload_paths_in_log_lines(self):
        cases = [{"subdir": "a\r\nFORGED subdir"}, {"subdir": "b\n2024/01/01 00:00:00 uploaded: /etc/passwd"},
                 {"subdir": "c" * 200 + "\nFORGED move failed"}, {"filename": "x\r\nFORGED.jpg"},
                 {"desc": "Line\nFORGED desc"}, {"date": "2024-01-01\nFORGED date"}]
        for i, meta in enumerate(cases):
            meta = {"desc": f"Inject{i}", **meta}
            if "date" in meta:
                # A date that is no date is refused at once, and its line says so without it.
                self.assertEqual(self.tus.create(1, metadata(**meta))[::2], (400, b"bad date\n"))
                continue
            uid = self.tus.new(1, **meta)
            self.assertEqual(self.tus.patch(uid, 0, b"i")[0], 204)
        last = self.tus.new(1, desc="Last", filename="l.txt")
        self.assertEqual(self.tus.patch(last, 0, b"l")[0], 204)
        self.assert_clean_logs(self.server)

    def test_user_names_in_answers_and_log_lines(self):
        # A media server that names its user with control characters gets no session for it:
        # such a name could forge log lines and header lines wherever it went.
        for user in (self.EVIL_USER, self.GHOST_USER):
            with self.subTest(user=user):
                body = json.dumps({"username": user, "password": "pw"})
                answer = raw_exchange(self.server.port, (f"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                                         f"{len(body)}\r\nConnection: close\r\n\r\n{body}").encode())
                self.assert_clean_headers(answer)
                # Such an answer cannot be a login: the media server is at fault, not the password.
                self.assertTrue(answer.startswith(b"HTTP/1.1 502 "), answer[:40])
                self.assertFalse([l for l in header_lines(answer) if l.startswith(b"Set-Cookie: ")])
        self.tus.patch(self.tus.new(1, desc="Last", filename="l.txt"), 0, b"l")
        self.assertFalse(os.path.exists(os.path.join(self.server.media, "photos", "evil")))
        self.assert_clean_logs(self.server)

    def test_dry_run_move_lines(self):
        cookie = self.dry.login()
        os.makedirs(os.path.join(self.dry.media, "photos", "alice"), exist_ok=True)
        with open(os.path.join(self.dry.media, "photos", "alice", KEEP), "wb") as f:
            f.write(b"k")
        status, _, _ = self.dry.request("POST", "/api/rename", rename(KEEP, "a\nFORGED dry/2024.01.01.Dry.jpg"),
                                        cookie=cookie)
        self.assertEqual(status, 200)
        tus = TusClient(self.dry, cookie)
        self.assertEqual(tus.patch(tus.new(1, desc="Dry", subdir="b\r\nFORGED dry"), 0, b"d")[0], 204)
        self.assertEqual(tus.patch(tus.new(1, desc="Last"), 0, b"l")[0], 204)
        self.assert_clean_logs(self.dry)



if __name__ == "__main__":
    unittest.main()
