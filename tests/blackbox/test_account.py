"""Login, logout and who-am-I over real sockets, with the stand-in media server behind them."""

import base64
import hashlib
import hmac
import json
import re
import time
import unittest

from harness import Server, ServerTest, Standin

KEY = b"test-session-key-for-the-black-box-tests"
# Each login has a device id of its own, so that no login ends another one's token.
AUTHORIZATION = re.compile(r'MediaBrowser Client="Vandrel", Device="Vandrel Web", DeviceId="vandrel-[0-9a-f]{32}", '
                           r'Version="1\.0\.0"')
SEGMENT = r"[A-Za-z0-9_-]+"
COOKIE = re.compile(rf"vandrel_session=({SEGMENT}\.{SEGMENT}\.{SEGMENT})(;.*)")
CLEARING = "vandrel_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Secure; SameSite=Lax"
# The test servers run with VANDREL_COOKIE_INSECURE=1: the clearing cookie matches the login cookie.
CLEARING_INSECURE = "vandrel_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax"
USER_MAP = 'map:\n  alice: photos/alice\n  Bob: /family/bob\n  carol: ../x\n  "a<&\u00e9": weird\n'
HASHES = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def sign(signing_input, alg="HS256", key=KEY):
    return b64url(hmac.new(key, signing_input.encode(), HASHES.get(alg, hashlib.sha256)).digest())


def token(payload, alg="HS256", header=None, key=KEY):
    """A token signed with an HMAC under `key`, whatever `alg` the header claims."""
    head = b64url(json.dumps(header if header is not None else {"alg": alg, "typ": "JWT"}).encode())
    body = b64url(json.dumps(payload).encode())
    return f"{head}.{body}.{sign(f'{head}.{body}', alg, key)}"


def claims(user="alice", **extra):
    now = int(time.time())
    return {"u": user, "t": "jf-token", "exp": now + 3600, "iat": now, **extra}


def set_cookies(headers):
    return headers.get_all("Set-Cookie") or []


def login_body(user, password):
    return json.dumps({"username": user, "password": password})


class AccountTest(ServerTest):
    """One server over the stand-in, with a user map that has every kind of entry."""

    @classmethod
    def setUpClass(cls):
        cls.standin = Standin()
        # These tests fail logins on purpose, more often than the login limits allow one name;
        # the limits have tests of their own.
        cls.server = Server(jellyfin_url=cls.standin.url, user_map=USER_MAP, env={"VANDREL_LOGIN_LIMIT": "0"})

    def setUp(self):
        self.standin.reset()

    def login(self, body):
        return self.server.request("POST", "/api/login", body)

    def received(self):
        return [r for r in self.standin.requests() if r["path"].endswith("/Users/AuthenticateByName")]


