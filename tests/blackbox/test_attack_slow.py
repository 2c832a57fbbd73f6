"""Slow and idle clients: a header that does not arrive in time, an idle keep-alive connection and a body
that stops moving are ended (and a stalled upload's lock is released, so it stays resumable), a slow
upload that keeps moving is never cut off, and connections beyond the bound answer 503 while those
already open go on."""

import os
import shutil
import socket
import subprocess
import threading
import time
import unittest

from harness import Server, ServerTest, TusClient, wait_for, wait_until

OCTET = "application/offset+octet-stream"
LIMIT = 2  # seconds, for each of the three time-outs
SLOW_ENV = {"VANDREL_HEADER_TIMEOUT": f"{LIMIT}s", "VANDREL_IDLE_TIMEOUT": f"{LIMIT}s",
            "VANDREL_BODY_TIMEOUT": f"{LIMIT}s"}
# Long enough to see that a limit was applied, never a measure of its precision.
PATIENCE = 8 * LIMIT


def wait_closed(sock, timeout=PATIENCE):
    """Reads until the server closes; gives what it sent, or None if it kept the connection open."""
    sock.settimeout(timeout)
    got = b""
    try:
        while True:
            b = sock.recv(65536)
            if not b:
                return got
            got += b
    except socket.timeout:
        return None
    except ConnectionResetError:
        return got


def patch_head(uid, cookie, offset, length=None):
    framing = f"Content-Length: {length}" if length is not None else "Transfer-Encoding: chunked"
    return (f"PATCH /tus/{uid} HTTP/1.1\r\nHost: x\r\nCookie: {cookie}\r\nContent-Type: {OCTET}\r\n"
            f"Upload-Offset: {offset}\r\n{framing}\r\n\r\n").encode()


def chunk(data):
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


class SlowTest(ServerTest):
    server_env = SLOW_ENV
    with_standin = True
    logged_in = True

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=PATIENCE)
        self.addCleanup(s.close)
        return s

    def assert_alive(self):
        self.assertIsNone(self.server.proc.poll(), "the server died:\n" + self.server.stderr())
        self.assertEqual(self.server.request("GET", "/metrics")[0], 200)


class HeaderAndIdleTimeouts(SlowTest):
    def test_a_header_that_does_not_arrive_in_time_ends_the_connection(self):
        # All three wait out the limit at once.
        cases = [b"", b"GET / HTTP/1.1\r\nHost: x\r\n", b"POST /api/login HTTP/1.1\r\nContent-Le"]
        socks = [self.connect() for _ in cases]
        for s, sent in zip(socks, cases):
            s.sendall(sent)
        for s, sent in zip(socks, cases):
            with self.subTest(sent=sent):
                answer = wait_closed(s)
                self.assertIsNotNone(answer, "the connection stayed open")
                self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 408 "), answer)
        self.assert_alive()

    def test_a_header_trickling_in_is_ended_too(self):
        s = self.connect()
        s.sendall(b"GET / HTTP/1.1\r\n")
        closed = False
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            try:
                s.sendall(b"X: y\r\n")
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
            s.settimeout(0.3)
            try:
                s.recv(65536)  # the end of the stream, or a 408 before it
                closed = True
                break
            except socket.timeout:
                pass
            except ConnectionResetError:
                closed = True
                break
        self.assertTrue(closed, "a header sent one line at a time kept the connection for ever")

    def test_an_idle_keep_alive_connection_is_closed(self):
        s = self.connect()
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        s.settimeout(PATIENCE)
        first = s.recv(65536)
        self.assertTrue(first.startswith(b"HTTP/1.1 200 "), first[:100])
        self.assertIsNotNone(wait_closed(s), "an idle connection stayed open")

    def test_keep_alive_connections_serve_requests_within_the_idle_limit(self):
        s = self.connect()
        for _ in range(3):
            s.sendall(b"GET /api/whoami HTTP/1.1\r\nHost: x\r\n\r\n")
            s.settimeout(PATIENCE)
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 401 "))
            time.sleep(LIMIT / 4)

    def test_accepted_sockets_use_tcp_keep_alive(self):
        if shutil.which("ss") is None:
            self.skipTest("no ss")
        s = self.connect()
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        s.recv(65536)
        out = subprocess.run(["ss", "-tnoH", "state", "established", f"( sport = :{self.server.port} )"],
                             capture_output=True, text=True).stdout
        self.assertIn("keepalive", out)


