"""The service and the media server: honest login errors, a device id per login, tokens ended on
a second login and on logout, the media-server call counters, and a slow media server that must
not stall file operations. Over real sockets, with the stand-in media server behind the service."""

import http.client
import json
import os
import re
import threading
import unittest

import harness
from harness import Server, ServerTest, Standin, TusClient, dead_port, wait_rescans

DEVICE_ID = re.compile(r'DeviceId="(vandrel-[0-9a-f]{32})"')
CALLS = re.compile(r'^vandrel_media_server_calls_total\{call="(\w+)",result="(\w+)"\} (\d+)$', re.M)


def login_body(user="alice", password="secret"):
    return json.dumps({"username": user, "password": password})


def calls(server):
    """The media-server call counters, as {(call, result): n}."""
    status, _, body = server.request("GET", "/metrics")
    assert status == 200, status
    return {(c, r): int(n) for c, r, n in CALLS.findall(body.decode())}


def calls_once(server, key, want):
    """The counters once key has reached want: the media server records its answer a moment
    before the service has read it and counted it."""
    return wait_until(lambda: (lambda c: c if c[key] >= want else None)(calls(server)), f"{key} to reach {want}")


def wait_until(probe, what, timeout=15):
    """What probe() gives once it is something, for at most timeout seconds."""
    v = harness.wait_for(probe, bool, timeout)
    if not v:
        raise AssertionError(f"timed out waiting for {what}")
    return v


class MediaServerTest(ServerTest):
    """One stand-in and one server for the class; each test starts from a clean record."""

    with_standin = True
    reset_standin = True

    def seen(self, path):
        return [r for r in self.standin.requests() if r["path"] == path]

    def answered(self, path, count=1):
        """The requests to path once count of them have been answered."""
        return wait_until(lambda: (lambda rs: rs if len(rs) >= count and all("status" in r for r in rs) else None)(
            self.seen(path)), f"{count} answered {path}")