class Login(AccountTest):
    def test_success_sets_the_session_cookie(self):
        before = int(time.time())
        status, headers, body = self.login(login_body("alice", "secret"))
        after = int(time.time())
        self.assertEqual((status, body), (200, b'{"ok":true}\n'))
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        cookies = set_cookies(headers)
        self.assertEqual(len(cookies), 2, cookies)
        # The browser's device cookie comes second.
        self.assertRegex(cookies[1], rf"^vandrel_device={SEGMENT}\.{SEGMENT}; Path=/; Max-Age=34560000; "
                                     r"HttpOnly; SameSite=Lax$")
        m = COOKIE.fullmatch(cookies[0])
        self.assertIsNotNone(m, cookies[0])
        self.assertEqual(m.group(2), "; Path=/; HttpOnly; SameSite=Lax")
        head, payload, signature = m.group(1).split(".")
        self.assertEqual(unb64url(head), b'{"alg":"HS256","typ":"JWT"}')
        self.assertEqual(signature, sign(f"{head}.{payload}"))
        text = unb64url(payload).decode()
        self.assertNotIn(" ", text)
        decoded = json.loads(text)
        self.assertEqual(list(decoded), ["u", "t", "exp", "iat"])
        self.assertEqual(decoded["u"], "alice")
        self.assertRegex(decoded["t"], r"^[0-9a-f]{32}$")
        self.assertTrue(before <= decoded["iat"] <= after, decoded)
        self.assertEqual(decoded["exp"], decoded["iat"] + 604800)

    def test_session_carries_the_media_servers_spelling(self):
        status, headers, _ = self.login(login_body("BOB", "pw"))
        self.assertEqual(status, 200)
        cookie = set_cookies(headers)[0].split(";", 1)[0]
        self.assertEqual(json.loads(unb64url(cookie.split(".")[1]))["u"], "Bob")
        status, _, body = self.server.request("GET", "/api/whoami", cookie=cookie)
        self.assertEqual((status, body), (200, b'{"root":"/family/bob","username":"Bob"}\n'))

    def test_wrong_password(self):
        status, headers, body = self.login(login_body("alice", "wrong"))
        self.assertEqual((status, body), (401, b"Wrong user name or password\n"))
        self.assertEqual(set_cookies(headers), [])
        self.assertEqual(len(self.received()), 1)

    def test_bad_json_never_reaches_the_media_server(self):
        cases = [b"", b"not json", b'{"username":5,"password":"secret"}', b'{"username":"alice","password":true}',
                 b'["alice","secret"]', b'"alice"', b"42", b'{"username":"alice"', b'{"username":{"a":1}}',
                 # the value ends where the body must end
                 b'{"username":"alice","password":"secret"}GARBAGE',
                 b'{"username":"alice","password":"secret"} and then {not json',
                 b'{"username":"alice","password":"secret"}{}', b'{"username":"alice","password":"secret"}\n\x00']
        for body in cases:
            with self.subTest(body=body):
                status, headers, data = self.login(body)
                self.assertEqual((status, data), (400, b"bad json\n"))
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                self.assertEqual(set_cookies(headers), [])
        self.assertEqual(self.received(), [])

    def test_accepted_body_forms(self):
        cases = [
            ('{"username":"alice","password":"secret","remember":true,"extra":[1,{}]}', "extra members"),
            ('{"Username":"alice","PASSWORD":"secret"}', "capitalised names"),
            ('  \n{"password":"secret","username":"alice"}\n', "surrounding white space"),
        ]
        for body, why in cases:
            with self.subTest(why):
                self.standin.reset()
                status, headers, data = self.login(body)
                self.assertEqual((status, data), (200, b'{"ok":true}\n'))
                self.assertEqual([c.split("=", 1)[0] for c in set_cookies(headers)], ["vandrel_session", "vandrel_device"])
                self.assertEqual([r["body"] for r in self.received()], ['{"Pw":"secret","Username":"alice"}'])

    def test_exact_member_name_wins_over_case_folded_one(self):
        self.login('{"USERNAME":"nobody","username":"alice","password":"secret"}')
        self.assertEqual(self.received()[-1]["body"], '{"Pw":"secret","Username":"alice"}')

    def test_missing_or_null_members_are_sent_empty(self):
        cases = [("null", '{"Pw":"","Username":""}'), ("{}", '{"Pw":"","Username":""}'),
                 ('{"username":"alice"}', '{"Pw":"","Username":"alice"}'),
                 ('{"username":null,"password":"secret"}', '{"Pw":"secret","Username":""}')]
        for body, sent in cases:
            with self.subTest(body=body):
                self.standin.reset()
                status, headers, data = self.login(body)
                self.assertEqual((status, data), (401, b"Wrong user name or password\n"))
                self.assertEqual([r["body"] for r in self.received()], [sent])

    def test_body_over_one_mebibyte_is_refused(self):
        big = (1 << 20) + 10
        cases = [("value just over the limit", login_body("alice", "x" * big).encode()),
                 ("value of twice the limit", login_body("alice", "x" * 2 * big).encode()),
                 ("white space before the value", b" " * big + login_body("alice", "secret").encode())]
        for why, body in cases:
            with self.subTest(why):
                status, _, data = self.login(body)
                self.assertEqual((status, data), (400, b"bad json\n"))
        self.assertEqual(len(self.received()), 0, "a body over the limit reached the media server")

    def test_chunked_body_over_one_mebibyte_is_refused(self):
        def chunks():
            yield b'{"username":"alice","password":"'
            for _ in range(20):
                yield b"y" * 65536
            yield b'"}'
        c = self.server.conn()
        c.request("POST", "/api/login", body=chunks(), encode_chunked=True)
        r = c.getresponse()
        self.assertEqual((r.status, r.read()), (400, b"bad json\n"))
        c.close()

    def test_what_the_media_server_receives(self):
        self.login(login_body("a<b&c>", 'p<&>"\\\u00e9'))
        [req] = self.received()
        self.assertEqual((req["method"], req["path"]), ("POST", "/Users/AuthenticateByName"))
        headers = {}
        for k, v in req["headers"]:
            headers.setdefault(k.lower(), []).append(v)
        self.assertEqual(len(headers["authorization"]), 1)
        self.assertRegex(headers["authorization"][0], AUTHORIZATION)
        self.assertEqual(headers["content-type"], ["application/json"])
        self.assertEqual(req["body"],
                         '{"Pw":"p\\u003c\\u0026\\u003e\\"\\\\\u00e9","Username":"a\\u003cb\\u0026c\\u003e"}')


