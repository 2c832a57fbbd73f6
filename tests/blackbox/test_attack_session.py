"""Attacks on sessions and logins, from outside, over real sockets: cross-site request forgery of
the state-changing API, login guessing, cookie flags that keep a session alive after logout, and a
media server that answers with huge or odd logins."""

import http.client
import json
import os
import re
import resource
import threading
import unittest

from harness import Server, Standin

CORS = "http://allowed.example"
LIMIT = 3


def login_body(user="alice", password="secret"):
    return json.dumps({"username": user, "password": password})


def request(server, method, path, body=None, headers=None, source="127.0.0.1"):
    """One request from a given loopback address; returns (status, headers, body)."""
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30, source_address=(source, 0))
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.headers, r.read()
    finally:
        c.close()


class ForeignPages(unittest.TestCase):
    """State-changing /api/ requests from another site's page answer 403; reads, curl and tus do not."""

    @classmethod
    def setUpClass(cls):
        cls.standin = Standin()
        cls.server = Server(env={"VANDREL_CORS_ORIGINS": CORS}, jellyfin_url=cls.standin.url)
        cls.own = f"http://127.0.0.1:{cls.server.port}"
        cls.cookie = cls.server.login()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.standin.stop()

    # (what, headers, refused)
    FROM = [
        ("curl: neither header", {}, False),
        ("same-origin", {"Sec-Fetch-Site": "same-origin", "Origin": "OWN"}, False),
        ("typed by the user", {"Sec-Fetch-Site": "none"}, False),
        ("cross-site", {"Sec-Fetch-Site": "cross-site", "Origin": "https://evil.example"}, True),
        ("cross-site without origin", {"Sec-Fetch-Site": "cross-site"}, True),
        ("same-site, not allowed", {"Sec-Fetch-Site": "same-site", "Origin": "http://sub.127.0.0.1"}, True),
        ("cross-site, allowed origin", {"Sec-Fetch-Site": "cross-site", "Origin": CORS}, False),
        ("same-site, allowed origin", {"Sec-Fetch-Site": "same-site", "Origin": CORS}, False),
        ("cross-site, null origin", {"Sec-Fetch-Site": "cross-site", "Origin": "null"}, True),
        ("odd fetch site", {"Sec-Fetch-Site": "cross-origin"}, True),
        ("old browser, own origin", {"Origin": "OWN"}, False),
        ("old browser, foreign origin", {"Origin": "https://evil.example"}, True),
        ("old browser, null origin", {"Origin": "null"}, True),
        ("old browser, allowed origin", {"Origin": CORS}, False),
    ]

    def headers(self, h):
        return {k: (self.own if v == "OWN" else v) for k, v in h.items()}

    def test_login_from_each_kind_of_page(self):
        # The attack: an auto-submitted text/plain form on another site logs the victim in.
        for what, h, refused in self.FROM:
            with self.subTest(what):
                hs = {"Content-Type": "text/plain", **self.headers(h)}
                status, headers, body = request(self.server, "POST", "/api/login", login_body(), hs)
                if refused:
                    self.assertEqual((status, body), (403, b"forbidden\n"))
                    self.assertIsNone(headers.get("Set-Cookie"))
                else:
                    self.assertEqual(status, 200, body)

    def test_other_state_changes_from_a_foreign_page(self):
        root = os.path.join(self.server.media, "photos", "alice")
        os.makedirs(root, exist_ok=True)
        for name in ("keep.txt", "2024.01.01.Keep.jpg"):
            with open(os.path.join(root, name), "w") as f:
                f.write("x")
        foreign = {"Sec-Fetch-Site": "cross-site", "Origin": "https://evil.example", "Cookie": self.cookie}
        for method, path, body in (("POST", "/api/logout", None),
                                   ("POST", "/api/rename", json.dumps({"from": "2024.01.01.Keep.jpg",
                                                                       "to": "2024.01.01.Gone.jpg"})),
                                   ("DELETE", "/api/file?path=keep.txt", None)):
            with self.subTest(path=path):
                status, headers, answer = request(self.server, method, path, body, foreign)
                self.assertEqual((status, answer), (403, b"forbidden\n"))
                self.assertIsNone(headers.get("Set-Cookie"))
        self.assertEqual(sorted(os.listdir(root)), ["2024.01.01.Keep.jpg", "keep.txt"])
        # Reads are not state changes: CORS decides who may read the answer.
        status, _, _ = request(self.server, "GET", "/api/list", headers=foreign)
        self.assertEqual(status, 200)
        # The same requests from the service's own page go through.
        own = {"Sec-Fetch-Site": "same-origin", "Origin": self.own, "Cookie": self.cookie}
        status, _, _ = request(self.server, "DELETE", "/api/file?path=keep.txt", headers=own)
        self.assertEqual(status, 200)

    def test_a_tus_client_without_either_header_keeps_working(self):
        status, _, _ = request(self.server, "POST", "/tus/", headers={
            "Tus-Resumable": "1.0.0", "Upload-Length": "1", "Cookie": self.cookie,
            "Upload-Metadata": "desc eA==,filename YS5qcGc="})
        self.assertEqual(status, 201)