class LoginErrors(unittest.TestCase):
    """502 when the media server cannot answer, 401 when it refuses; never a cookie."""

    def test_each_failure_has_its_answer(self):
        refusing = Standin()
        self.addCleanup(refusing.stop)
        slow = Standin(extra=("--delay", "12"))  # past the ten-second limit
        self.addCleanup(slow.stop)
        hanging = Standin(extra=("--mode", "hang"))
        self.addCleanup(hanging.stop)
        badjson = Standin(extra=("--mode", "badjson"))
        self.addCleanup(badjson.stop)
        failing = Standin(extra=("--mode", "status500"))
        self.addCleanup(failing.stop)
        unavailable = (502, b"media server unavailable\n")
        refused = (401, b"Wrong user name or password\n")
        # The two that answer too late are given up at the limit, once each.
        late = {"answers after the limit": slow, "never answers": hanging}
        cases = [("refused", refusing.url, "wrong", refused),
                 ("dead port", f"http://127.0.0.1:{dead_port(self)}", "secret", unavailable),
                 ("answers after the limit", slow.url, "secret", unavailable),
                 ("never answers", hanging.url, "secret", unavailable),
                 ("no base url", None, "secret", unavailable),
                 ("base url that does not parse", "http://[::1", "secret", unavailable),
                 ("answer that is not JSON", badjson.url, "secret", unavailable),
                 ("status 500", failing.url, "secret", unavailable)]
        results = {}
        servers = {}

        def attempt(why, url, password):
            s = servers[why] = Server(jellyfin_url=url)
            self.addCleanup(s.stop)
            c = s.conn(timeout=30)  # longer than the server's own limit
            try:
                c.request("POST", "/api/login", login_body(password=password))
                r = c.getresponse()
                results[why] = (r.status, r.read(), r.headers.get_all("Set-Cookie"))
            except OSError as e:
                results[why] = (e, None, None)
            finally:
                c.close()

        # The logins run side by side, so the suite pays the ten-second limit only once.
        threads = [threading.Thread(target=attempt, args=(why, url, pw)) for why, url, pw, _ in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join(40)
        for why, _, _, want in cases:
            with self.subTest(why):
                status, body, cookies = results[why]
                self.assertEqual((status, body), want)
                self.assertIsNone(cookies)
                if why in late:
                    self.assertEqual(len(late[why].requests()), 1)
                    m = re.search(r"did not answer a login: .* timed out after (\d+) milliseconds",
                                  servers[why].stderr())
                    self.assertIsNotNone(m, servers[why].stderr())
                    self.assertGreaterEqual(int(m.group(1)), 10_000)


class DeviceIds(MediaServerTest):
    def test_each_login_sends_its_own_device_id(self):
        for _ in range(3):
            self.server.login()
        ids = []
        for r in self.seen("/Users/AuthenticateByName"):
            [auth] = [v for k, v in r["headers"] if k.lower() == "authorization"]
            self.assertTrue(auth.startswith('MediaBrowser Client="Vandrel", Device="Vandrel Web", DeviceId="'), auth)
            self.assertTrue(auth.endswith('", Version="1.0.0"'), auth)
            ids.append(DEVICE_ID.search(auth).group(1))
        self.assertEqual(len(ids), 3)
        self.assertEqual(len(set(ids)), 3, ids)


class Tokens(MediaServerTest):
    def upload(self, cookie, desc):
        tus = TusClient(self.server, cookie)
        data = os.urandom(1000)
        uid = tus.new(len(data), desc=desc, date="2024-05-17", filename="a.jpg")
        self.assertEqual(tus.patch(uid, 0, data)[0], 204)
        return os.path.join(self.server.media, "photos", "alice", f"2024.05.17.{desc}.jpg")

    def test_a_second_login_leaves_the_first_sessions_token_alive(self):
        # The laptop logs in, then the phone: the laptop's uploads must still reach the media server.
        laptop = self.server.login()
        self.server.login()
        before = calls(self.server)
        target = self.upload(laptop, "Laptop")
        [refresh] = self.answered("/Library/Media/Updated")
        self.assertEqual(json.loads(refresh["body"]), {"Updates": [{"Path": target, "UpdateType": "Created"}]})
        self.assertEqual(refresh["status"], 204)
        after = calls_once(self.server, ("refresh", "requested"), before[("refresh", "requested")] + 1)
        self.assertEqual(after[("refresh", "requested")], before[("refresh", "requested")] + 1)
        self.assertEqual(after[("refresh", "refused")], before[("refresh", "refused")])

    def test_logout_ends_the_sessions_token(self):
        cookie = self.server.login()
        status, headers, body = self.server.request("POST", "/api/logout", cookie=cookie)
        self.assertEqual((status, body), (200, b'{"ok":true}\n'))
        self.assertIn("vandrel_session=;", headers["Set-Cookie"])
        [logout] = self.answered("/Sessions/Logout")
        self.assertEqual(logout["method"], "POST")
        auth = [v for k, v in logout["headers"] if k.lower() == "authorization"]
        self.assertEqual(len(auth), 1)
        self.assertRegex(auth[0], r'^MediaBrowser Token="[0-9a-f]{32}"$')
        self.assertEqual(logout["status"], 204)

        # A copy of the cookie still verifies (tokens are stateless), but the media server no
        # longer takes its token: the refresh is refused, and counted so.
        before = calls(self.server)
        self.upload(cookie, "After_logout")
        [refresh] = self.answered("/Library/Media/Updated")
        self.assertEqual(refresh["status"], 401)
        after = calls_once(self.server, ("refresh", "refused"), before[("refresh", "refused")] + 1)
        self.assertEqual(after[("refresh", "refused")], before[("refresh", "refused")] + 1)

    def test_logout_answers_even_when_the_media_server_fails(self):
        cookie = self.server.login()
        before = calls(self.server)
        self.standin.configure(mode="status500")
        status, headers, body = self.server.request("POST", "/api/logout", cookie=cookie)
        self.assertEqual((status, body), (200, b'{"ok":true}\n'))
        self.assertIn("vandrel_session=;", headers["Set-Cookie"])
        after = calls(self.server)
        self.assertEqual(after[("logout", "failed")], before[("logout", "failed")] + 1)


class Counters(MediaServerTest):
    def test_every_series_exists_from_the_start(self):
        fresh = Server(jellyfin_url=self.standin.url)
        self.addCleanup(fresh.stop)
        self.assertEqual(calls(fresh), {(c, r): 0 for c, r in [
            ("authenticate", "ok"), ("authenticate", "refused"), ("authenticate", "account_refused"),
            ("authenticate", "misconfigured"), ("authenticate", "unavailable"),
            ("refresh", "requested"), ("refresh", "refused"), ("refresh", "failed"),
            ("logout", "ok"), ("logout", "failed")]})

    def test_logins_are_counted_by_result(self):
        before = calls(self.server)
        self.server.login()
        self.assertEqual(self.server.request("POST", "/api/login", login_body(password="wrong"))[0], 401)
        self.standin.configure(mode="status500")
        self.assertEqual(self.server.request("POST", "/api/login", login_body())[0], 502)
        after = calls(self.server)
        for result in ("ok", "refused", "unavailable"):
            with self.subTest(result):
                self.assertEqual(after[("authenticate", result)], before[("authenticate", result)] + 1)


class SlowMediaServer(MediaServerTest):
    """Logins waiting on a slow media server hold none of the threads that file operations need."""

    # 200 good logins for one name from one address are all in flight at once; the login limits
    # count logins in flight (one name has two places), so they are turned off here.
    server_env = {"VANDREL_LOGIN_LIMIT": "0"}
    LOGINS = 200

    def test_a_list_is_answered_while_200_logins_wait(self):
        cookie = self.server.login()
        os.makedirs(os.path.join(self.server.media, "photos", "alice"), exist_ok=True)
        self.standin.reset()
        # Well inside the service's 10 s limit for a call, so that a login that waited for the
        # lane on a loaded machine still gets its answer.
        self.standin.configure(delay=5)
        done = []
        lock = threading.Lock()

        def login():
            c = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60)
            try:
                c.request("POST", "/api/login", login_body())
                status = c.getresponse().status
            except OSError as e:
                status = repr(e)
            finally:
                c.close()
            with lock:
                done.append(status)

        threads = [threading.Thread(target=login) for _ in range(self.LOGINS)]
        for t in threads:
            t.start()
        try:
            # The media server holds as many logins as the service sends it at once.
            wait_until(lambda: len(self.seen("/Users/AuthenticateByName")) >= 50, "logins to reach the media server")
            # A generous wait: the assertion is about the order, not the time.
            c = self.server.conn(timeout=60)
            c.request("GET", "/api/list", headers={"Cookie": cookie})
            r = c.getresponse()
            status, body = r.status, r.read()
            c.close()
            with lock:
                finished = len(done)
            self.assertEqual((status, body), (200, b"null\n"))
            # Answered while every login still waits on the media server.
            self.assertEqual(finished, 0)
        finally:
            self.standin.configure(delay=0)
            for t in threads:
                t.join(90)
        # Every login got an answer: done, or refused because the lane was full.
        self.assertEqual(len(done), self.LOGINS)
        self.assertTrue(set(done) <= {200, 503}, (set(done), self.server.stderr()[-2000:]))
        self.assertIn(200, done)