class WhoamiAndLogout(AccountTest):
    def test_whoami_root_for_each_kind_of_mapping(self):
        cases = [
            ("alice", "secret", 200, b'{"root":"photos/alice","username":"alice"}\n'),
            ("bob", "pw", 200, b'{"root":"/family/bob","username":"Bob"}\n'),
            ("carol", "cpw", 200, b'{"root":"../x","username":"carol"}\n'),
            ("dave", "dpw", 403, b"no mapping\n"),
        ]
        for user, password, status, body in cases:
            with self.subTest(user=user):
                cookie = self.server.login(user, password)
                got, headers, data = self.server.request("GET", "/api/whoami", cookie=cookie)
                self.assertEqual((got, data), (status, body))
                self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")

    def test_whoami_without_a_session(self):
        for cookie in (None, "vandrel_session=", "other=1", "vandrel_session=garbage"):
            with self.subTest(cookie=cookie):
                status, _, body = self.server.request("GET", "/api/whoami", cookie=cookie)
                self.assertEqual((status, body), (401, b"unauthorized\n"))

    def test_user_name_comes_back_exactly(self):
        cookie = "vandrel_session=" + token(claims("a<&\u00e9"))
        status, _, body = self.server.request("GET", "/api/whoami", cookie=cookie)
        self.assertEqual((status, body), (200, '{"root":"weird","username":"a\\u003c\\u0026\u00e9"}\n'.encode()))

    def test_logout_clears_with_or_without_a_cookie(self):
        for cookie in (None, self.server.login()):
            with self.subTest(cookie=cookie):
                status, headers, body = self.server.request("POST", "/api/logout", cookie=cookie)
                self.assertEqual((status, body), (200, b'{"ok":true}\n'))
                self.assertEqual(set_cookies(headers), [CLEARING_INSECURE])
        # The login, and the logout of its token; logout without a session tells the media server nothing.
        self.assertEqual([r["path"] for r in self.standin.requests()],
                         ["/Users/AuthenticateByName", "/Sessions/Logout"])


