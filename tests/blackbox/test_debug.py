"""The two debug endpoints, with debug off, on, and on with dry run."""

import json
import os
import re
import time
import unittest

from harness import Server, ServerTest

class DebugOff(ServerTest):
    with_standin = True

    def test_both_endpoints_are_disabled(self):
        cookie = self.server.login()
        for path, c in (("/debug/env", None), ("/debug/env", cookie), ("/debug/write-test", None),
                        ("/debug/write-test", "vandrel_session=forged"), ("/debug/write-test", cookie)):
            with self.subTest(path=path, cookie=c and c[:24]):
                status, headers, body = self.server.request("GET", path, cookie=c)
                self.assertEqual((status, body), (403, b"disabled\n"))
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertFalse(os.path.exists(os.path.join(self.server.media, "photos")))


class DebugOn(ServerTest):
    with_standin = True
    # A relative media root with a trailing slash: shown as configured, used against the working directory.
    server_env = {"VANDREL_DEBUG": "1", "VANDREL_MEDIA_ROOT": "media/"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cookie = cls.server.login()
        cls.root = os.path.join(os.path.realpath(cls.server.tmp.name), "media", "photos", "alice")

    def setUp(self):
        os.makedirs(self.root, exist_ok=True)
        for name in os.listdir(self.root):
            os.remove(os.path.join(self.root, name))

    def write_test(self, cookie=None):
        t0 = int(time.time())
        status, _, body = self.server.request("GET", "/debug/write-test", cookie=cookie or self.cookie)
        return status, body, t0, int(time.time())

    def assertWrote(self, body, root, t0, t1):
        m = re.fullmatch(rb'\{"wrote":"(.*)/TEST\.(\d+)\.txt"\}\n', body)
        self.assertIsNotNone(m, body)
        self.assertEqual(m.group(1).decode(), root)
        # The server's time(2) reads the coarse clock, which may still show the second
        # before the one this test read a few milliseconds earlier.
        self.assertTrue(t0 - 1 <= int(m.group(2)) <= t1, body)
        return json.loads(body)["wrote"]

    def test_env_answers_without_a_session(self):
        status, headers, body = self.server.request("GET", "/debug/env")
        self.assertEqual(status, 200)
        self.assertEqual(body, ('{"mediaRoot":"media/","tusDir":"media/.vandrel-tus","userMapFile":"%s"}\n'
                                % self.server.user_map).encode())
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")

    def test_post_env_falls_to_the_static_assets(self):
        status, _, body = self.server.request("POST", "/debug/env")
        self.assertEqual((status, body), (404, b"404 page not found\n"))

    def test_write_test_writes_ok(self):
        status, body, t0, t1 = self.write_test()
        self.assertEqual(status, 200)
        path = self.assertWrote(body, self.root, t0, t1)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"ok\n")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)
        self.assertEqual(os.listdir(self.root), [os.path.basename(path)])

    def test_existing_file_is_truncated(self):
        now = int(time.time())
        for secs in range(now, now + 3):
            with open(os.path.join(self.root, f"TEST.{secs}.txt"), "w") as f:
                f.write("a much longer earlier content\n")
        status, body, t0, t1 = self.write_test()
        path = self.assertWrote(body, self.root, t0, t1)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"ok\n")

    def test_refusals(self):
        cases = [(None, 401, b"unauthorized\n"), ("vandrel_session=forged", 401, b"unauthorized\n"),
                 (self.server.login("dave", "dpw"), 403, b"forbidden\n"),
                 (self.server.login("carol", "cpw"), 403, b"forbidden\n")]
        for cookie, status, message in cases:
            with self.subTest(cookie=cookie and cookie[:24]):
                got, headers, body = self.server.request("GET", "/debug/write-test", cookie=cookie)
                self.assertEqual((got, body), (status, message))
        self.assertEqual(os.listdir(self.root), [])
        self.assertFalse(os.path.exists(os.path.join(self.server.tmp.name, "x")))

    def test_missing_user_root_gets_the_normal_answer_and_no_file(self):
        bob_root = os.path.join(os.path.realpath(self.server.tmp.name), "media", "family", "bob")
        status, body, t0, t1 = self.write_test(self.server.login("bob", "pw"))
        self.assertEqual(status, 200)
        self.assertWrote(body, bob_root, t0, t1)
        self.assertFalse(os.path.exists(os.path.dirname(bob_root)))


class DebugDryRun(ServerTest):
    with_standin = True
    server_env = {"VANDREL_DEBUG": "1", "VANDREL_DRY_RUN": "1"}

    def test_write_test_only_logs(self):
        root = os.path.join(self.server.media, "photos", "alice")
        os.makedirs(root)
        t0 = int(time.time())
        status, _, body = self.server.request("GET", "/debug/write-test", cookie=self.server.login())
        self.assertEqual(status, 200)
        m = re.fullmatch(rb'\{"wrote":"(.*/TEST\.(\d+)\.txt)"\}\n', body)
        self.assertIsNotNone(m, body)
        self.assertEqual(os.path.dirname(m.group(1).decode()), root)
        self.assertTrue(t0 <= int(m.group(2)) <= time.time())
        self.server.wait_for_log(f"[DRY] write {m.group(1).decode()}\n")
        self.assertEqual(os.listdir(root), [])

    def test_env_with_every_default_but_the_ones_set(self):
        status, _, body = self.server.request("GET", "/debug/env")
        self.assertEqual(json.loads(body), {"mediaRoot": self.server.media, "tusDir": self.server.media +
                                            "/.vandrel-tus", "userMapFile": self.server.user_map})
        self.assertEqual(list(json.loads(body)), ["mediaRoot", "tusDir", "userMapFile"])


class EnvDefaults(unittest.TestCase):
    def test_defaults_and_a_store_directory_taken_as_written(self):
        cases = [({"VANDREL_MEDIA_ROOT": None}, "/media", "/media/.vandrel-tus"),
                 ({"VANDREL_MEDIA_ROOT": "", "VANDREL_TUS_DIR": "/tmp//store/"}, "/media", "/tmp//store/"),
                 ({"VANDREL_MEDIA_ROOT": "/srv/./media//"}, "/srv/./media//", "/srv/media/.vandrel-tus")]
        for env, media, tus in cases:
            with self.subTest(env=env):
                s = Server(env={"VANDREL_DEBUG": "1", **env})
                self.addCleanup(s.stop)
                status, _, body = s.request("GET", "/debug/env")
                self.assertEqual((status, json.loads(body)),
                                 (200, {"mediaRoot": media, "tusDir": tus, "userMapFile": s.user_map}))


if __name__ == "__main__":
    unittest.main()
