"""tus 1.0.0 to the letter, over real sockets: the version headers and discovery on OPTIONS."""

import os
import unittest

from harness import DEFAULT_META, Server, Standin, TusClient

EXTENSIONS = ["creation", "creation-with-upload", "creation-defer-length", "termination", "concatenation"]
OCTET = {"Content-Type": "application/offset+octet-stream"}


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
                    # The CORS answer beside them is the one it was.
                    allowed = "https://app.example" if headers.get("Origin") == "https://app.example" else ""
                    self.assertEqual(h["Access-Control-Allow-Origin"], allowed)
                    self.assertEqual(h["Access-Control-Allow-Credentials"], "true")
                    self.assertEqual(h.get("Access-Control-Allow-Methods") is not None, bool(allowed))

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


if __name__ == "__main__":
    unittest.main()
