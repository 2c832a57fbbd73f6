"""The service against a media server with the real Jellyfin's rules (the stand-in's modes): an
answer for each refusal, guesses slowed per name with a browser's own allowance, the client's
address passed on for the remote-access rule, one device per browser, a wrong JELLYFIN_URL
named, and rescans only inside a library and never of ignored names."""

import http.client
import json
import os
import re
import unittest

from harness import Server, ServerTest, Standin, TusClient, dead_port, wait_until

WRONG = (401, b"Wrong user name or password\n")
REFUSED = (403, b"Jellyfin refused this account: it is disabled, locked after failed logins, or not allowed at "
                b"this time. Ask the server's administrator.\n")
SLOWED = b"too many failed logins for this user name: wait, then try again\n"
DEVICE_ID = re.compile(r'DeviceId="(vandrel-[0-9a-f]{32})"')


def login_body(user="alice", password="secret"):
    return json.dumps({"username": user, "password": password})


class Browser:
    """A client that keeps the cookies the service sets and sends them back, as a browser does."""

    def __init__(self, server, address="127.0.0.1", forwarded_for=None):
        self.server, self.address, self.forwarded_for = server, address, forwarded_for
        self.cookies = {}

    def send(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30, source_address=(self.address, 0))
        headers = {}
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        if self.forwarded_for:
            headers["X-Forwarded-For"] = self.forwarded_for
        try:
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            data = r.read()
        finally:
            c.close()
        for line in r.headers.get_all("Set-Cookie") or []:
            name, value = line.split(";", 1)[0].split("=", 1)
            if "Expires=Thu, 01 Jan 1970" in line:
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = value
        return r.status, r.headers, data

    def login(self, user="alice", password="secret"):
        return self.send("POST", "/api/login", login_body(user, password))


def logins(standin):
    return [r for r in standin.requests() if r["path"].endswith("/Users/AuthenticateByName")]


def header(request, name):
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


def users(standin):
    c = http.client.HTTPConnection("127.0.0.1", standin.port, timeout=10)
    c.request("GET", "/_standin/users")
    data = json.loads(c.getresponse().read())
    c.close()
    return data


class SharedServer(ServerTest):
    """One stand-in (made with standin_args) and one server for the class, the stand-in reset
    before each test."""

    with_standin = True
    reset_standin = True


class Refusals(SharedServer):
    """Each refusal Jellyfin makes has its own answer; only a wrong password is a wrong password."""

    standin_args = {"users": "alice:secret:admin,Bob:pw", "extra": ("--known-proxies", "127.0.0.1")}

    def test_each_policy_has_its_answer(self):
        cases = [("wrong password", {}, "nope", None, WRONG),
                 ("disabled", {"disabled": True}, "pw", None, REFUSED),
                 ("disabled, whatever the password", {"disabled": True}, "nope", None, REFUSED),
                 ("outside the access schedule", {"onSchedule": False}, "pw", None, REFUSED),
                 ("no device allowed", {"devices": []}, "pw", None, REFUSED),
                 ("at the session limit", {"maxSessions": 1}, "pw", None, REFUSED),
                 ("no remote access, from outside", {"remote": False}, "pw", "203.0.113.5", REFUSED),
                 ("no remote access, from the LAN", {"remote": False}, "pw", "192.168.7.7", (200, b'{"ok":true}\n')),
                 ("allowed", {}, "pw", None, (200, b'{"ok":true}\n'))]
        for i, (why, policy, password, client, want) in enumerate(cases):
            with self.subTest(why):
                self.standin.reset()
                # A session of Bob's elsewhere, for the session limit.
                self.assertEqual(Browser(self.server, f"127.0.9.{i + 1}").login("Bob", "pw")[0], 200)
                self.standin.configure(users={"bob": policy})
                # Each case from an address (and browser) of its own, so that the limits stay out of it.
                status, headers, body = Browser(self.server, f"127.0.8.{i + 1}", client).login("Bob", password)
                self.assertEqual((status, body), want)
                self.assertEqual(bool(headers.get_all("Set-Cookie")), status == 200)
                self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")

    def test_locked_after_jellyfins_limit_the_right_password_is_refused(self):
        # Jellyfin locks Bob at his third failed login, wherever the failures came from.
        self.standin.configure(users={"bob": {"failures": 2}})
        self.assertEqual(Browser(self.server, "127.0.7.1").login("Bob", "nope")[:3:2], WRONG)
        self.assertTrue(users(self.standin)["bob"]["disabled"])
        self.assertEqual(Browser(self.server, "127.0.7.2").login("Bob", "pw")[:3:2], REFUSED)
        calls = self.server.request("GET", "/metrics")[2].decode()
        self.assertRegex(calls, r'vandrel_media_server_calls_total\{call="authenticate",result="account_refused"\} [1-9]')


