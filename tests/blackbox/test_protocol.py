"""tus 1.0.0 to the letter, over real sockets: the version headers, discovery on OPTIONS,
X-HTTP-Method-Override, and the expiration extension (Upload-Expires) against the sweep."""

import email.utils
import os
import re
import time
import unittest

from harness import DEFAULT_META, Server, Standin, TusClient

EXTENSIONS = ["creation", "creation-with-upload", "creation-defer-length", "termination", "concatenation"]
OCTET = {"Content-Type": "application/offset+octet-stream"}
IMF_FIXDATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         r"\d{4} \d\d:\d\d:\d\d GMT$")


def uid_of(headers):
    return headers["Location"].rsplit("/", 1)[1]


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class ProtocolTest(unittest.TestCase):
    """One server per class (with server_env), alice and Bob logged in."""

    server_env = {}

    @classmethod
    def setUpClass(cls):
        cls.standin = Standin()
        cls.server = Server(jellyfin_url=cls.standin.url, env=cls.server_env)
        cls.cookie = cls.server.login()
        cls.bob = cls.server.login("Bob", "pw")
        cls.tus = TusClient(cls.server, cls.cookie)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.standin.stop()

    def request(self, method, path, headers=None, body=None, cookie=None):
        return self.server.request(method, path, body=body, headers=headers, cookie=cookie or self.cookie)

    def offset(self, uid):
        return self.tus.head(uid)[1]["Upload-Offset"]