class BodyTimeout(SlowTest):
    def stall(self, framing):
        """A PATCH that sends part of its body and goes silent; gives (upload id, data, bytes sent)."""
        data = os.urandom(1 << 20)
        status, h, _ = self.tus.create(len(data), headers={"Upload-Concat": "partial"})
        self.assertEqual(status, 201)
        uid = h["Location"].rsplit("/", 1)[1]
        s = self.connect()
        sent = 300_000
        if framing == "length":
            s.sendall(patch_head(uid, self.cookie, 0, len(data)) + data[:sent])
        else:
            s.sendall(patch_head(uid, self.cookie, 0) + chunk(data[:sent]))
        return uid, data, sent, s

    def test_a_silent_body_releases_the_upload_lock(self):
        # Both stall at once, so that the suite waits out the limit once.
        stalled = {framing: self.stall(framing) for framing in ("length", "chunked")}
        for framing, (uid, data, sent, s) in stalled.items():
            with self.subTest(framing):
                # Every byte sent is stored (a HEAD before that could take the lock first).
                path = os.path.join(self.server.tus, uid)
                wait_until(lambda: os.path.getsize(path) >= sent, PATIENCE)
                self.assertEqual(os.path.getsize(path), sent)
                status, h, _ = wait_for(lambda: self.tus.head(uid), lambda head: head[0] != 423, PATIENCE)
                self.assertEqual((status, h.get("Upload-Offset")), (200, str(sent)),
                                 "the silent client still holds the lock")
                # The server has ended the request and its connection.
                self.assertIsNotNone(wait_closed(s))
                # The upload resumes from there.
                status, h, _ = self.tus.patch(uid, sent, data[sent:])
                self.assertEqual((status, h["Upload-Offset"]), (204, str(len(data))))
                with open(os.path.join(self.server.tus, uid), "rb") as f:
                    self.assertEqual(f.read(), data)
        self.assert_alive()

    def test_a_client_that_stops_reading_a_download_is_cut_off(self):
        data = os.urandom(32 << 20)
        status, h, _ = self.tus.create(len(data), headers={"Upload-Concat": "partial"})
        uid = h["Location"].rsplit("/", 1)[1]
        self.assertEqual(self.tus.patch(uid, 0, data)[0], 204)
        s = self.connect()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(f"GET /tus/{uid} HTTP/1.1\r\nHost: x\r\nCookie: {self.cookie}\r\n\r\n".encode())
        # The download holds the upload's lock while it runs; a reader that never reads lets go of it.
        status, _, _ = wait_for(lambda: self.tus.head(uid), lambda head: head[0] != 423, PATIENCE)
        self.assertEqual(status, 200)


def kernel_send_buffer():
    """The most the kernel buffers of what one TCP socket sends."""
    try:
        with open("/proc/sys/net/ipv4/tcp_wmem") as f:
            return int(f.read().split()[2])
    except (OSError, ValueError, IndexError):
        return 4 << 20