class Guessing(unittest.TestCase):
    """Guesses at one name are slowed after two failures, without asking Jellyfin; a browser that
    logged in as the name before has an allowance of its own."""

    def setUp(self):
        # Jellyfin's lock-out is off, so that what reaches it is what is counted here.
        self.standin = Standin(users="alice:secret:admin,Bob:pw", extra=("--lockout", "0"))
        self.addCleanup(self.standin.stop)
        self.server = Server(jellyfin_url=self.standin.url)
        self.addCleanup(self.server.stop)

    def assert_slowed(self, answer):
        status, headers, body = answer
        self.assertEqual((status, body), (429, SLOWED))
        self.assertEqual(headers["Retry-After"], "5")
        self.assertIsNone(headers.get("Set-Cookie"))

    def test_a_strangers_guesses_do_not_shut_the_user_out(self):
        user = Browser(self.server, "127.0.5.1")
        self.assertEqual(user.login("Bob", "pw")[0], 200)
        self.assertIn("vandrel_device", user.cookies)
        stranger = Browser(self.server, "127.0.5.2")
        for _ in range(2):
            self.assertEqual(stranger.login("Bob", "guess")[:3:2], WRONG)
        asked = len(logins(self.standin))
        # The stranger, another stranger, and the right password from a browser that never logged in
        # as Bob all wait, and Jellyfin hears nothing of them.
        self.assert_slowed(stranger.login("Bob", "guess"))
        self.assert_slowed(Browser(self.server, "127.0.5.3").login("bob", "guess"))
        self.assert_slowed(Browser(self.server, "127.0.5.4").login("Bob", "pw"))
        self.assertEqual(len(logins(self.standin)), asked)
        # The browser that logged in as Bob before is not held up.
        self.assertEqual(user.login("Bob", "pw")[0], 200)
        # Its own allowance is two failures as well; a success in between starts them again.
        self.assertEqual(user.login("Bob", "typo")[:3:2], WRONG)
        self.assertEqual(user.login("Bob", "pw")[0], 200)
        for _ in range(2):
            self.assertEqual(user.login("Bob", "typo")[:3:2], WRONG)
        self.assert_slowed(user.login("Bob", "pw"))
        # Its allowance is for Bob only.
        for _ in range(2):
            self.assertEqual(user.login("alice", "guess")[:3:2], WRONG)
        self.assert_slowed(user.login("alice", "guess"))

    def test_a_forged_device_cookie_has_no_allowance(self):
        user = Browser(self.server, "127.0.6.1")
        self.assertEqual(user.login("Bob", "pw")[0], 200)
        value = user.cookies["vandrel_device"]
        payload, signature = value.split(".")
        for _ in range(2):
            self.assertEqual(Browser(self.server, "127.0.6.2").login("Bob", "guess")[:3:2], WRONG)
        for forged in (payload + "." + signature[::-1], payload, "x." + signature):
            with self.subTest(forged=forged[:12]):
                other = Browser(self.server, "127.0.6.3")
                other.cookies["vandrel_device"] = forged
                self.assert_slowed(other.login("Bob", "pw"))