class CrossOriginAnswers(unittest.TestCase):
    """Only an allowed origin is told what a cross-origin tus client needs; the origin null never."""

    def test_preflight_by_origin(self):
        s = Server(env={"VANDREL_CORS_ORIGINS": f"{CORS}, null"})
        self.addCleanup(s.stop)
        preflight = {"Access-Control-Request-Method": "PATCH",
                     "Access-Control-Request-Headers": "tus-resumable, upload-offset, upload-concat, x-request-id"}
        status, h, _ = s.request("OPTIONS", "/tus/abc", headers={"Origin": CORS, **preflight})
        self.assertEqual(status, 204)
        self.assertEqual(h["Access-Control-Allow-Origin"], CORS)
        self.assertEqual(h["Access-Control-Allow-Credentials"], "true")
        methods = {m.strip() for m in h["Access-Control-Allow-Methods"].split(",")}
        self.assertTrue({"POST", "GET", "HEAD", "PATCH", "DELETE", "OPTIONS"} <= methods, methods)
        allowed = {x.strip().lower() for x in h["Access-Control-Allow-Headers"].split(",")}
        self.assertTrue({"content-type", "tus-resumable", "upload-length", "upload-metadata", "upload-offset",
                         "x-requested-with", "upload-concat", "upload-defer-length", "x-request-id"} <= allowed)
        exposed = {x.strip().lower() for x in h["Access-Control-Expose-Headers"].split(",")}
        self.assertTrue({"location", "upload-offset", "upload-length", "tus-resumable", "upload-metadata",
                         "upload-concat", "upload-defer-length"} <= exposed)
        self.assertGreater(int(h["Access-Control-Max-Age"]), 0)
        self.assertIn("Origin", h.get_all("Vary"))
        for origin in ("null", "https://evil.example"):
            with self.subTest(origin=origin):
                status, h, _ = s.request("OPTIONS", "/tus/abc", headers={"Origin": origin, **preflight})
                self.assertEqual([k for k in h if k.lower().startswith("access-control")], [])
                self.assertIn("Origin", h.get_all("Vary"))
        # A plain answer to an allowed origin carries the same, so the client can read its headers.
        status, h, _ = s.request("GET", "/metrics", headers={"Origin": CORS})
        self.assertEqual(h["Access-Control-Allow-Origin"], CORS)
        self.assertIn("Origin", h.get_all("Vary"))