class Version(ProtocolTest):
    def test_every_answer_under_tus_but_options_says_the_version(self):
        fresh = self.tus.new(3)
        done = self.tus.new(1)
        self.tus.patch(done, 0, b"x")
        cases = [
            # method, path, headers, body, cookie (None: alice's, "": none), status
            ("POST", "/tus/", {"Upload-Length": "1", "Upload-Metadata": DEFAULT_META}, None, None, 201),
            ("POST", "/tus/", {}, None, None, 400),
            ("POST", "/tus", {"Upload-Length": "1"}, None, "", 401),
            ("HEAD", f"/tus/{fresh}", {}, None, None, 200),
            ("HEAD", f"/tus/{'0' * 32}", {}, None, None, 404),
            ("PATCH", f"/tus/{fresh}", {"Upload-Offset": "1", **OCTET}, b"x", None, 409),
            ("PATCH", f"/tus/{done}", {"Upload-Offset": "1", **OCTET}, b"", None, 204),
            ("GET", f"/tus/{fresh}", {}, None, None, 204),
            ("DELETE", f"/tus/{'0' * 32}", {}, None, None, 404),
            ("PUT", f"/tus/{fresh}", {}, b"", None, 405),
            ("FOO", f"/tus/{fresh}", {}, b"", None, 405),
            ("POST", "/tus/", {"Tus-Resumable": "0.2.2"}, None, "", 412),
        ]
        for method, path, headers, body, cookie, status in cases:
            with self.subTest(method=method, path=path, status=status):
                c = self.server.conn()
                c.putrequest(method, path)
                for k, v in {**headers, **({"Cookie": cookie if cookie is not None else self.cookie}
                                           if cookie != "" else {})}.items():
                    c.putheader(k, v)
                if body is not None:
                    c.putheader("Content-Length", str(len(body)))
                c.endheaders(body)
                r = c.getresponse()
                r.read()
                c.close()
                self.assertEqual(r.status, status)
                self.assertEqual(r.headers.get_all("Tus-Resumable"), ["1.0.0"])
        for path in ("/tus", "/tus/", f"/tus/{fresh}"):
            with self.subTest(method="OPTIONS", path=path):
                status, h, _ = self.request("OPTIONS", path)
                self.assertEqual(status, 204)
                self.assertIsNone(h.get("Tus-Resumable"))
        # Not the tus mount: no tus headers.
        for method, path in (("GET", "/api/whoami"), ("GET", "/metrics"), ("GET", "/tusx"), ("OPTIONS", "/tusx"),
                             ("GET", "/tus%2Fabc"), ("OPTIONS", "/api/list")):
            with self.subTest(method=method, path=path):
                _, h, _ = self.request(method, path)
                self.assertIsNone(h.get("Tus-Resumable"))
                self.assertIsNone(h.get("Tus-Version"))

    def test_another_version_gets_412_and_nothing_is_done(self):
        fresh = self.tus.new(3)
        theirs = TusClient(self.server, self.bob).new(3)
        cases = [
            ("POST", "/tus/", {"Upload-Length": "1", "Upload-Metadata": DEFAULT_META}, None, None),
            ("POST", "/tus/", {"Upload-Length": "1", **OCTET}, b"x", None),
            ("PATCH", f"/tus/{fresh}", {"Upload-Offset": "0", **OCTET}, b"abc", None),
            ("POST", f"/tus/{fresh}", {"X-HTTP-Method-Override": "PATCH", "Upload-Offset": "0", **OCTET}, b"abc", None),
            ("DELETE", f"/tus/{fresh}", {}, None, None),
            ("HEAD", f"/tus/{fresh}", {}, None, None),
            ("GET", f"/tus/{fresh}", {}, None, None),
            # The version is looked at first: before the session, the owner, the method.
            ("POST", "/tus/", {"Upload-Length": "1"}, None, ""),
            ("DELETE", f"/tus/{theirs}", {}, None, None),
            ("PUT", f"/tus/{fresh}", {}, b"", None),
        ]
        for version in ("0.9.9", "foo", "1.0", "1.0.0.0", ""):
            for method, path, headers, body, cookie in cases:
                with self.subTest(version=version, method=method, path=path):
                    before = sorted(os.listdir(self.server.tus))
                    h = {"Tus-Resumable": version, **headers}
                    if cookie is None:
                        h["Cookie"] = self.cookie
                    got, rh, data = self.server.request(method, path, body=body, headers=h)
                    self.assertEqual(got, 412, data)
                    self.assertEqual(rh["Tus-Version"], "1.0.0")
                    self.assertEqual(rh["Tus-Resumable"], "1.0.0")
                    self.assertEqual(data, b"" if method == "HEAD" else b"unsupported version\n")
                    self.assertEqual(sorted(os.listdir(self.server.tus)), before)
        self.assertEqual(self.offset(fresh), "0")

    def test_without_the_header_or_with_1_0_0_a_request_is_served(self):
        for version in (None, "1.0.0"):
            with self.subTest(version=version):
                h = {"Upload-Length": "3", "Upload-Metadata": DEFAULT_META}
                if version:
                    h["Tus-Resumable"] = version
                status, rh, data = self.request("POST", "/tus/", headers=h)
                self.assertEqual(status, 201, data)
                uid = uid_of(rh)
                h = {"Upload-Offset": "0", **OCTET}
                if version:
                    h["Tus-Resumable"] = version
                status, rh, _ = self.request("PATCH", f"/tus/{uid}", headers=h, body=b"abc")
                self.assertEqual(status, 204)
                self.assertEqual(rh["Upload-Offset"], "3")
                self.assertEqual(rh["Tus-Resumable"], "1.0.0")


