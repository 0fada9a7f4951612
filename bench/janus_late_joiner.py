#!/usr/bin/env python3
"""How long a viewer that joins a Janus streaming mountpoint late waits for its first picture.

    python3 bench/janus_late_joiner.py [build-dir] [--joiners N]

lumora-rtp (the pattern camera, 640x480 at 30 frames per second, and the tone) feeds a Janus
streaming mountpoint that keeps no key frame for new viewers; one Chromium viewer watches from
the start, then N more join one after another, 0.5 to 2.5 s apart at random, each timing the span from its "start"
request to its first decoded frame. Two runs:

- with RTCP: the mountpoint has its RTCP ports, so a joiner's key-frame request reaches
  lumora-rtp, which answers it (periodic key frames only every 20 s). Target: at most 0.5 s.
- the reference, without RTCP: the mountpoint has no RTCP port, Janus can ask for nothing, and a
  joiner waits for lumora-rtp's periodic key frame (every 60 frames, the default: 2 s).

Runs in a network namespace of its own, like the tests.
"""

import os
import random
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import program  # noqa: E402


def late_joiners(count, key_interval, rtcp):
    import janus_mountpoint as jm
    from lumora_rtp_janus_test import Mountpoint

    times = []
    with tempfile.TemporaryDirectory(prefix="lumora-janus-bench-") as workdir:
        chain = Mountpoint(workdir, key_interval=key_interval, rtcp=rtcp)
        try:
            chain.viewer().wait(lambda s: s["framesDecoded"] > 0, 30)
            for _ in range(count):
                # A random pause: a fixed one would keep every joiner at the same point of the
                # periodic key frames.
                time.sleep(random.uniform(0.5, 2.5))
                v = chain.viewer()
                s = v.wait(lambda s: s["pictureMs"] is not None, 30)
                times.append(s["pictureMs"] / 1000)
                v.close()
                chain.viewers.remove(v)
        finally:
            chain.close()
            del jm
    return times


def main():
    args = sys.argv[1:]
    joiners = 8
    if "--joiners" in args:
        i = args.index("--joiners")
        joiners = int(args[i + 1])
        del args[i:i + 2]
    build = args[0] if args else "build"
    os.environ["LUMORA_RTP"] = os.path.abspath(
        os.path.join(build, "tools", "lumora-rtp", "lumora-rtp"))
    program.enter_private_network()
    import janus_mountpoint as jm

    if jm.janus_folders() is None:
        sys.exit("janus is not installed")
    jm.add_veth()
    print("late joiner's time to picture, %d joiners each (s)" % joiners)
    print("%-44s %8s %8s %8s" % ("", "median", "max", "min"))
    for name, key_interval, rtcp in (
            ("with RTCP (requests reach lumora-rtp)", 600, True),
            ("reference: no RTCP, key frame every 60", 60, False)):
        t = late_joiners(joiners, key_interval, rtcp)
        print("%-44s %8.3f %8.3f %8.3f" % (name, statistics.median(t), max(t), min(t)))
        print("  " + " ".join("%.3f" % x for x in t))


if __name__ == "__main__":
    main()
