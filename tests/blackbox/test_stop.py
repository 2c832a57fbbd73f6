"""A graceful stop: on SIGTERM or SIGINT the service refuses new connections, closes idle ones,
answers the requests in flight with "Connection: close", files what they complete, and exits 0
within VANDREL_STOP_TIMEOUT; what it had to cut resumes after the next start."""

import os
import signal
import socket
import unittest

from harness import Server, Standin, TusClient, read_head, wait_until

OCTET = "application/offset+octet-stream"


def patch_head(uid, cookie, offset, length):
    return (f"PATCH /tus/{uid} HTTP/1.1\r\nHost: x\r\nCookie: {cookie}\r\nContent-Type: {OCTET}\r\n"
            f"Upload-Offset: {offset}\r\nContent-Length: {length}\r\nTus-Resumable: 1.0.0\r\n\r\n").encode()


class GracefulStop(unittest.TestCase):
    def setUp(self):
        self.standin = Standin()
        self.addCleanup(self.standin.stop)

    def server(self, **env):
        server = Server(jellyfin_url=self.standin.url, env=env)
        self.addCleanup(server.stop)
        return server

    def log_has(self, server, text):
        return wait_until(lambda: text in server.stderr())

    def test_requests_in_flight_are_answered_and_filed_then_the_process_exits(self):
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(name):
                server = self.server()
                tus = TusClient(server, server.login())
                data = os.urandom(100_000)
                uid = tus.new(len(data), desc=f"Stop {name}", date="2024-07-01", filename="s.bin")
                busy = socket.create_connection(("127.0.0.1", server.port))
                idle = socket.create_connection(("127.0.0.1", server.port))
                idle.sendall(f"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                self.assertIn(" 200 ", read_head(idle))
                busy.sendall(patch_head(uid, tus.cookie, 0, len(data)) + data[:40_000])
                self.assertTrue(wait_until(lambda: os.path.getsize(os.path.join(server.tus, uid)) == 40_000))
                server.proc.send_signal(sig)
                self.assertTrue(self.log_has(server, f"stopping on {name}"))
                # The idle connection is closed, and no new one is taken.
                idle.settimeout(10)
                while idle.recv(65536):  # the rest of the answer, then the close
                    pass
                idle.close()
                # The listening socket is closed on its own thread, maybe after the idle connection.
                self.assertTrue(wait_until(lambda: not server.listening()))
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", server.port)).close()
                # The request in flight finishes: answered, told to close, and filed.
                busy.sendall(data[40_000:])
                answer = read_head(busy)
                busy.close()
                self.assertIn(" 204 ", answer)
                self.assertIn("Connection: close", answer)
                self.assertEqual(server.wait_exit(20), 0)
                target = os.path.join(server.media, "photos", "alice", f"2024.07.01.Stop_{name}.bin")
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertIn("stopped\n", server.stderr())

    def test_a_stalled_request_is_cut_at_the_deadline_and_resumes_after_the_next_start(self):
        server = self.server(VANDREL_STOP_TIMEOUT="1s")
        tus = TusClient(server, server.login())
        data = os.urandom(50_000)
        uid = tus.new(len(data), desc="Cut", date="2024-07-02", filename="c.bin")
        stalled = socket.create_connection(("127.0.0.1", server.port))
        self.addCleanup(stalled.close)
        stalled.sendall(patch_head(uid, tus.cookie, 0, len(data)) + data[:20_000])
        self.assertTrue(wait_until(lambda: os.path.getsize(os.path.join(server.tus, uid)) == 20_000))
        server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(20), 0)
        self.assertIn("requests still in flight were cut", server.stderr())
        server.start_anywhere()
        status, h, _ = tus.head(uid)
        self.assertEqual((status, h["Upload-Offset"]), (200, "20000"))
        self.assertEqual(tus.patch(uid, 20_000, data[20_000:])[0], 204)
        target = os.path.join(server.media, "photos", "alice", "2024.07.02.Cut.bin")
        self.assertTrue(wait_until(lambda: os.path.exists(target)))


if __name__ == "__main__":
    unittest.main()