class Discovery(ProtocolTest):
    server_env = {"VANDREL_CORS_ORIGINS": "https://app.example", "VANDREL_STORE_RESERVE": "0"}

    def test_options_names_version_and_exactly_the_extensions(self):
        for path in ("/tus", "/tus/", "/tus/abc", f"/tus/{'0' * 32}"):
            for headers in ({}, {"Origin": "https://app.example", "Access-Control-Request-Method": "PATCH"},
                            {"Origin": "https://evil.example"}):
                with self.subTest(path=path, headers=headers):
                    status, h, body = self.server.request("OPTIONS", path, headers=headers)
                    self.assertEqual(status, 204)
                    self.assertEqual(body, b"")
                    self.assertEqual(h["Tus-Version"], "1.0.0")
                    self.assertEqual(h["Tus-Extension"].split(","), EXTENSIONS)
                    self.assertRegex(h["Tus-Max-Size"], r"^\d+$")
                    self.assertIsNone(h.get("Tus-Resumable"))
                    # The CORS answer beside them is the one it was: for the listed origin only.
                    allowed = headers.get("Origin") == "https://app.example"
                    self.assertEqual(h.get("Access-Control-Allow-Origin"), "https://app.example" if allowed else None)
                    self.assertEqual(h.get("Access-Control-Allow-Credentials"), "true" if allowed else None)
                    self.assertEqual(h.get("Access-Control-Allow-Methods") is not None, allowed)

    def test_a_listed_origin_may_send_the_override(self):
        preflight = {"Origin": "https://app.example", "Access-Control-Request-Method": "POST",
                     "Access-Control-Request-Headers": "tus-resumable, upload-offset, x-http-method-override"}
        _, h, _ = self.server.request("OPTIONS", "/tus/abc", headers=preflight)
        allowed = {x.strip().lower() for x in h["Access-Control-Allow-Headers"].split(",")}
        self.assertLessEqual({"tus-resumable", "upload-offset", "x-http-method-override"}, allowed)
        exposed = {x.strip().lower() for x in h["Access-Control-Expose-Headers"].split(",")}
        self.assertLessEqual({"upload-expires", "tus-version"}, exposed)

    def test_max_size_is_the_free_space_less_the_reserve(self):
        # Without a reserve: the store's free space, as the creation check reads it. Other
        # tests write on the same disk meanwhile, hence the margin.
        before = free_bytes(self.server.tus)
        _, h, _ = self.server.request("OPTIONS", "/tus/")
        after = free_bytes(self.server.tus)
        told = int(h["Tus-Max-Size"])
        margin = 512 << 20
        self.assertGreaterEqual(told, min(before, after) - margin)
        self.assertLessEqual(told, max(before, after) + margin)
        # One past what is told is refused at creation, with a margin for others' writes.
        status, _, _ = self.tus.create(told + 2 * margin)
        self.assertEqual(status, 413)

    def test_a_reserve_beyond_the_free_space_tells_zero_and_refuses_every_byte(self):
        server = Server(jellyfin_url=self.standin.url, env={"VANDREL_STORE_RESERVE": str(1 << 60)})
        self.addCleanup(server.stop)
        _, h, _ = server.request("OPTIONS", "/tus/")
        self.assertEqual(h["Tus-Max-Size"], "0")
        status, _, body = TusClient(server, server.login()).create(1)
        self.assertEqual(status, 413)
        self.assertEqual(body, b"not enough free space in the upload store for an upload of this size\n")


