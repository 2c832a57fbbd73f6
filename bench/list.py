#!/usr/bin/env python3
"""GET /api/list of one folder with many files, beside `find -printf` reading the same
entries (name, size, time, type): seconds for each, their ratio, and the server's peak
resident memory. Prints figures; asserts nothing.

    bench/list.py                      # 100,000 files, 3 runs, build/vandrel
    bench/list.py --files 20000 --runs 5 --binary build-release/vandrel
"""

import argparse
import http.client
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "blackbox"))


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "build", "vandrel"))
    args = ap.parse_args()
    os.environ["VANDREL_BIN"] = os.path.abspath(args.binary)
    from harness import Server, Standin  # the tests' own way of starting the server

    standin = Standin()
    server = Server(jellyfin_url=standin.url)
    try:
        cookie = server.login("alice", "secret")
        folder = os.path.join(server.media, "photos", "alice", "big")
        os.makedirs(folder)
        for i in range(args.files):
            with open(os.path.join(folder, f"2024.01.01.Photo_number_{i:06d}.jpg"), "wb") as f:
                f.write(b"x" * (i % 100))
        find_s, list_s = [], []
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=120)
        for _ in range(args.runs):
            t = time.monotonic()
            subprocess.run(["find", folder, "-mindepth", "1", "-maxdepth", "1", "-printf", "%f %s %T@ %y\n"],
                           stdout=subprocess.DEVNULL, check=True)
            find_s.append(time.monotonic() - t)
            t = time.monotonic()
            conn.request("GET", "/api/list?path=big", headers={"Cookie": cookie})
            res = conn.getresponse()
            body = res.read()
            list_s.append(time.monotonic() - t)
            assert res.status == 200, res.status
        f, v = statistics.median(find_s), statistics.median(list_s)
        print(f"list of {args.files:,} files, medians of {args.runs} runs")
        print(f"find -printf     {f:.3f} s")
        print(f"GET /api/list    {v:.3f} s   ({len(body) / 1e6:.1f} MB)   {v / f:.2f} x find   goal <= 1.2")
        print(f"server peak RSS  {peak_mib(server.proc.pid):.1f} MiB   goal <= 40")
    finally:
        server.stop()
        standin.stop()


if __name__ == "__main__":
    main()