class ClientAddress(unittest.TestCase):
    """Jellyfin judges its remote-access rule by the address the service passes on, and believes it
    only when the service is one of its known proxies."""

    def start(self, extra):
        standin = Standin(users="alice:secret:admin,far:pw:noremote", extra=extra)
        self.addCleanup(standin.stop)
        server = Server(jellyfin_url=standin.url)
        self.addCleanup(server.stop)
        return standin, server

    def test_the_client_address_decides_remote_access(self):
        ok = (200, b'{"ok":true}\n')
        unavailable = (502, b"media server unavailable\n")
        # For each way the media server is set up: who logs in from where (the connection's
        # source, the X-Forwarded-For it brings), the X-Forwarded-For passed on, the client
        # Jellyfin takes it to be, and the answer.
        setups = [
            (("--known-proxies", "127.0.0.1"), [
                ("from the internet, behind a proxy on the host", "far", "127.0.0.1", "198.51.100.1, 203.0.113.5",
                 "203.0.113.5", "203.0.113.5", REFUSED),
                ("from the LAN, behind a proxy on the host", "far", "127.0.0.1", "192.168.1.20", "192.168.1.20",
                 "192.168.1.20", ok),
                ("on the host itself", "far", "127.0.0.2", None, "127.0.0.2", "127.0.0.2", ok),
                ("a forwarded value that is no address", "far", "127.0.0.1", "203.0.113.5:443", "127.0.0.1",
                 "127.0.0.1", ok)]),
            # Without the service among its known proxies, every client looks local to Jellyfin.
            ((), [
                ("not a known proxy, from the internet", "far", "127.0.0.1", "203.0.113.5", "203.0.113.5",
                 "127.0.0.1", ok)]),
            # With remote access off for the whole server, Jellyfin answers 503 to every call from outside the LAN.
            (("--known-proxies", "127.0.0.1", "--no-remote-access"), [
                ("remote access off, from the internet", "alice", "127.0.0.1", "203.0.113.5", "203.0.113.5",
                 "203.0.113.5", unavailable),
                ("remote access off, from the LAN", "alice", "127.0.0.1", "10.1.2.3", "10.1.2.3", "10.1.2.3", ok)]),
        ]
        passwords = {"far": "pw", "alice": "secret"}
        for extra, cases in setups:
            standin, server = self.start(extra)
            for why, user, source, forwarded, passed_on, client, want in cases:
                with self.subTest(why):
                    standin.reset()
                    status, _, body = Browser(server, source, forwarded).login(user, passwords[user])
                    self.assertEqual((status, body), want)
                    [sent] = logins(standin)
                    self.assertEqual(header(sent, "X-Forwarded-For"), [passed_on])
                    self.assertEqual(sent["client"], client)

    def test_logout_names_the_client_too(self):
        standin, server = self.start(("--known-proxies", "127.0.0.1"))
        browser = Browser(server, "127.0.0.1", "192.168.3.3")
        self.assertEqual(browser.login()[0], 200)
        self.assertEqual(browser.send("POST", "/api/logout")[0], 200)
        def ended():
            return [r for r in standin.requests() if r["path"] == "/Sessions/Logout" and "status" in r]
        self.assertTrue(wait_until(ended))
        [logout] = ended()
        self.assertEqual(header(logout, "X-Forwarded-For"), ["192.168.3.3"])
        self.assertEqual(logout["status"], 204)


class Devices(SharedServer):
    """One browser is one device: its second login replaces its own session, never another's."""

    def device_ids(self):
        return [DEVICE_ID.search(header(r, "Authorization")[0]).group(1) for r in logins(self.standin)]

    def tokens(self, user="alice"):
        return users(self.standin)[user]["tokens"]

    def test_a_browser_keeps_its_device_across_logins_and_logout(self):
        laptop, phone = Browser(self.server, "127.0.4.1"), Browser(self.server, "127.0.4.2")
        before = self.tokens()
        self.assertEqual(laptop.login()[0], 200)
        self.assertEqual(phone.login()[0], 200)
        self.assertEqual(self.tokens(), before + 2)
        # The laptop again: Jellyfin replaces the laptop's own session, the phone's stays.
        self.assertEqual(laptop.login()[0], 200)
        self.assertEqual(self.tokens(), before + 2)
        ids = self.device_ids()
        self.assertEqual(ids[0], ids[2])
        self.assertNotEqual(ids[0], ids[1])
        # Logout ends the laptop's token; its device stays for the next login.
        self.assertEqual(laptop.send("POST", "/api/logout")[0], 200)
        wait_until(lambda: self.tokens() == before + 1)
        self.assertEqual(self.tokens(), before + 1)
        self.assertIn("vandrel_device", laptop.cookies)
        self.assertNotIn("vandrel_session", laptop.cookies)
        self.assertEqual(laptop.login()[0], 200)
        self.assertEqual(self.device_ids()[-1], ids[0])

    def test_a_device_cookie_that_does_not_verify_gets_a_new_device(self):
        laptop = Browser(self.server, "127.0.4.3")
        self.assertEqual(laptop.login()[0], 200)
        payload, signature = laptop.cookies["vandrel_device"].split(".")
        laptop.cookies["vandrel_device"] = payload + "." + signature[:-2]
        self.assertEqual(laptop.login()[0], 200)
        first, second = self.device_ids()
        self.assertNotEqual(first, second)