class MethodOverride(ProtocolTest):
    """A POST naming PATCH, DELETE or HEAD is served as that method: same checks, same answers."""

    def run_cases(self, override):
        """The same requests on uploads made alike, sent as themselves or as POSTs naming them."""
        part = {"Upload-Concat": "partial"}  # a part keeps its bytes in the store once complete
        fresh = uid_of(self.tus.create(5, headers=part)[1])
        done = self.tus.new(1)
        self.tus.patch(done, 0, b"x")
        deferred = uid_of(self.tus.create(headers={"Upload-Defer-Length": "1", **part})[1])
        doomed = self.tus.new(3)
        theirs = TusClient(self.server, self.bob).new(3)
        final = uid_of(self.tus.create(headers={"Upload-Concat": "final;" + uid_of(self.tus.create(
            1, headers=part, body=b"p")[1])})[1])
        cases = [
            # method, path, headers, body, status, body wanted (None: as it comes)
            ("PATCH", f"/tus/{fresh}", {"Upload-Offset": "0", **OCTET}, b"ab", 204, b""),
            ("PATCH", f"/tus/{fresh}", {"Upload-Offset": "2", **OCTET}, b"cd", 204, b""),
            ("PATCH", f"/tus/{fresh}", {"Upload-Offset": "0", **OCTET}, b"x", 409, b"mismatched offset\n"),
            ("PATCH", f"/tus/{fresh}", {"Upload-Offset": "4"}, b"x", 400, b"missing or invalid Content-Type header\n"),
            ("PATCH", f"/tus/{fresh}", {"Upload-Offset": "4", **OCTET}, b"xyz", 413, b"resource's size exceeded\n"),
            ("PATCH", f"/tus/{theirs}", {"Upload-Offset": "0", **OCTET}, b"x", 404, b"upload not found\n"),
            ("PATCH", f"/tus/{final}", {"Upload-Offset": "1", **OCTET}, b"x", 403,
             b"modifying a final upload is not allowed\n"),
            ("PATCH", f"/tus/{deferred}", {"Upload-Offset": "0", "Upload-Length": "2", **OCTET}, b"ab", 204, b""),
            ("PATCH", f"/tus/{done}", {"Upload-Offset": "1", **OCTET}, b"", 204, b""),
            ("PATCH", f"/tus/{fresh}", {"Upload-Offset": "4", **OCTET}, b"e", 204, b""),
            ("HEAD", f"/tus/{fresh}", {}, None, 200, b""),
            ("HEAD", f"/tus/{deferred}", {}, None, 200, b""),
            ("HEAD", f"/tus/{final}", {}, None, 200, b""),
            ("HEAD", f"/tus/{theirs}", {}, None, 404, None),
            ("HEAD", f"/tus/{'0' * 32}", {}, None, 404, None),
            ("DELETE", f"/tus/{theirs}", {}, None, 404, b"upload not found\n"),
            ("DELETE", f"/tus/{doomed}", {}, None, 204, b""),
            ("DELETE", f"/tus/{doomed}", {}, None, 404, b"upload not found\n"),
            ("PATCH", f"/tus/{fresh}", {"Upload-Offset": "0", **OCTET}, b"x", 401, b"unauthorized\n"),
        ]
        answers = []
        for method, path, headers, body, status, wanted in cases:
            with self.subTest(override=override, method=method, path=path, status=status):
                h = dict(headers)
                sent = method
                if override:
                    h["X-HTTP-Method-Override"] = method
                    sent = "POST"
                got, rh, data = self.request(sent, path, headers=h, body=body,
                                             cookie="vandrel_session=none" if status == 401 else None)
                self.assertEqual(got, status, data)
                if wanted is not None:
                    self.assertEqual(data, wanted)
                self.assertEqual(rh["Tus-Resumable"], "1.0.0")
                kept = {k: rh.get(k) for k in ("Upload-Offset", "Upload-Length", "Upload-Metadata",
                                               "Upload-Defer-Length", "Content-Type", "Cache-Control")}
                # A final's parts are named by URL, and the parts differ from run to run.
                kept["Upload-Concat"] = (rh.get("Upload-Concat") or "").split(";")[0]
                answers.append((method, status, kept))
        self.assertEqual(self.offset(fresh), "5")
        self.assertEqual(TusClient(self.server, self.bob).head(theirs)[1]["Upload-Offset"], "0")
        self.assertFalse(os.path.exists(os.path.join(self.server.tus, doomed + ".info")))
        with open(os.path.join(self.server.tus, fresh), "rb") as f:
            self.assertEqual(f.read(), b"abcde")
        return answers

    def test_each_method_and_its_refusals_answer_alike_overridden(self):
        self.assertEqual(self.run_cases(override=True), self.run_cases(override=False))

    def test_an_overridden_head_is_framed_as_the_post_it_is(self):
        uid = self.tus.new(1000)
        c = self.server.conn()
        for _ in range(2):  # the connection stays in step: no body was promised that never came
            c.request("POST", f"/tus/{uid}", headers={"X-HTTP-Method-Override": "HEAD", "Cookie": self.cookie})
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            self.assertEqual(r.headers["Upload-Length"], "1000")
            self.assertEqual(r.headers["Content-Length"], "0")
            self.assertEqual(r.read(), b"")
        c.close()
        # A real HEAD still says the upload's length.
        _, h, _ = self.tus.head(uid)
        self.assertEqual(h["Content-Length"], "1000")

    def test_values_a_post_may_not_stand_for_are_refused(self):
        uid = self.tus.new(3)
        for value in ("GET", "POST", "PUT", "OPTIONS", "patch", "PATCH, DELETE", "", "FOO"):
            with self.subTest(value=value):
                before = sorted(os.listdir(self.server.tus))
                for path, headers in (("/tus/", {"Upload-Length": "1", "Upload-Metadata": DEFAULT_META}),
                                      (f"/tus/{uid}", {"Upload-Offset": "0", **OCTET})):
                    c = self.server.conn()
                    c.putrequest("POST", path)
                    for k, v in {**headers, "Cookie": self.cookie, "X-HTTP-Method-Override": value}.items():
                        c.putheader(k, v)
                    c.putheader("Content-Length", "1")
                    c.endheaders(b"x")
                    r = c.getresponse()
                    data = r.read()
                    c.close()
                    self.assertEqual((r.status, data), (400, b"invalid X-HTTP-Method-Override header\n"))
                    self.assertEqual(r.headers["Tus-Resumable"], "1.0.0")
                self.assertEqual(sorted(os.listdir(self.server.tus)), before)
        self.assertEqual(self.offset(uid), "0")

    def test_only_a_post_stands_for_another_method(self):
        uid = self.tus.new(3)
        # A PATCH naming DELETE stays a PATCH; a GET naming DELETE stays a GET.
        status, h, _ = self.request("PATCH", f"/tus/{uid}", body=b"ab",
                                    headers={"X-HTTP-Method-Override": "DELETE", "Upload-Offset": "0", **OCTET})
        self.assertEqual((status, h["Upload-Offset"]), (204, "2"))
        status, _, data = self.request("GET", f"/tus/{uid}", headers={"X-HTTP-Method-Override": "DELETE"})
        self.assertEqual((status, data), (200, b"ab"))
        self.assertTrue(os.path.exists(os.path.join(self.server.tus, uid)))
        # The version is still checked first, and a session still needed.
        status, _, _ = self.request("POST", f"/tus/{uid}", headers={"X-HTTP-Method-Override": "DELETE",
                                                                   "Tus-Resumable": "2.0.0"})
        self.assertEqual(status, 412)
        status, _, _ = self.server.request("POST", f"/tus/{uid}", headers={"X-HTTP-Method-Override": "DELETE"})
        self.assertEqual(status, 401)
        self.assertTrue(os.path.exists(os.path.join(self.server.tus, uid)))

    def test_the_api_routes_do_not_know_the_header(self):
        root = os.path.join(self.server.media, "photos", "alice")
        os.makedirs(root, exist_ok=True)
        with open(os.path.join(root, "keep.txt"), "w") as f:
            f.write("k")
        cases = [
            ({}, None),  # POST /api/file is no route of the API
            ({"Sec-Fetch-Site": "cross-site", "Origin": "https://evil.example"}, 403),  # foreign: refused as before
            ({"Sec-Fetch-Site": "same-origin"}, None),
        ]
        for extra, status in cases:
            with self.subTest(extra=extra):
                got, _, _ = self.request("POST", "/api/file?path=keep.txt",
                                         headers={"X-HTTP-Method-Override": "DELETE", **extra})
                if status is not None:
                    self.assertEqual(got, status)
                self.assertNotEqual(got, 200)
                self.assertTrue(os.path.exists(os.path.join(root, "keep.txt")))
        status, _, _ = self.request("GET", "/api/list", headers={"X-HTTP-Method-Override": "DELETE"})
        self.assertEqual(status, 200)