if __name__ == "__main__":
    unittest.main()


class HangingRescans(MediaServerTest):
    """Filing never waits on the media server: with every rescan call held unanswered, a batch of
    uploads is filed as it completes, HEAD never meets a lock held for it, and once the media
    server answers again every filed path reaches it, in a few calls that each carry many."""

    UPLOADS = 50

    def test_a_hanging_media_server_holds_no_upload_up(self):
        cookie = self.server.login()
        tus = TusClient(self.server, cookie)
        self.standin.reset()
        self.standin.configure(mode="hang")
        filed = []
        try:
            for i in range(self.UPLOADS):
                data = f"photo {i}".encode()
                uid = tus.new(len(data), desc=f"Hang {i}", filename="a.jpg", date="2024-05-17")
                status, _, body = tus.patch(uid, 0, data)
                self.assertEqual(status, 204, body)
                status, _, _ = tus.head(uid)
                self.assertEqual(status, 200)
                outcome = wait_until(lambda: (lambda o: o if o["state"] != "pending" else None)(
                    self.outcome(cookie, uid)), f"upload {i} to be filed")
                self.assertEqual(outcome["state"], "filed", outcome)
                filed.append(outcome["path"])
            # The first calls are still held: nothing was answered while the batch was filed.
            self.assertTrue(all("status" not in r for r in self.seen("/Library/Media/Updated")))
        finally:
            self.standin.configure(mode="normal")
        root = os.path.join(self.server.media, "photos", "alice")
        want = {os.path.join(root, p) for p in filed}

        def announced():
            got = set()
            for r in self.seen("/Library/Media/Updated"):
                got |= {u["Path"] for u in json.loads(r["body"])["Updates"]}
            return got if got >= want else None

        wait_until(announced, "every filed path to reach the media server")
        calls = self.seen("/Library/Media/Updated")
        self.assertLess(len(calls), self.UPLOADS, "paths that waited went together")

    def outcome(self, cookie, uid):
        status, _, body = self.server.request("GET", f"/api/upload?id={uid}", cookie=cookie)
        self.assertEqual(status, 200, body)
        return json.loads(body)


class RescansNameTheClient(MediaServerTest):
    """The rescan calls of a filing, a rename and a delete pass the client's address on, as the
    login does, so that Jellyfin's remote-access rule and logs see the client."""

    def test_each_rescan_call_says_whom_it_was_made_for(self):
        cookie = self.server.login()
        tus = TusClient(self.server, cookie)
        uid = tus.new(1, desc="Forwarded", filename="f.txt", date="2024-05-17")
        self.assertEqual(tus.patch(uid, 0, b"f")[0], 204)
        wait_rescans(self.server)
        status, _, _ = self.server.request("POST", "/api/rename", json.dumps(
            {"from": "2024.05.17.Forwarded.txt", "to": "2024.05.17.Renamed.txt"}), cookie=cookie)
        self.assertEqual(status, 200)
        status, _, _ = self.server.request("DELETE", "/api/file?path=2024.05.17.Renamed.txt", cookie=cookie)
        self.assertEqual(status, 200)
        wait_rescans(self.server)
        calls = self.seen("/Library/Media/Updated")
        kinds = sorted(u["UpdateType"] for c in calls for u in json.loads(c["body"])["Updates"])
        self.assertEqual(kinds, ["Created", "Created", "Deleted", "Deleted"])
        for c in calls:
            self.assertIn(["X-Forwarded-For", "127.0.0.1"], c["headers"])
