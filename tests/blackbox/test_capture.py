"""Capture dates read on the server (date "auto"), the same bytes never filed twice, and the warning
for names the media server's scan passes over: real camera and phone files through the upload
path to the filed name."""

import datetime
import json
import os
import re
import tempfile
import unittest

from harness import Server, ServerTest, Standin, TusClient, wait_until

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "capture")

# Five hours behind UTC, without needing the time-zone database: a UTC stamp of the evening is
# the same day here, so a file named by the day after was named by the camera's own clock.
SERVER_TZ = "<-05>5"


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def server_today():
    return (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=5)).strftime("%Y.%m.%d")


def settled(tc, server, cookie, uid):
    """The outcome of uid once the processor has dealt with it."""
    got = {}

    def done():
        status, _, body = server.request("GET", f"/api/upload?id={uid}", cookie=cookie)
        tc.assertEqual(status, 200, body)
        got.clear()
        got.update(json.loads(body))
        return got["state"] != "pending"
    tc.assertTrue(wait_until(done, timeout=30), got)
    return got


def upload(tc, tus, data, **meta):
    uid = tus.new(len(data), **meta)
    status, _, body = tus.patch(uid, 0, data)
    tc.assertEqual(status, 204, body)
    return uid


class CaptureTest(ServerTest):
    with_standin = True
    server_env = {"VANDREL_DEBUG": "1", "TZ": SERVER_TZ}
    logged_in = True

    def settled(self, uid):
        return settled(self, self.server, self.cookie, uid)

    def upload(self, data, **meta):
        return upload(self, self.tus, data, **meta)


class CaptureDates(CaptureTest):
    def test_camera_and_phone_files_are_named_by_the_day_they_were_taken(self):
        # fixture, name on the camera, extra metadata, filed name, where the date came from
        cases = [
            ("iphone.jpg", "IMG_0001.JPG", {}, "2016.09.28.Holiday_Crete.jpg", "file"),
            ("pixel.jpg", "PXL_20231006.jpg", {}, "2023.10.06.Holiday_Crete.jpg", "file"),
            ("canon.cr3", "IMG_0002.CR3", {}, "2018.02.21.Holiday_Crete.cr3", "file"),
            ("fuji.raf", "DSCF0001.RAF", {}, "2007.05.22.Holiday_Crete.raf", "file"),
            ("panasonic.rw2", "P1000001.RW2", {}, "2008.08.06.Holiday_Crete.rw2", "file"),
            ("nikon.nef", "DSC_0001.NEF", {}, "2004.06.09.Holiday_Crete.nef", "file"),
            ("adobe.dng", "IMG_0003.DNG", {}, "2005.08.03.Holiday_Crete.dng", "file"),
            ("phone.heic", "IMG_0004.HEIC", {}, "2021.06.01.Holiday_Crete.heic", "file"),
            ("iptc-only.jpg", "scan.jpg", {}, "2004.02.26.Holiday_Crete.jpg", "file"),
            # 00:30 at +03:00: the phone's day, though UTC and the server's zone say the 14th.
            ("phone.mov", "IMG_0005.MOV", {}, "2024.07.15.Holiday_Crete.mov", "file"),
            ("quicktime.mov", "clip.mov", {}, "2005.08.11.Holiday_Crete.mov", "file"),
            ("canon.mts", "00001.MTS", {}, "2008.12.31.Holiday_Crete.mts", "file"),
            ("pentax.avi", "IMGP0001.AVI", {}, "2009.10.27.Holiday_Crete.avi", "file"),
            ("matroska.mkv", "video.mkv", {}, "2010.02.03.Holiday_Crete.mkv", "file"),
            ("nodate.heic", "IMG_0006.HEIC", {"fallbackdate": "2020-02-02"}, "2020.02.02.Holiday_Crete.heic",
             "fallback"),
            ("nodate.heic", "IMG_0007.HEIC", {}, None, "today"),
            ("iphone.jpg", "IMG_0008.JPG", {"date": "2001-01-01"}, "2001.01.01.Holiday_Crete.jpg", "given"),
        ]
        for i, (name, client_name, extra, filed, source) in enumerate(cases):
            with self.subTest(fixture=name, source=source):
                meta = {"desc": "Holiday Crete", "date": "auto", "filename": client_name, "subdir": f"dates/{i}"}
                meta.update(extra)
                before = server_today()
                got = self.settled(self.upload(fixture(name), **meta))
                self.assertEqual(got["state"], "filed", got)
                self.assertEqual(got["dateSource"], source)
                self.assertNotIn("warning", got)
                if filed is None:
                    ext = os.path.splitext(client_name)[1].lower()
                    self.assertIn(got["path"], {f"dates/{i}/{d}.Holiday_Crete{ext}" for d in (before, server_today())})
                else:
                    self.assertEqual(got["path"], f"dates/{i}/{filed}")
                with open(self.user_dir(*got["path"].split("/")), "rb") as f:
                    self.assertEqual(f.read(), fixture(name))

    def test_files_a_reader_makes_nothing_of_take_the_fallback(self):
        cases = [
            ("not an image", b"just some text\n"),
            ("truncated JPEG", fixture("iphone.jpg")[:300]),
            ("truncated MOV", fixture("phone.mov")[:500]),
            ("empty", b""),
        ]
        for i, (name, data) in enumerate(cases):
            with self.subTest(name):
                got = self.settled(self.upload(data, desc="Broken", date="auto", fallbackdate="2019-09-09",
                                               filename="x.jpg", subdir=f"broken/{i}"))
                self.assertEqual(got, {"state": "filed", "path": f"broken/{i}/2019.09.09.Broken.jpg",
                                       "renamed": False, "dateSource": "fallback"})

    def test_a_fallback_date_follows_the_rules_of_a_date(self):
        status, _, body = self.tus.create(
            5, "desc " + b64("Bad") + ",date " + b64("auto") + ",fallbackdate " + b64("2023-02-30") +
            ",filename " + b64("b.jpg"))
        self.assertEqual((status, body), (400, b"bad date\n"))
        # Another layout means today, as a missing date does.
        before = server_today()
        got = self.settled(self.upload(b"other", desc="Other", date="auto", fallbackdate="soon", filename="o.txt",
                                       subdir="layout"))
        self.assertEqual(got["dateSource"], "today")
        self.assertIn(got["path"], {f"layout/{d}.Other.txt" for d in (before, server_today())})

    def test_dates_the_client_gives_keep_their_meaning(self):
        before = server_today()
        cases = [
            ({"date": "2022-03-04"}, "given", {"2022.03.04"}),
            ({}, "today", None),
            ({"date": ""}, "today", None),
        ]
        for i, (extra, source, days) in enumerate(cases):
            with self.subTest(extra=extra):
                # The bytes of a dated photo: a client's date wins over the file's.
                got = self.settled(self.upload(fixture("pixel.jpg"), desc="Given", filename="p.jpg",
                                               subdir=f"given/{i}", **extra))
                self.assertEqual(got["dateSource"], source)
                days = days or {before, server_today()}
                self.assertIn(got["path"], {f"given/{i}/{d}.Given.jpg" for d in days})
        # A date in any other layout is no date: refused at once, never taken for today.
        status, _, body = self.tus.create(
            1, "desc " + b64("Given") + ",date " + b64("04.03.2022") + ",filename " + b64("p.jpg"))
        self.assertEqual((status, body), (400, b"bad date\n"))


