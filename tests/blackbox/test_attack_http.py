"""Attacks on the HTTP frame: oversized headers, trailers and fields answer 431 and close the connection,
request smuggling through Transfer-Encoding answers 400 and close, a chunked body longer than the upload
is refused with 413; after each, the server still answers."""

import json
import os
import re
import socket
import time
import unittest

from harness import ServerTest

STATUS = re.compile(rb"HTTP/1\.1 (\d{3}) ")
KiB = 1024
MiB = 1 << 20


def exchange(port, data, timeout=10):
    """Sends data (the server may stop reading part-way), then reads until the server closes.
    Gives (answer bytes, closed): closed is False when the server kept the connection open."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        chunks = []
        closed = False
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    closed = True
                    break
                chunks.append(b)
        except socket.timeout:
            pass
        except ConnectionResetError:
            closed = True
    return b"".join(chunks), closed


def statuses(answer):
    return [int(m.group(1)) for m in STATUS.finditer(answer)]


def request(head, body=b""):
    return head.replace("\n", "\r\n").encode() + b"\r\n" + body


class AttackTest(ServerTest):
    with_standin = True
    logged_in = True

    def assert_alive(self):
        self.assertIsNone(self.server.proc.poll(), "the server died:\n" + self.server.stderr())
        self.assertEqual(self.server.request("GET", "/metrics")[0], 200)


def big(n, ch="a"):
    return ch * n


# (name, request head without the final blank line); every one is over a header limit.
OVERSIZED = [
    ("field of 64 KiB", f"GET / HTTP/1.1\nHost: x\nX-Big: {big(64 * KiB)}\n"),
    ("field just under 64 KiB", f"GET / HTTP/1.1\nHost: x\nX-Big: {big(64 * KiB - 20)}\n"),
    ("field of 100 KiB", f"GET / HTTP/1.1\nHost: x\nX-Big: {big(100 * KiB)}\n"),
    ("field name of 64 KiB", f"GET / HTTP/1.1\nHost: x\n{big(64 * KiB, 'n')}: v\n"),
    ("cookie of 1 MB", f"GET /api/whoami HTTP/1.1\nHost: x\nCookie: vandrel_session={big(1_000_000)}\n"),
    ("request target of 100 KiB", f"GET /{big(100 * KiB)} HTTP/1.1\nHost: x\n"),
    ("3,000 small fields", "GET / HTTP/1.1\nHost: x\n" + "".join(f"X-F{i}: {big(20)}\n" for i in range(3000))),
    ("folded field of 80 KiB", "GET / HTTP/1.1\nHost: x\nX-Fold: a\n" + "".join(f" {big(1000)}\n" for i in range(80))),
    ("Upload-Metadata of 1 MB", "POST /tus/ HTTP/1.1\nHost: x\nTus-Resumable: 1.0.0\nUpload-Length: 1\n"
                                f"Upload-Metadata: filename {big(1_000_000, 'Q')}\n"),
    ("Upload-Metadata of 10,000 keys", "POST /tus/ HTTP/1.1\nHost: x\nTus-Resumable: 1.0.0\nUpload-Length: 1\n"
                                       "Upload-Metadata: " + ",".join(f"k{i:05}" for i in range(10_000)) + "\n"),
    ("Upload-Concat of 10,000 parts", "POST /tus/ HTTP/1.1\nHost: x\nTus-Resumable: 1.0.0\nUpload-Concat: final;"
                                      + " ".join(f"/tus/{i:032x}" for i in range(10_000)) + "\n"),
]


class OversizedHeaders(AttackTest):
    def test_oversized_headers_answer_431_and_close(self):
        for name, head in OVERSIZED:
            for cookie in (None, self.cookie):
                with self.subTest(name, session=cookie is not None):
                    if cookie:
                        head = head.replace("Host: x\n", f"Host: x\nCookie: {cookie}\n", 1)
                    answer, closed = exchange(self.server.port, request(head))
                    self.assertEqual(statuses(answer), [431], answer[:300])
                    self.assertTrue(closed)
                    self.assert_alive()

    def test_headers_within_the_limits_are_served(self):
        # What browsers send stays well within: a 60 KiB block of a few large fields is still read.
        head = ("GET /api/whoami HTTP/1.1\nHost: x\nConnection: close\n"
                f"Cookie: {self.cookie}; other={big(30 * KiB)}\nX-Pad: {big(28 * KiB)}\n")
        answer, closed = exchange(self.server.port, request(head))
        self.assertEqual(statuses(answer), [200], answer[:300])

    def test_oversized_trailers_answer_431_and_close(self):
        # A partial upload: never filed, so it needs no metadata and stays in the store.
        status, h, _ = self.tus.create(100, headers={"Upload-Concat": "partial"})
        self.assertEqual(status, 201)
        uid = h["Location"].rsplit("/", 1)[1]
        cases = [
            ("trailer field of 64 KiB", [f"X-T: {big(64 * KiB)}"]),
            ("trailer of 1 MiB", [f"X-T{i}: {big(1000)}" for i in range(1050)]),
            ("chunk extension of 1 MiB", None),
        ]
        for name, trailer in cases:
            # A body without a session is not read at all: 401, and the connection is closed.
            for target, cookie, want in ((f"/tus/{uid}", self.cookie, 431), ("/tus/", None, 401),
                                         ("/api/login", None, 431)):
                with self.subTest(name, target=target):
                    head = (f"{'PATCH' if cookie else 'POST'} {target} HTTP/1.1\nHost: x\n"
                            "Content-Type: application/offset+octet-stream\nTransfer-Encoding: chunked\n")
                    if cookie:
                        offset = int(self.tus.head(uid)[1]["Upload-Offset"])
                        head += f"Cookie: {cookie}\nUpload-Offset: {offset}\n"
                    if trailer is None:
                        body = f"1;ext={big(MiB)}\r\nx\r\n0\r\n\r\n".encode()
                    else:
                        body = b"1\r\nx\r\n0\r\n" + "".join(t + "\r\n" for t in trailer).encode() + b"\r\n"
                    answer, closed = exchange(self.server.port, request(head, body))
                    self.assertEqual(statuses(answer), [want], answer[:300])
                    self.assertTrue(closed)
                    self.assert_alive()
        # The upload is still usable.
        offset = int(self.tus.head(uid)[1]["Upload-Offset"])
        self.assertEqual(self.tus.patch(uid, offset, b"y" * (100 - offset))[0], 204)


# Transfer-Encoding lines other than one "chunked"; the body carries a request that must never run.
SMUGGLED = b"0\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
TRANSFER_ENCODINGS = [
    ["chunked, identity"],
    ["identity, chunked"],
    ["gzip, chunked"],
    ["xchunked"],
    ["chunkedx"],
    ["identity"],
    ["chunked", "chunked"],
    ["chunked", "identity"],
    ["identity", "chunked"],
    [""],
    [", chunked"],
    ["chunked,"],
    ["\"chunked\""],
    ["chunked;q=1"],
]


class Smuggling(AttackTest):
    def test_transfer_encoding_other_than_chunked_answers_400_and_closes(self):
        for values in TRANSFER_ENCODINGS:
            for method, target, cookie in (("POST", "/api/login", None), ("PATCH", "/tus/x", self.cookie),
                                           ("GET", "/", None)):
                with self.subTest(values=values, target=target):
                    head = f"{method} {target} HTTP/1.1\nHost: x\n" + "".join(
                        f"Transfer-Encoding: {v}\n" for v in values)
                    if cookie:
                        head += f"Cookie: {cookie}\n"
                    answer, closed = exchange(self.server.port, request(head, SMUGGLED))
                    self.assertEqual(statuses(answer), [400], answer[:300])
                    self.assertTrue(closed)
        self.assert_alive()

    def test_transfer_encoding_with_http_1_0_answers_400(self):
        head = "POST /api/login HTTP/1.0\nHost: x\nTransfer-Encoding: chunked\n"
        answer, closed = exchange(self.server.port, request(head, b"2\r\n{}\r\n" + SMUGGLED))
        self.assertEqual(statuses(answer), [400], answer[:300])
        self.assertTrue(closed)

    def test_chunked_in_any_case_is_read(self):
        for i, value in enumerate(("chunked", "Chunked", "CHUNKED")):
            with self.subTest(value):
                head = f"POST /api/login HTTP/1.1\nHost: x\nConnection: close\nTransfer-Encoding: {value}\n"
                # A name of its own each time: a name's third failure in a row would wait.
                chunk = json.dumps({"username": f"te-{i}"}).encode()
                answer, _ = exchange(self.server.port, request(head, b"%x\r\n%s\r\n0\r\n\r\n" % (len(chunk), chunk)))
                # The body was read as JSON (no password in it), not run as a request.
                self.assertEqual(statuses(answer), [401], answer[:300])


class ChunkedOverrun(AttackTest):
    def chunked_patch(self, uid, offset, data, pieces=3):
        step = max(1, len(data) // pieces)
        body = b"".join(f"{len(data[i:i + step]):x}\r\n".encode() + data[i:i + step] + b"\r\n"
                        for i in range(0, len(data), step)) + b"0\r\n\r\n"
        head = (f"PATCH /tus/{uid} HTTP/1.1\nHost: x\nCookie: {self.cookie}\nConnection: close\n"
                f"Content-Type: application/offset+octet-stream\nUpload-Offset: {offset}\n"
                "Transfer-Encoding: chunked\n")
        answer, _ = exchange(self.server.port, request(head, body))
        return answer

    def test_chunked_body_past_the_upload_length_answers_413_and_keeps_the_length(self):
        # (upload length, bytes already there, bytes the chunked PATCH brings, answer)
        cases = [
            (10, 0, 20, 413),
            (100, 40, 61, 413),
            (100, 40, 1000, 413),
            (300_000, 0, 600_000, 413),
            (100, 40, 60, 204),
            (300_000, 0, 300_000, 204),
        ]
        for length, before, sent, want in cases:
            with self.subTest(length=length, before=before, sent=sent):
                # A partial upload is never filed, so its bytes stay in the store to look at.
                status, h, _ = self.tus.create(length, headers={"Upload-Concat": "partial"})
                self.assertEqual(status, 201)
                uid = h["Location"].rsplit("/", 1)[1]
                data = os.urandom(before + sent)
                if before:
                    self.assertEqual(self.tus.patch(uid, 0, data[:before])[0], 204)
                answer = self.chunked_patch(uid, before, data[before:])
                self.assertEqual(statuses(answer), [want], answer[:300])
                if want == 413:
                    self.assertTrue(answer.endswith(b"\r\n\r\nresource's size exceeded\n"), answer[-200:])
                status, h, _ = self.tus.head(uid)
                self.assertEqual((status, h["Upload-Offset"]), (200, str(length)))
                with open(os.path.join(self.server.tus, uid), "rb") as f:
                    self.assertEqual(f.read(), data[:length])
        self.assert_alive()


if __name__ == "__main__":
    unittest.main()
