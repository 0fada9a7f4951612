#!/usr/bin/env python3
"""How soon the picture comes back after the link drops, for lumora-whep beside Chromium sending to
Chromium on the same link in the same run.

    python3 bench/webrtc_outage.py [build-dir] [--outages 2,5,10] [--repeat N] [--no-reference]

For each outage length, a fresh test network (tests/netlab.py) joins a sender host and a viewer
host; once the viewer (headless Chromium) has decoded for a few seconds, every UDP packet is
dropped in the middle for that long, then the link is restored at a random moment between two
reports. Each row gives the time from the restore to the first frame decoded after it, estimated
from the page's per-second reports (the report that first shows new frames, less the time those
frames took at 30 fps), whether the
session was kept (lumora-whep: the page made no new one and the server still sent to it), and the
frames decoded in the 5 s after the restore. `--repeat N` runs each N times.

The reference is bench/webrtc_networks.py's: Chromium with its fake camera on the sender host,
watched by Chromium on that script's viewer page.

Needs root (network namespaces), chromium and nftables.
"""

import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import chromium  # noqa: E402
import netlab  # noqa: E402
import webrtc_networks as wn  # noqa: E402

FPS = 30


def outage(net, viewer, seconds):
    """Drops the link for `seconds` once `viewer` decodes; the figures of the restore. The restore
    comes at a random moment between two reports: the reports keep step with the camera, whose
    periodic key frames would otherwise fall at the same place after every restore."""
    viewer.wait(lambda s: s.get("framesDecoded", 0) >= 3 * FPS, 60)
    net.outage()
    time.sleep(seconds)
    last = viewer.stats[-1]["ms"]
    down = viewer.wait(lambda s: s["ms"] > last)
    seen = time.monotonic()
    time.sleep(random.uniform(0, 2.0))
    restored = down["ms"] + 1000 * (time.monotonic() - seen)
    net.clear()
    back = viewer.wait(lambda s: s["ms"] > restored and
                       s["framesDecoded"] > down["framesDecoded"], 60)
    after = viewer.wait(lambda s: s["ms"] >= restored + 5000, 60)
    with viewer.cv:
        before = max((s for s in viewer.stats if s["ms"] < back["ms"]), key=lambda s: s["ms"])
    new = back["framesDecoded"] - before["framesDecoded"]
    resumed = max(before["ms"], back["ms"] - 1000.0 * new / FPS)
    return {"resume_ms": max(0.0, resumed - restored),
            "frames_5s": after["framesDecoded"] - down["framesDecoded"],
            "kept": after.get("reconnects", 0) == 0 and (after.get("framesSent") or 1) > 0,
            "sent": (after.get("framesSent"), down.get("framesSent"))}


def run_whep(tool, seconds):
    with netlab.Network(["sender", "viewer"]) as net:
        proc = wn.start_whep(tool, net.sender)
        try:
            with chromium.Browser("http://%s:%d/" % (net.sender.addr4, wn.PORT),
                                  netns=net.viewer, loopback=False) as b:
                r = outage(net, b, seconds)
                sent, before = r.pop("sent")
                r["kept"] = r["kept"] and sent is not None and before is not None and sent > before
                return r
        finally:
            wn.stop(proc)


def run_reference(seconds):
    with netlab.Network(["sender", "viewer"]) as net:
        sig = wn.Signalling(net.sender)
        try:
            flags = ["--use-fake-device-for-media-stream=fps=30", "--use-fake-ui-for-media-stream",
                     "--unsafely-treat-insecure-origin-as-secure=" + sig.base]
            with chromium.Browser(wn.page_url(sig.base, "send.html"), flags=flags,
                                  netns=net.sender, loopback=False) as s, \
                    chromium.Browser(wn.page_url(sig.base, "view.html"), netns=net.viewer,
                                     loopback=False) as v:
                s.wait(lambda x: x.get("sender"), 30)
                r = outage(net, v, seconds)
                r.pop("sent")
                r["kept"] = None
                return r
        finally:
            sig.close()


def main():
    args = sys.argv[1:]

    def option(name, default):
        if name in args:
            i = args.index(name)
            value = args[i + 1]
            del args[i:i + 2]
            return value
        return default

    outages = [float(x) for x in option("--outages", "2,5,10").split(",")]
    repeat = int(option("--repeat", "1"))
    reference = "--no-reference" not in args
    args = [a for a in args if a != "--no-reference"]
    build = args[0] if args else "build"
    tool = os.path.abspath(os.path.join(build, "tools", "lumora-whep", "lumora-whep"))
    if not os.path.exists(tool):
        sys.exit("lumora-whep is not built: " + tool)
    why = netlab.available()
    if why:
        sys.exit(why)
    print("%-8s %-12s %10s %10s %6s" % ("outage", "sender", "resume ms", "frames 5s", "kept"))
    for seconds in outages:
        for _ in range(repeat):
            runs = [("lumora-whep", run_whep, (tool, seconds))]
            if reference:
                runs.append(("chromium", run_reference, (seconds,)))
            for name, fn, fargs in runs:
                r = wn.guarded(fn, *fargs)
                if "error" in r:
                    print("%-8s %-12s %s" % ("%g s" % seconds, name, r["error"]))
                else:
                    kept = "-" if r["kept"] is None else ("yes" if r["kept"] else "NO")
                    print("%-8s %-12s %10.0f %10d %6s" % ("%g s" % seconds, name, r["resume_ms"],
                                                          r["frames_5s"], kept))
                sys.stdout.flush()


if __name__ == "__main__":
    main()