def b64(s):
    import base64
    return base64.b64encode(s.encode()).decode()


# Stand-ins for ExifTool that fail in each way a reader can; a filing still happens, by the
# fallback date, and the service goes on serving.
HOSTILE_READERS = [
    ("hangs", "#!/bin/sh\nexec sleep 600\n"),
    ("dies at once", "#!/bin/sh\nexit 3\n"),
    ("floods", "#!/bin/sh\nexec yes\n"),
    ("grows without end", "#!/usr/bin/perl\nmy $x = 'x' x (1 << 31);\nsleep 600;\n"),
    ("answers nonsense", "#!/bin/sh\nread a; read b\necho 'Out of memory!'\necho '{ready1}'\nexec sleep 600\n"),
]


class HostileReaders(unittest.TestCase):
    def test_a_reader_that_fails_means_the_fallback_date(self):
        standin = Standin()
        self.addCleanup(standin.stop)
        for name, script in HOSTILE_READERS:
            with self.subTest(name):
                tmp = tempfile.TemporaryDirectory(prefix="vandrel-reader-")
                self.addCleanup(tmp.cleanup)
                reader = os.path.join(tmp.name, "exiftool")
                with open(reader, "w") as f:
                    f.write(script)
                os.chmod(reader, 0o755)
                server = Server(env={"VANDREL_DEBUG": "1", "VANDREL_EXIFTOOL": reader,
                                     "VANDREL_CAPTURE_TIMEOUT": "1s"}, jellyfin_url=standin.url)
                self.addCleanup(server.stop)
                cookie = server.login("alice", "secret")
                tus = TusClient(server, cookie)
                # Twice: the reader started again after the first failure fails again.
                for i in range(2):
                    uid = upload(self, tus, fixture("iphone.jpg"), desc="Crete", date="auto",
                                 fallbackdate="2020-02-02", filename=f"IMG_{i}.JPG", subdir=str(i))
                    got = settled(self, server, cookie, uid)
                    self.assertEqual(got, {"state": "filed", "path": f"{i}/2020.02.02.Crete.jpg", "renamed": False,
                                           "dateSource": "fallback"})
                self.assertEqual(server.request("GET", "/api/whoami", cookie=cookie)[0], 200)
                self.assertTrue(server.wait_for_log("capture: "))