class BehindAProxy(unittest.TestCase):
    """With VANDREL_PUBLIC_URL the Origin is compared with it, whatever Host the proxy sends."""

    def test_origin_against_the_public_url(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        s = Server(env={"VANDREL_PUBLIC_URL": "https://media.example/"}, jellyfin_url=standin.url)
        self.addCleanup(s.stop)
        for origin, want in (("https://media.example", 200), ("https://MEDIA.example:443", 200),
                             (f"http://127.0.0.1:{s.port}", 403), ("http://media.example", 403)):
            with self.subTest(origin=origin):
                status, _, _ = request(s, "POST", "/api/login", login_body(), {"Origin": origin})
                self.assertEqual(status, want)


class LoginGuessing(unittest.TestCase):
    """Failed logins are limited per client address (LIMIT a minute) and slowed per user name (two
    free failures, then growing delays), before the media server is asked."""

    def setUp(self):
        # The stand-in's own lock-out would answer 403 after three failures; it is out of the way
        # here, as these tests count what reaches the media server.
        self.standin = Standin(extra=("--lockout", "0"))
        self.addCleanup(self.standin.stop)
        self.server = Server(env={"VANDREL_LOGIN_LIMIT": str(LIMIT)}, jellyfin_url=self.standin.url)
        self.addCleanup(self.server.stop)

    def asked(self):
        return len([r for r in self.standin.requests() if r["path"] == "/Users/AuthenticateByName"])

    def assert_limited(self, answer, body=b"too many failed logins\n", most=60):
        status, headers, got = answer
        self.assertEqual((status, got), (429, body))
        self.assertTrue(1 <= int(headers["Retry-After"]) <= most, headers["Retry-After"])
        self.assertIsNone(headers.get("Set-Cookie"))

    def assert_name_slowed(self, answer):
        self.assert_limited(answer, b"too many failed logins for this user name: wait, then try again\n", 5)

    def test_per_address(self):
        for i in range(LIMIT):
            self.assertEqual(request(self.server, "POST", "/api/login", login_body(f"user{i}", "x"),
                                     source="127.0.0.2")[0], 401)
        # Even the right password of another user, from that address, waits.
        self.assert_limited(request(self.server, "POST", "/api/login", login_body(), source="127.0.0.2"))
        self.assertEqual(self.asked(), LIMIT)
        # Another address is not touched.
        self.assertEqual(request(self.server, "POST", "/api/login", login_body(), source="127.0.0.3")[0], 200)

    def test_per_user_name(self):
        for i in range(2):
            self.assertEqual(request(self.server, "POST", "/api/login", login_body("Bob", "x"),
                                     source=f"127.0.1.{i + 1}")[0], 401)
        # The name in any letter case, from a fresh address, even with the right password.
        self.assert_name_slowed(request(self.server, "POST", "/api/login", login_body("BOB", "pw"),
                                        source="127.0.2.1"))
        self.assertEqual(self.asked(), 2)
        self.assertEqual(request(self.server, "POST", "/api/login", login_body(), source="127.0.2.1")[0], 200)

    def test_clients_behind_a_proxy_on_the_same_host_are_told_apart(self):
        # The proxy connects from loopback and names the client last in X-Forwarded-For.
        def attempt(client, password="x"):
            return request(self.server, "POST", "/api/login", login_body(f"name-{client}-{password}", password),
                           {"X-Forwarded-For": f"198.51.100.9, {client}"})
        for i in range(LIMIT):
            self.assertEqual(attempt("192.0.2.1", f"x{i}")[0], 401)
        self.assert_limited(attempt("192.0.2.1"))
        self.assertEqual(attempt("192.0.2.2")[0], 401)

    def test_one_ipv6_network_is_one_client(self):
        # Behind the proxy, each guess from another address of the same /64.
        def attempt(client, i):
            return request(self.server, "POST", "/api/login", login_body(f"v6-{i}", "x"),
                           {"X-Forwarded-For": client})
        for i in range(LIMIT):
            self.assertEqual(attempt(f"2001:db8:7:7:{i + 1}::1", i)[0], 401)
        self.assert_limited(attempt("2001:db8:7:7:ffff::9", 99))
        self.assertEqual(attempt("2001:db8:7:8::1", 100)[0], 401)  # the next /64 is another client

    def test_guesses_in_flight_at_once_are_limited_too(self):
        self.standin.configure(delay=1)
        answers = []

        def guess(i):
            answers.append(request(self.server, "POST", "/api/login", login_body("alice", f"guess{i}"),
                                   source="127.0.3.1")[0])

        threads = [threading.Thread(target=guess, args=(i,)) for i in range(30)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        # Two places for one name, whatever the address.
        self.assertEqual(sorted(answers), [401] * 2 + [429] * 28)
        self.assertEqual(self.asked(), 2)

    def test_media_server_trouble_is_no_failed_login(self):
        self.standin.configure(mode="status500")
        for _ in range(LIMIT + 2):
            self.assertEqual(request(self.server, "POST", "/api/login", login_body())[0], 502)
        self.standin.configure(mode="normal")
        self.assertEqual(request(self.server, "POST", "/api/login", login_body())[0], 200)

    def test_the_default_limit_is_ten(self):
        s = Server(jellyfin_url=self.standin.url)
        self.addCleanup(s.stop)
        for i in range(10):
            self.assertEqual(request(s, "POST", "/api/login", login_body(f"name{i}", "x"), source="127.0.4.1")[0],
                             401)
        self.assert_limited(request(s, "POST", "/api/login", login_body("alice", "x"), source="127.0.4.1"))


class ClearingCookie(unittest.TestCase):
    """The clearing cookie carries Secure exactly when the login cookie does; otherwise a browser on
    plain HTTP ignores it and the session survives logout."""

    def test_flags_match_the_login_cookie(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        for insecure, secure in ((None, True), ("0", True), ("1", False)):
            with self.subTest(insecure=insecure):
                s = Server(env={"VANDREL_COOKIE_INSECURE": insecure}, jellyfin_url=standin.url)
                self.addCleanup(s.stop)
                _, h, _ = s.request("POST", "/api/login", login_body())
                login_flags = h["Set-Cookie"].split(";")[1:]
                _, h, _ = s.request("POST", "/api/logout")
                clear_flags = [f for f in h["Set-Cookie"].split(";")[1:] if not f.strip().startswith("Expires=")]
                self.assertEqual(clear_flags, login_flags)
                self.assertEqual(" Secure" in login_flags, secure)


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


class HostileMediaServer(unittest.TestCase):
    """A media server that answers a good password with something that cannot be a login: 401, no
    cookie, and the service's memory untouched by the size of the answer."""

    def test_each_hostile_answer_is_refused(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        s = Server(jellyfin_url=standin.url)
        self.addCleanup(s.stop)
        self.assertEqual(s.request("POST", "/api/login", login_body())[0], 200)
        peak_before = peak_rss_kib(s.proc.pid)
        for mode in ("huge", "hugetoken", "nouser", "emptyname", "oddname", "badjson"):
            with self.subTest(mode=mode):
                standin.configure(mode=mode)
                status, headers, body = s.request("POST", "/api/login", login_body())
                self.assertEqual((status, body), (502, b"media server unavailable\n"))
                self.assertIsNone(headers.get("Set-Cookie"))
        # The 64 MiB answer was never held: the process's peak grew by far less than that.
        self.assertLess(peak_rss_kib(s.proc.pid) - peak_before, 24 * 1024)
        standin.configure(mode="normal")
        self.assertEqual(s.request("POST", "/api/login", login_body())[0], 200)


if __name__ == "__main__":
    unittest.main()