class SlowUpload(SlowTest):
    RATE = 200_000  # bytes a second
    SIZE = 1_000_000  # five seconds at that rate: more than twice every limit

    def slow_send(self, s, data, framing):
        # The pauses alone add up to SIZE / RATE.
        step = self.RATE // 10
        for i in range(0, len(data), step):
            piece = data[i:i + step]
            s.sendall(piece if framing == "length" else chunk(piece))
            time.sleep(0.1)
        if framing == "chunked":
            s.sendall(b"0\r\n\r\n")

    def slow_upload(self, framing):
        """Sends an upload slowly, header too; gives (data, what it was stored as, the answer)."""
        data = os.urandom(self.SIZE)
        status, h, _ = self.tus.create(len(data), headers={"Upload-Concat": "partial"})
        uid = h["Location"].rsplit("/", 1)[1]
        s = self.connect()
        # The header too may come slowly, as long as it is complete within its limit.
        head = patch_head(uid, self.cookie, 0, len(data) if framing == "length" else None)
        s.sendall(head[:20])
        time.sleep(LIMIT / 4)
        s.sendall(head[20:])
        self.slow_send(s, data, framing)
        s.settimeout(PATIENCE)
        answer = s.recv(65536)
        with open(os.path.join(self.server.tus, uid), "rb") as f:
            return data, f.read(), answer

    def test_a_slow_upload_that_keeps_moving_completes(self):
        # Both framings at once, so that the suite pays their time once.
        framings = ("length", "chunked")
        results = {}
        threads = [threading.Thread(target=lambda f=f: results.update({f: self.slow_upload(f)})) for f in framings]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for framing in framings:
            with self.subTest(framing):
                data, stored, answer = results[framing]
                self.assertTrue(answer.startswith(b"HTTP/1.1 204 "), answer[:200])
                self.assertIn(f"Upload-Offset: {len(data)}\r\n".encode(), answer)
                self.assertEqual(stored, data)

    def test_a_slow_download_that_keeps_moving_completes(self):
        # The reader keeps a steady rate for longer than twice every limit, while the server has
        # more to send than the kernel buffers, so that its writes wait on the reader all along.
        # Linux wakes a writer waiting on a full send buffer only once about a third of it has
        # drained: at the faster rate that comes well within the limit, at the slower one only
        # long after it, while the reader still takes bytes all the time.
        for rate in (4_000_000, 100_000):  # bytes a second
            with self.subTest(rate=rate):
                paced = rate * (2 * LIMIT + 1)
                data = os.urandom(paced + 2 * kernel_send_buffer())
                status, h, _ = self.tus.create(len(data), headers={"Upload-Concat": "partial"})
                uid = h["Location"].rsplit("/", 1)[1]
                self.assertEqual(self.tus.patch(uid, 0, data)[0], 204)
                s = self.connect()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                s.sendall(f"GET /tus/{uid} HTTP/1.1\r\nHost: x\r\nCookie: {self.cookie}\r\n"
                          "Connection: close\r\n\r\n".encode())
                got = bytearray()
                started = time.monotonic()
                while len(got) < paced:
                    b = s.recv(min(65536, rate // 20))
                    if not b:
                        break
                    got += b
                    # Read no faster than the rate.
                    time.sleep(max(0.0, started + len(got) / rate - time.monotonic()))
                # Past every limit the server is still writing the answer to this reader.
                self.assertTrue(self.server.holds(s), "the server ended the answer to a reader that kept reading")
                while True:
                    b = s.recv(1 << 20)
                    if not b:
                        break
                    got += b
                s.close()
                self.assertTrue(got.endswith(data), bytes(got[:200]))


def fill(open_served, count):
    """Opens connections until count are served; gives them. A connection that ended (the start-up
    probe's, or one a test closed) counts against a bound until the server has seen it end, and
    one opened before that is answered 503."""
    held = []

    def one_more():
        s, answer = open_served()
        if answer.startswith(b"HTTP/1.1 200 "):
            held.append(s)
        return len(held) == count

    wait_until(one_more, PATIENCE)
    return held


class ConnectionBound(unittest.TestCase):
    BOUND = 4

    def setUp(self):
        # The bound of all connections, not of one client's (all come from loopback here).
        self.server = Server(env={"VANDREL_MAX_CONNECTIONS": str(self.BOUND), "VANDREL_MAX_CONNECTIONS_PER_CLIENT": "0"})
        self.addCleanup(self.server.stop)

    def open_served(self):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=PATIENCE)
        self.addCleanup(s.close)
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        return s, s.recv(65536)

    def test_connections_beyond_the_bound_answer_503_and_open_ones_go_on(self):
        held = fill(self.open_served, self.BOUND)
        self.assertEqual(len(held), self.BOUND)
        for _ in range(3):
            s, answer = self.open_served()
            self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer[:200])
            self.assertIsNotNone(wait_closed(s))
        # The connections already open are still served.
        for s in held:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200 "))
        # A closed connection makes room for a new one.
        held.pop().close()
        self.assertEqual(len(fill(self.open_served, 1)), 1)


def trickle(sock, piece, pause, patience=PATIENCE):
    """Sends piece every pause seconds, each well within the stall limit, until the server closes
    the connection; gives whether it did within patience."""
    deadline = time.monotonic() + patience
    sock.settimeout(pause)
    while time.monotonic() < deadline:
        try:
            sock.sendall(piece)
            if sock.recv(65536) == b"":
                return True
        except socket.timeout:
            continue
        except (BrokenPipeError, ConnectionResetError):
            return True
    return False


