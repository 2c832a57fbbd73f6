#!/usr/bin/env python3
"""The long tasks of a Chromium trace (bench/web_batch.mjs --trace FILE): for each task of the
page's main thread over a limit, what took its time, by event name (time of its own, children
left out) and, for script, by function.
    tools/longtasks.py TRACE [--over MS] [--top N]"""
import argparse
import collections
import json


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("trace")
    ap.add_argument("--over", type=float, default=50.0, help="tasks longer than this, in ms")
    ap.add_argument("--top", type=int, default=8, help="names shown per task")
    args = ap.parse_args()
    with open(args.trace) as f:
        data = json.load(f)
    events = data["traceEvents"] if isinstance(data, dict) else data
    # The renderer's main thread: the thread named CrRendererMain that ran the most.
    names = {(e["pid"], e["tid"]): e["args"]["name"] for e in events
             if e.get("ph") == "M" and e.get("name") == "thread_name"}
    busy = collections.Counter()
    for e in events:
        if e.get("ph") == "X" and names.get((e["pid"], e["tid"])) == "CrRendererMain":
            busy[(e["pid"], e["tid"])] += e.get("dur", 0)
    if not busy:
        raise SystemExit("no CrRendererMain thread in the trace")
    main_thread = busy.most_common(1)[0][0]
    xs = sorted((e for e in events if e.get("ph") == "X" and (e["pid"], e["tid"]) == main_thread and "dur" in e),
                key=lambda e: (e["ts"], -e["dur"]))
    # A task's outermost event only: Chromium records the same task under both names, one
    # inside the other.
    tasks, end = [], -1
    for e in xs:
        if e["name"] in ("RunTask", "ThreadControllerImpl::RunTask") and e["ts"] >= end:
            tasks.append(e)
            end = e["ts"] + e["dur"]
    long = [t for t in tasks if t["dur"] >= args.over * 1000]
    t0 = xs[0]["ts"]
    print(f"{len(tasks)} tasks on the main thread, {len(long)} over {args.over:.0f} ms")
    for t in sorted(long, key=lambda t: -t["dur"])[:20]:
        end = t["ts"] + t["dur"]
        inside = [e for e in xs if e["ts"] >= t["ts"] and e["ts"] + e["dur"] <= end and e is not t]
        # Time of its own: an event's span less its direct children's.
        own = collections.Counter()
        stack = []
        for e in inside:
            while stack and stack[-1]["ts"] + stack[-1]["dur"] <= e["ts"]:
                stack.pop()
            if stack:
                own[id(stack[-1])] -= e["dur"]
            own[id(e)] += e["dur"]
            stack.append(e)
        by_name = collections.Counter()
        for e in inside:
            label = e["name"]
            d = e.get("args", {}).get("data", {})
            if label in ("FunctionCall", "EvaluateScript", "TimerFire", "EventDispatch", "FireAnimationFrame"):
                label += f" {d.get('functionName') or d.get('type') or ''}".rstrip()
                if d.get("url"):
                    label += f" {d['url'].rsplit('/', 1)[-1]}:{d.get('lineNumber', '?')}"
            by_name[label] += own[id(e)]
        top = ", ".join(f"{n} {v / 1000:.0f}" for n, v in by_name.most_common(args.top) if v >= 1000)
        print(f"  at {(t['ts'] - t0) / 1000:9.0f} ms: {t['dur'] / 1000:6.0f} ms: {top}")


if __name__ == "__main__":
    main()