class WrongURL(unittest.TestCase):
    """A JELLYFIN_URL that does not lead to Jellyfin's API is named to the operator, at start-up and
    at each login, and no redirect is followed."""

    def test_each_wrong_url_is_named(self):
        based = Standin(extra=("--base-url", "/jellyfin"))
        self.addCleanup(based.stop)
        plain = Standin()
        self.addCleanup(plain.stop)
        page = Standin(extra=("--mode", "html"))
        self.addCleanup(page.stop)
        fix = ": set it to the URL Jellyfin is served at"
        # What each call hears; Jellyfin's redirect is relative to the path asked for.
        cases = [("without Jellyfin's base URL", based, based.url,
                  f'with a redirect to "../../jellyfin/web/"{fix}', f'with a redirect to "../jellyfin/web/"{fix}'),
                 ("a path Jellyfin does not serve", plain, plain.url + "/emby", f"with 404 Not Found{fix}",
                  f"with 404 Not Found{fix}"),
                 ("a web page", page, page.url, f"with a web page (200 OK){fix}", f"with a web page (200 OK){fix}")]
        for why, standin, url, probed, said in cases:
            with self.subTest(why):
                s = Server(jellyfin_url=url)
                self.addCleanup(s.stop)
                s.wait_for_log(f"JELLYFIN_URL answers GET /System/Info/Public {probed}")
                standin.reset()
                status, headers, body = s.request("POST", "/api/login", login_body())
                self.assertEqual((status, body), (502, b"media server unavailable\n"))
                s.wait_for_log(f"JELLYFIN_URL answers the login call {said}")
                # The redirect was not followed: the login is all that reached the media server.
                self.assertEqual([(r["method"], r["path"]) for r in standin.all_requests()
                                  if not r["path"].startswith("/_standin")],
                                 [("POST", url[len(standin.url):] + "/Users/AuthenticateByName")])
                # A wrong URL is no failed login: the name is not slowed.
                for _ in range(3):
                    self.assertEqual(s.request("POST", "/api/login", login_body())[0], 502)

    def test_the_right_url_is_told_at_start_up_and_works(self):
        based = Standin(extra=("--base-url", "/jellyfin"))
        self.addCleanup(based.stop)
        s = Server(jellyfin_url=based.url + "/jellyfin")
        self.addCleanup(s.stop)
        s.wait_for_log(f'media server at "{based.url}/jellyfin": "Jellyfin Server" "10.11.0" ("standin")')
        self.assertEqual(s.request("POST", "/api/login", login_body())[0], 200)

    def test_a_media_server_that_is_down_does_not_stop_the_start(self):
        for url, said in ((f"http://127.0.0.1:{dead_port(self)}", "does not answer now"),):
            with self.subTest(url=url):
                s = Server(jellyfin_url=url)
                self.addCleanup(s.stop)
                s.wait_for_log(said)
                self.assertIsNone(s.proc.poll())
                self.assertEqual(s.request("GET", "/metrics")[0], 200)


class Rescans(unittest.TestCase):
    """A refresh is only a request: Jellyfin rescans after its delay, inside a library only, and
    never a name its ignore patterns match."""

    def test_what_jellyfin_rescans(self):
        # The library is the photos folder of this server's media root, known once the server is made.
        s = Server(jellyfin_url=f"http://127.0.0.1:{dead_port(self)}")
        self.addCleanup(s.stop)
        photos = os.path.join(s.media, "photos")
        standin = Standin(extra=("--rescan-delay", "0.2", "--library", photos))
        self.addCleanup(standin.stop)
        s.env["JELLYFIN_URL"] = standin.url
        s.restart()

        def upload(user, password, desc, filename):
            tus = TusClient(s, s.login(user, password))
            data = os.urandom(100)
            uid = tus.new(len(data), desc=desc, date="2024-05-17", filename=filename)
            self.assertEqual(tus.patch(uid, 0, data)[0], 204)

        upload("alice", "secret", "sample", "clip.mkv")   # ignored by name: **/*.sample.???
        upload("Bob", "pw", "Outside", "a.jpg")           # Bob's folder is outside the library
        upload("alice", "secret", "Beach", "a.jpg")
        beach = os.path.join(photos, "alice", "2024.05.17.Beach.jpg")
        paths = {os.path.join(photos, "alice", "2024.05.17.sample.mkv"),
                 os.path.join(s.media, "family", "bob", "2024.05.17.Outside.jpg"), beach}

        def updates():
            return [r for r in standin.requests() if r["path"] == "/Library/Media/Updated" and "status" in r]

        def reported():
            return {u["Path"] for r in updates() for u in json.loads(r["body"])["Updates"]}

        def rescans():
            c = http.client.HTTPConnection("127.0.0.1", standin.port, timeout=10)
            c.request("GET", "/_standin/rescans")
            data = json.loads(c.getresponse().read())
            c.close()
            return data

        # Every path was reported and taken; of them, only the one in the library and not ignored
        # is rescanned, once its delay is over.
        self.assertTrue(wait_until(lambda: paths <= reported()), reported())
        self.assertTrue(all(r["status"] == 204 for r in updates()))
        self.assertTrue(wait_until(lambda: beach in rescans()), rescans())
        self.assertEqual(rescans(), [beach])
        # The service counts each call as a rescan requested, which is all Jellyfin's 204 says.
        want = f'vandrel_media_server_calls_total{{call="refresh",result="requested"}} {len(updates())}\n'
        self.assertTrue(wait_until(lambda: want in s.request("GET", "/metrics")[2].decode()))


if __name__ == "__main__":
    unittest.main()