class ShortBudgetWithoutSession(SlowTest):
    """Bodies of requests without a session get the time of a header; stalls alone would never end these."""
    server_env = {**SLOW_ENV, "VANDREL_BODY_TIMEOUT": "60s", "VANDREL_BODY_MIN_RATE": "0"}

    def test_a_login_body_must_arrive_within_the_header_time_out(self):
        s = self.connect()
        s.sendall(b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 10000\r\n\r\n{")
        self.assertTrue(trickle(s, b" ", LIMIT / 8), "a login body one byte at a time held its connection")
        self.assert_alive()

    def test_a_body_without_a_session_is_not_read(self):
        for method, path in (("PATCH", f"/tus/{'0' * 32}"), ("POST", "/tus/"), ("POST", "/api/rename")):
            for framing in ("Content-Length: 1000000", "Transfer-Encoding: chunked"):
                with self.subTest(method=method, framing=framing):
                    s = self.connect()
                    s.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\n"
                              f"Content-Type: {OCTET}\r\nUpload-Offset: 0\r\n{framing}\r\n\r\n".encode())
                    # Not a byte of the body is sent, yet the answer comes and the connection ends.
                    answer = wait_closed(s)
                    self.assertIsNotNone(answer, "the server waited for the body")
                    self.assertTrue(answer.startswith(b"HTTP/1.1 401 "), answer[:200])
                    self.assertIn(b"Connection: close\r\n", answer)
        self.assert_alive()


class MinimumRate(SlowTest):
    """A body must bring VANDREL_BODY_MIN_RATE bytes a second over each VANDREL_BODY_TIMEOUT."""
    server_env = {**SLOW_ENV, "VANDREL_BODY_MIN_RATE": "2000"}

    def test_a_body_below_the_rate_ends_like_a_stalled_one(self):
        for framing in ("length", "chunked"):
            with self.subTest(framing):
                data = os.urandom(1 << 20)
                status, h, _ = self.tus.create(len(data), headers={"Upload-Concat": "partial"})
                uid = h["Location"].rsplit("/", 1)[1]
                s = self.connect()
                s.sendall(patch_head(uid, self.cookie, 0, len(data) if framing == "length" else None))
                # About 700 bytes a second: a byte never waits long, the average is too low.
                piece = b"p" * 100 if framing == "length" else chunk(b"p" * 100)
                self.assertTrue(trickle(s, piece, LIMIT / 14), "a body below the rate held its connection")
                # Its lock is released and what came is kept: the upload resumes.
                status, h, _ = wait_for(lambda: self.tus.head(uid), lambda head: head[0] != 423, PATIENCE)
                self.assertEqual(status, 200)
                self.assertGreater(int(h["Upload-Offset"]), 0)
        self.assert_alive()


class ConnectionsPerClient(unittest.TestCase):
    BOUND = 3

    def test_one_address_holds_at_most_its_share(self):
        server = Server(env={"VANDREL_MAX_CONNECTIONS": "100", "VANDREL_MAX_CONNECTIONS_PER_CLIENT": str(self.BOUND)})
        self.addCleanup(server.stop)

        def open_served(source="127.0.0.1"):
            s = socket.socket()
            self.addCleanup(s.close)
            s.settimeout(PATIENCE)
            s.bind((source, 0))
            s.connect(("127.0.0.1", server.port))
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            return s, s.recv(65536)

        held = fill(open_served, self.BOUND)
        self.assertEqual(len(held), self.BOUND)
        s, answer = open_served()
        self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer[:200])
        self.assertIn(b"too many connections", answer)
        # Another address is served, and the held ones go on.
        s, answer = open_served("127.0.0.2")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:200])
        for h in held:
            h.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(h.recv(65536).startswith(b"HTTP/1.1 200 "))
        # One closed makes room for the next.
        held.pop().close()
        self.assertEqual(len(fill(open_served, 1)), 1)


class Settings(unittest.TestCase):
    def test_a_bad_value_stops_the_start_naming_the_variable(self):
        for name, value in (("VANDREL_HEADER_TIMEOUT", "soon"), ("VANDREL_IDLE_TIMEOUT", "10"),
                            ("VANDREL_BODY_TIMEOUT", "-5s"), ("VANDREL_BODY_TIMEOUT", "500ms"),
                            ("VANDREL_MAX_CONNECTIONS", "many"), ("VANDREL_MAX_CONNECTIONS", "0"),
                            ("VANDREL_UPLOAD_EXPIRY", "3 days"), ("VANDREL_STORE_RESERVE", "lots"),
                            ("VANDREL_LOGIN_LIMIT", "ten"), ("VANDREL_BODY_MIN_RATE", "slow"),
                            ("VANDREL_MAX_CONNECTIONS_PER_CLIENT", "-1")):
            with self.subTest(name=name, value=value):
                server = Server(env={name: value}, wait=False)
                self.addCleanup(server.stop)
                self.assertEqual(server.wait_exit(), 1)
                self.assertIn(name, server.stderr())
                self.assertNotIn("listening", server.stderr())


if __name__ == "__main__":
    unittest.main()