class SecureCookie(unittest.TestCase):
    def test_secure_unless_insecure_is_exactly_1(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        for value in (None, "0", "yes", "true", " 1"):
            with self.subTest(value=value):
                s = Server(env={"VANDREL_COOKIE_INSECURE": value}, jellyfin_url=standin.url)
                self.addCleanup(s.stop)
                status, headers, _ = s.request("POST", "/api/login", login_body("alice", "secret"))
                self.assertEqual(status, 200)
                m = COOKIE.fullmatch(set_cookies(headers)[0])
                self.assertEqual(m.group(2), "; Path=/; HttpOnly; Secure; SameSite=Lax")
                _, headers, _ = s.request("POST", "/api/logout")
                self.assertEqual(set_cookies(headers), [CLEARING])


class MediaServerReach(unittest.TestCase):
    def test_trailing_slash_in_the_base_url_doubles_the_slash(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        s = Server(jellyfin_url=standin.url + "/")
        self.addCleanup(s.stop)
        s.request("POST", "/api/login", login_body("alice", "secret"))
        self.assertEqual([r["path"] for r in standin.requests()], ["//Users/AuthenticateByName"])


class NoSessionKey(unittest.TestCase):
    def test_login_fails_and_no_session_is_accepted(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        for key in ("", None):
            with self.subTest(key=key):
                s = Server(env={"VANDREL_SESSION_KEY": key}, jellyfin_url=standin.url)
                self.addCleanup(s.stop)
                standin.reset()
                status, headers, body = s.request("POST", "/api/login", login_body("alice", "secret"))
                self.assertEqual((status, body), (500, b"session error\n"))
                self.assertEqual(set_cookies(headers), [])
                self.assertEqual(len(standin.requests()), 1)  # the credentials were checked first
                for t in (token(claims()), token(claims(), key=b"")):
                    status, _, body = s.request("GET", "/api/whoami", cookie="vandrel_session=" + t)
                    self.assertEqual((status, body), (401, b"unauthorized\n"))


class BadUserMap(unittest.TestCase):
    def test_start_up_stops_naming_the_line(self):
        cases = [("map:\n  alice: a\n  alice: b\n", "line 3"),
                 ("map: {alice: a, alice: b}\n", "line 1"),
                 ("other: 1\nmap:\n  alice: [a, b]\n", "line 3"),
                 ("map:\n  alice: a\nmap: {}\n", "line 3"),
                 ("map: [\n", "line ")]
        for content, line in cases:
            with self.subTest(content=content):
                s = Server(user_map=content, wait=False)
                self.addCleanup(s.stop)
                self.assertEqual(s.wait_exit(), 1)
                err = s.stderr()
                self.assertRegex(err, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d load user map: ")
                self.assertIn(line, err.split("load user map: ", 1)[1])
                self.assertNotIn("listening", err)


def padded_payload():
    """A payload whose base64url form needs padding, sent with its "=" kept."""
    for n in range(3):
        raw = json.dumps(claims(pad="x" * n)).encode()
        if len(raw) % 3:
            return base64.urlsafe_b64encode(raw).decode()


def hostile_cases():
    now = int(time.time())
    good = token(claims())
    head, payload, sig = good.split(".")
    hs256_head = b64url(b'{"alg":"HS256","typ":"JWT"}')
    none_head = b64url(b'{"alg":"none","typ":"JWT"}')
    padded = padded_payload()
    huge = b64url(json.dumps(claims(pad="x" * 6000)).encode())
    return [  # the cases that depend on the clock come first, while "now" is still now
        ("exp now+2", "vandrel_session=" + token(claims(exp=now + 2)), 200),
        ("exp now", "vandrel_session=" + token(claims(exp=now)), 401),
        ("good HS256", f"vandrel_session={good}", 200),
        ("HS384", "vandrel_session=" + token(claims(), "HS384"), 200),
        ("HS512", "vandrel_session=" + token(claims(), "HS512"), 200),
        ("quoted value", f'vandrel_session="{good}"', 200),
        ("no exp", "vandrel_session=" + token({"u": "alice", "t": "x"}), 200),
        ("extra members", "vandrel_session=" + token(claims(role="admin", aud=["x"])), 200),
        ("exp with a fraction", "vandrel_session=" + token(claims(exp=now + 100.5)), 200),
        ("nbf in the past", "vandrel_session=" + token(claims(nbf=now - 1)), 200),
        ("exp in the past", "vandrel_session=" + token(claims(exp=now - 100)), 401),
        ("nbf in the future", "vandrel_session=" + token(claims(nbf=now + 60)), 401),
        ("exp as text", "vandrel_session=" + token(claims(exp=str(now + 100))), 401),
        ("user as number", "vandrel_session=" + token(claims(u=5)), 401),
        ("alg none, empty signature", f"vandrel_session={none_head}.{payload}.", 401),
        ("alg none, HMAC signature", "vandrel_session=" + token(claims(), "none"), 401),
        ("RS256 with the HMAC key", "vandrel_session=" + token(claims(), "RS256"), 401),
        ("ES256 with the HMAC key", "vandrel_session=" + token(claims(), "ES256"), 401),
        ("alg in lower case", "vandrel_session=" + token(claims(), "hs256"), 401),
        ("alg missing", "vandrel_session=" + token(claims(), header={"typ": "JWT"}), 401),
        ("alg not a string", "vandrel_session=" + token(claims(), header={"alg": 256}), 401),
        ("other key", "vandrel_session=" + token(claims(), key=b"other-key"), 401),
        ("empty signature", f"vandrel_session={head}.{payload}.", 401),
        ("truncated signature", f"vandrel_session={head}.{payload}.{sig[:-2]}", 401),
        ("signature of another payload", f"vandrel_session={head}.{b64url(b'{}')}.{sig}", 401),
        ("four segments", f"vandrel_session={good}.{sig}", 401),
        ("two segments", f"vandrel_session={head}.{payload}", 401),
        ("padded segment", f"vandrel_session={hs256_head}.{padded}.{sign(hs256_head + '.' + padded)}", 401),
        ("huge segment", f"vandrel_session={hs256_head}.{huge}.{sign(hs256_head + '.' + huge)}", 200),
        ("huge garbage segment", f"vandrel_session={head}.{'A' * 9000}.{sig}", 401),
        ("first cookie bad, second good", f"vandrel_session=bad; vandrel_session={good}", 401),
        ("first cookie good, second bad", f"vandrel_session={good}; vandrel_session=bad", 200),
        ("invalid value skipped", f'vandrel_session=a\\b; vandrel_session={good}', 200),
        ("other cookies around", f"a=1; vandrel_session={good}; b=2", 200),
        ("name in another case", f"Vandrel_Session={good}", 401),
    ]


class HostileTokens(ServerTest):
    @classmethod
    def setUpClass(cls):
        cls.standin = None
        cls.server = Server(user_map=USER_MAP)

    def test_token_table(self):
        for why, cookie, status in hostile_cases():
            with self.subTest(why):
                got, _, body = self.server.request("GET", "/api/whoami", cookie=cookie)
                expected = b'{"root":"photos/alice","username":"alice"}\n' if status == 200 else b"unauthorized\n"
                self.assertEqual((got, body), (status, expected))

    def test_two_cookie_headers_use_the_first_one(self):
        good = token(claims())
        for first, second, status in (("bad", good, 401), (good, "bad", 200)):
            with self.subTest(first=first[:8]):
                answer = self.server.raw((f"GET /api/whoami HTTP/1.1\r\nHost: x\r\nCookie: vandrel_session={first}\r\n"
                                          f"Cookie: vandrel_session={second}\r\nConnection: close\r\n\r\n").encode())
                self.assertTrue(answer.startswith(f"HTTP/1.1 {status} ".encode()), answer)


if __name__ == "__main__":
    unittest.main()
