"""The service frame over real sockets: start-up, CORS, routing, metrics and the trace."""

import gzip
import os
import re
import shutil
import subprocess
import unittest

from harness import BINARY, Server, ServerTest, free_port

def parse_raw(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = [tuple(l.split(": ", 1)) for l in lines[1:]]
    return status, headers, body


class CorsAndMethods(ServerTest):
    def test_options_answers_204_without_cors_on_any_path(self):
        for path in ("/api/list", "/tus/", "/tus/abc", "/nowhere", "/metrics"):
            for origin in (None, "https://evil.example"):
                with self.subTest(path=path, origin=origin):
                    status, headers, body = self.server.request("OPTIONS", path,
                                                                headers={"Origin": origin} if origin else {})
                    self.assertEqual(status, 204)
                    self.assertEqual(body, b"")
                    self.assertEqual([k for k in headers if k.lower().startswith("access-control")], [])
                    self.assertIsNone(headers.get("Vary"))
                    # The tus mount tells its protocol; nothing else does.
                    self.assertEqual(headers.get("Tus-Version"), "1.0.0" if path.startswith("/tus") else None)
                    self.assertIsNone(headers.get("Tus-Resumable"))

    def test_asterisk_options_is_answered_by_the_server(self):
        status, headers, body = parse_raw(self.server.raw(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
        self.assertEqual(status, 200)
        self.assertEqual(body, b"")
        self.assertFalse(any(k.startswith("Access-Control") for k, _ in headers))

    def test_unknown_methods_answer_405_without_allow(self):
        for method in ("get", "options", "Post", "FOO", "PROPFIND"):
            with self.subTest(method=method):
                req = f"{method} /api/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
                status, headers, body = parse_raw(self.server.raw(req))
                self.assertEqual(status, 405)
                self.assertEqual(body, b"")
                names = [k.lower() for k, _ in headers]
                self.assertNotIn("allow", names)
                self.assertFalse(any(n.startswith("access-control") for n in names), names)

    def test_wrong_method_or_path_falls_to_static(self):
        for method, path in (("GET", "/api/login"), ("HEAD", "/api/whoami"), ("GET", "/api/list/"),
                             ("GET", "/api//list"), ("POST", "/debug/env"), ("PUT", "/nothing/here")):
            with self.subTest(method=method, path=path):
                status, headers, body = self.server.request(method, path)
                self.assertEqual(status, 404)
                if method != "HEAD":
                    self.assertEqual(body, b"404 page not found\n")
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                self.assertEqual([k for k in headers if k.lower().startswith("access-control")], [])

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        c = self.server.conn()
        for _ in range(3):
            c.request("GET", "/metrics")
            r = c.getresponse()
            r.read()
            self.assertEqual(r.status, 200)
        c.close()


class AllowedOrigins(ServerTest):
    server_env = {"VANDREL_CORS_ORIGINS": " https://app.example , http://other.example"}

    def test_listed_origin_is_reflected(self):
        for origin, expected in (("https://app.example", "https://app.example"),
                                 ("http://other.example", "http://other.example"),
                                 ("https://evil.example", None)):
            with self.subTest(origin=origin):
                _, headers, _ = self.server.request("OPTIONS", "/tus/", headers={"Origin": origin})
                self.assertEqual(headers.get("Access-Control-Allow-Origin"), expected)
                if expected is None:
                    self.assertEqual([k for k in headers if k.lower().startswith("access-control")], [])

    def test_first_origin_counts(self):
        req = (b"OPTIONS /tus/ HTTP/1.1\r\nHost: x\r\nOrigin: https://app.example\r\n"
               b"Origin: https://evil.example\r\nConnection: close\r\n\r\n")
        _, headers, _ = parse_raw(self.server.raw(req))
        self.assertIn(("Access-Control-Allow-Origin", "https://app.example"), headers)


class WildcardOrigins(ServerTest):
    server_env = {"VANDREL_CORS_ORIGINS": "*"}

    def test_any_origin_is_reflected(self):
        _, headers, _ = self.server.request("GET", "/metrics", headers={"Origin": "https://x.example"})
        self.assertEqual(headers["Access-Control-Allow-Origin"], "https://x.example")


class Metrics(ServerTest):
    def test_metrics_plain(self):
        for method in ("GET", "POST"):
            with self.subTest(method=method):
                status, headers, body = self.server.request(method, "/metrics")
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
                text = body.decode()
                for name in ("process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                             "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                             "process_resident_memory_bytes", "process_start_time_seconds"):
                    self.assertRegex(text, rf"(?m)^{name} \S+$")
                self.assertIn("# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status code.",
                              text)
                for code in ("200", "500", "503"):
                    self.assertRegex(text, rf'(?m)^promhttp_metric_handler_requests_total{{code="{code}"}} \d+$')
                self.assertIn("Current number of scrapes being served.", text)

    def test_metrics_gzip(self):
        status, headers, body = self.server.request("GET", "/metrics", headers={"Accept-Encoding": "gzip"})
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Encoding"], "gzip")
        self.assertIn(b"process_open_fds", gzip.decompress(body))

    @unittest.skipUnless(shutil.which("promtool"), "promtool not installed")
    def test_promtool_accepts_the_output(self):
        _, _, body = self.server.request("GET", "/metrics")
        r = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


class StartUp(unittest.TestCase):
    def run_until_exit(self, **kw):
        s = Server(wait=False, **kw)
        self.addCleanup(s.stop)
        code = s.wait_exit()
        return code, s.stderr()

    def test_listening_line(self):
        s = Server()
        self.addCleanup(s.stop)
        first = s.stderr().splitlines()[0]
        self.assertRegex(first, LINE)
        self.assertTrue(first.endswith(f"Vandrel listening on {s.addr}"), first)

    def test_missing_user_map_is_fatal(self):
        code, err = self.run_until_exit(user_map=None)
        self.assertEqual(code, 1)
        self.assertRegex(err, r"load user map: .*no such file or directory")
        self.assertNotIn("listening", err)

    def test_port_in_use_is_fatal_without_a_listening_line(self):
        s = Server()
        self.addCleanup(s.stop)
        code, err = self.run_until_exit(env={"VANDREL_BIND": s.addr})
        self.assertEqual(code, 1)
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertTrue(lines[0].endswith(f"listen tcp {s.addr}: bind: address already in use"), lines[0])
        self.assertNotIn("listening", err)

    def test_settings_that_would_open_the_service_are_fatal(self):
        # A relative store is taken against the working directory, the server's folder.
        cases = [
            ("store inside a user folder", {"VANDREL_TUS_DIR": "media/photos/alice/.tus"}, None,
             "refusing to start: VANDREL_TUS_DIR: the upload store {media}/photos/alice/.tus lies inside the folder "
             "of user alice ({media}/photos/alice)"),
            ("store is a user folder", {"VANDREL_TUS_DIR": "media/family/bob"}, None,
             "refusing to start: VANDREL_TUS_DIR: the upload store {media}/family/bob lies inside the folder "
             "of user Bob ({media}/family/bob)"),
            ("user folder inside the store", {}, "map:\n  alice: .vandrel-tus/alice\n",
             "refusing to start: VANDREL_TUS_DIR: the folder of user alice ({media}/.vandrel-tus/alice) lies inside "
             "the upload store {media}/.vandrel-tus"),
            ("short session key", {"VANDREL_SESSION_KEY": "k" * 31}, None,
             "refusing to start: VANDREL_SESSION_KEY: must be at least 32 bytes long, it has 31"),
        ]
        for name, env, user_map, line in cases:
            with self.subTest(name):
                s = Server(wait=False, env=env, **({"user_map": user_map} if user_map else {}))
                self.addCleanup(s.stop)
                self.assertEqual(s.wait_exit(), 1)
                err = s.stderr()
                self.assertIn(line.format(media=os.path.realpath(s.media)), err)
                self.assertNotIn("listening", err)

    def test_a_session_key_of_32_bytes_starts(self):
        s = Server(env={"VANDREL_SESSION_KEY": "k" * 32})
        self.addCleanup(s.stop)
        self.assertIn("listening", s.stderr())

    def test_debug_line_only_with_debug_exactly_1(self):
        for value, shown in (("1", True), ("true", False), ("1\n", False), ("", False)):
            with self.subTest(value=value):
                s = Server(env={"VANDREL_DEBUG": value, "VANDREL_MEDIA_ROOT": "/srv/media/"}, make_dirs=False)
                self.addCleanup(s.stop)
                err = s.stderr()
                line = "VANDREL_DEBUG=true, DRY_RUN=false, TUS_DIR=/srv/media/.vandrel-tus, MEDIA_ROOT=/srv/media/"
                self.assertEqual(line in err, shown, err)


class Trace(unittest.TestCase):
    def test_trace_lines_with_debug(self):
        s = Server(env={"VANDREL_DEBUG": "1"})
        self.addCleanup(s.stop)
        s.request("GET", "/api/list?path=x", headers={"Cookie": "a=b", "Authorization": "secret",
                                                        "X-Csrf-Token": "t", "Accept": "*/*"})
        s.request("OPTIONS", "/tus/")
        err = s.wait_for_log("<< ", timeout=5)
        err = s.wait_for_log("OPTIONS /tus/ 204")
        starts = re.findall(r">> (\d+) GET /api/list (map\[.*\])", err)
        self.assertEqual(len(starts), 1, err)
        stamp, headers = starts[0]
        self.assertEqual(len(stamp), 19)
        self.assertIn("Cookie:[<redacted>]", headers)
        self.assertIn("Authorization:[<redacted>]", headers)
        self.assertIn("X-Csrf-Token:[<redacted>]", headers)
        self.assertIn("Accept:[*/*]", headers)
        self.assertNotIn("Host:", headers)
        self.assertRegex(err, rf"<< {stamp} GET /api/list \d{{3}} [0-9.]+(ns|µs|ms|s)\n")
        self.assertNotIn("secret", err)

    def test_no_trace_without_debug(self):
        s = Server()
        self.addCleanup(s.stop)
        s.request("GET", "/api/list")
        self.assertNotIn(">>", s.stderr())
        self.assertNotIn("<<", s.stderr())


if __name__ == "__main__":
    unittest.main()