class Expiration(ProtocolTest):
    server_env = {"VANDREL_UPLOAD_EXPIRY": "1h"}
    HOUR = 3600

    def touched(self, uid):
        times = [os.stat(os.path.join(self.server.tus, n)).st_mtime
                 for n in (uid, uid + ".info", uid + ".outcome") if os.path.exists(os.path.join(self.server.tus, n))]
        return int(max(times))

    def expires(self, headers):
        value = headers.get("Upload-Expires")
        if value is None:
            return None
        self.assertRegex(value, IMF_FIXDATE)
        return int(email.utils.parsedate_to_datetime(value).timestamp())

    def age(self, uid, seconds):
        for n in (uid, uid + ".info"):
            path = os.path.join(self.server.tus, n)
            t = os.stat(path).st_mtime - seconds
            os.utime(path, (t, t))

    def test_discovery_names_expiration(self):
        _, h, _ = self.server.request("OPTIONS", "/tus/")
        self.assertEqual(h["Tus-Extension"].split(","), EXTENSIONS + ["expiration"])

    def test_answers_that_leave_an_upload_waiting_say_when_the_sweep_may_take_it(self):
        part = {"Upload-Concat": "partial"}
        cases = [
            # name, creation (length, headers, body), then PATCHes (offset, body), whether the last answer expires
            ("unfinished", (5, {}, None), [], True),
            ("created with a first chunk", (5, {}, b"ab"), [], True),
            ("created whole", (2, {}, b"ab"), [], False),
            ("empty", (0, {}, None), [], False),
            ("deferred", (None, {"Upload-Defer-Length": "1"}, None), [], True),
            ("a chunk", (5, {}, None), [(0, b"ab")], True),
            ("the last chunk", (5, {}, None), [(0, b"ab"), (2, b"cde")], False),
            ("a part", (3, part, None), [], True),
            ("a part's last chunk", (3, part, None), [(0, b"abc")], True),
            ("a part created whole", (3, part, b"abc"), [], True),
        ]
        for name, (length, headers, body), patches, expires in cases:
            with self.subTest(name=name):
                status, h, data = self.tus.create(length, headers=headers, body=body)
                self.assertEqual(status, 201, data)
                uid = uid_of(h)
                for offset, chunk in patches:
                    status, h, data = self.tus.patch(uid, offset, chunk)
                    self.assertEqual(status, 204, data)
                got = self.expires(h)
                if not expires:
                    self.assertIsNone(got)
                    continue
                # Exactly the sweep's rule: the second after the expiry has passed since the
                # latest change to the upload's files.
                self.assertEqual(got, self.touched(uid) + self.HOUR + 1)

    def test_a_patch_that_brings_nothing_changes_nothing(self):
        uid = self.tus.new(5)
        self.age(uid, 600)
        status, h, _ = self.tus.patch(uid, 0, b"")
        self.assertEqual(status, 204)
        self.assertEqual(self.expires(h), self.touched(uid) + self.HOUR + 1)
        self.assertLess(self.expires(h), time.time() + self.HOUR - 500)
        status, h, _ = self.tus.patch(uid, 0, b"a")
        self.assertGreater(self.expires(h), time.time() + self.HOUR - 60)

    def test_the_sweep_takes_an_upload_once_its_upload_expires_has_passed(self):
        gone = self.tus.new(5)
        kept = self.tus.new(5)
        # Aged so that one's Upload-Expires lies a moment in the past and the other's a
        # minute ahead, as the service itself reads the files.
        self.age(gone, self.HOUR + 2)
        self.age(kept, self.HOUR - 60)
        expired = self.expires(self.tus.patch(gone, 0, b"")[1])
        alive = self.expires(self.tus.patch(kept, 0, b"")[1])
        self.assertLessEqual(expired, time.time())
        self.assertGreater(alive, time.time())
        # The sweep runs at start-up: a restart sweeps at once.
        self.server.restart()
        self.server.wait_for_log(f"removed stale upload {gone}")
        self.assertFalse(os.path.exists(os.path.join(self.server.tus, gone + ".info")))
        self.assertTrue(os.path.exists(os.path.join(self.server.tus, kept + ".info")))
        # Gone is gone: 404, as for any upload the server does not know.
        self.assertEqual(self.tus.head(gone)[0], 404)
        self.assertEqual(self.tus.patch(gone, 0, b"a")[0], 404)
        self.assertEqual(self.tus.head(kept)[0], 200)


class NoExpiration(ProtocolTest):
    def test_without_an_expiry_nothing_expires_and_it_is_not_offered(self):
        _, h, _ = self.server.request("OPTIONS", "/tus/")
        self.assertEqual(h["Tus-Extension"].split(","), EXTENSIONS)
        status, h, _ = self.tus.create(5, body=b"ab")
        self.assertEqual(status, 201)
        self.assertIsNone(h.get("Upload-Expires"))
        status, h, _ = self.tus.patch(uid_of(h), 2, b"c")
        self.assertEqual(status, 204)
        self.assertIsNone(h.get("Upload-Expires"))


if __name__ == "__main__":
    unittest.main()