class NoPhotoTwice(CaptureTest):
    def test_the_same_bytes_under_the_same_name_are_not_filed_again(self):
        photo = fixture("iphone.jpg")
        other = fixture("pixel.jpg")
        meta = dict(desc="Crete", date="auto", subdir="Crete")
        # bytes, client file name, metadata over meta, outcome
        cases = [
            ("first", photo, "IMG_0003.JPG", {},
             {"state": "filed", "path": "Crete/2016.09.28.Crete.jpg", "renamed": False, "dateSource": "file"}),
            ("the same bytes under another client name", photo, "IMG_0003 (1).JPG", {},
             {"state": "already in library", "path": "Crete/2016.09.28.Crete.jpg"}),
            ("other bytes, the same name", b"an edited copy", "IMG_0003.JPG", {"date": "2016-09-28"},
             {"state": "filed", "path": "Crete/2016.09.28.Crete_2.jpg", "renamed": True, "dateSource": "given"}),
            ("the bytes of the suffixed one", b"an edited copy", "copy.jpg", {"date": "2016-09-28"},
             {"state": "already in library", "path": "Crete/2016.09.28.Crete_2.jpg"}),
            ("the same bytes, another description", photo, "IMG_0003.JPG", {"desc": "Crete again"},
             {"state": "filed", "path": "Crete/2016.09.28.Crete_again.jpg", "renamed": False, "dateSource": "file"}),
            ("the same bytes, another folder", photo, "IMG_0003.JPG", {"subdir": "Elsewhere"},
             {"state": "filed", "path": "Elsewhere/2016.09.28.Crete.jpg", "renamed": False, "dateSource": "file"}),
            ("the same size, other bytes", photo[:-1] + b"\x00", "IMG_0003.JPG", {},
             {"state": "filed", "path": "Crete/2016.09.28.Crete_3.jpg", "renamed": True, "dateSource": "file"}),
            ("another photo, the same description", other, "PXL.jpg", {},
             {"state": "filed", "path": "Crete/2023.10.06.Crete.jpg", "renamed": False, "dateSource": "file"}),
        ]
        for name, data, client_name, extra, want in cases:
            with self.subTest(name):
                m = dict(meta, filename=client_name)
                m.update(extra)
                uid = self.upload(data, **m)
                self.assertEqual(self.settled(uid), want)
                # The store keeps no copy of what was not filed: it is removed once the
                # record is written, under the upload's lock.
                self.assertTrue(wait_until(lambda: not os.path.exists(os.path.join(self.server.tus, uid))))
                status, h, _ = self.tus.head(uid)
                self.assertEqual((status, h["Upload-Offset"]), (200, str(len(data))))
        self.assertEqual(sorted(os.listdir(self.user_dir("Crete"))),
                         ["2016.09.28.Crete.jpg", "2016.09.28.Crete_2.jpg", "2016.09.28.Crete_3.jpg",
                          "2016.09.28.Crete_again.jpg", "2023.10.06.Crete.jpg"])
        status, _, body = self.server.request("GET", "/metrics")
        self.assertEqual(status, 200)
        m = re.search(r'(?m)^vandrel_filings_total\{outcome="already_in_library"\} (\d+)$', body.decode())
        self.assertIsNotNone(m)
        self.assertEqual(int(m.group(1)), 2)


class ScannerWarnings(CaptureTest):
    def test_names_the_media_server_passes_over_are_filed_with_a_warning(self):
        lead = "Jellyfin will not show this file: its library scan passes over "
        cases = [
            ({"desc": "sample"}, "w/0/2024.07.15.sample.jpg", 'sample files ("2024.07.15.sample.jpg")'),
            ({"desc": "Sample", "filename": "a.MKV"}, "w/1/2024.07.15.Sample.mkv",
             'sample files ("2024.07.15.Sample.mkv")'),
            ({"subdir": "w/2/Subs"}, "w/2/Subs/2024.07.15.Beach.jpg", 'folders of that name ("Subs")'),
            ({"subdir": "w/3/.hidden"}, "w/3/.hidden/2024.07.15.Beach.jpg",
             'names that start with a dot (".hidden")'),
            ({"subdir": "w/4/extrafanart/x"}, "w/4/extrafanart/x/2024.07.15.Beach.jpg",
             'folders of that name ("extrafanart")'),
            ({}, "w/5/2024.07.15.Beach.jpg", None),
        ]
        for i, (extra, path, why) in enumerate(cases):
            with self.subTest(path):
                meta = {"desc": "Beach", "date": "2024-07-15", "filename": "a.jpg", "subdir": f"w/{i}"}
                meta.update(extra)
                got = self.settled(self.upload(b"beach %d" % i, **meta))
                want = {"state": "filed", "path": path, "renamed": False, "dateSource": "given"}
                if why:
                    want["warning"] = lead + why
                self.assertEqual(got, want)
                self.assertTrue(os.path.exists(self.user_dir(*path.split("/"))))


if __name__ == "__main__":
    unittest.main()
