#!/usr/bin/env python3
"""What a lumora-whep session costs while it runs, and what it leaves behind once it ends.

    python3 bench/webrtc_sessions.py [build-dir] [--cycles N] [--kinds delete,ice,vanished]

For each way a session ends (DELETE; ICE that fails, in rounds of peers whose checks go unanswered
and of peers without a candidate; a peer that vanishes without a word), lumora-whep serves the
pattern camera to one watching aiortc viewer, runs a first round of that kind (what GStreamer
keeps for the process, the allocator's peak of a round), then N more sessions. The reference, in
the same run, is the process before those N sessions; the table gives the descriptors, sockets,
threads and RSS after them, and what one session left behind on average. The cost of one running
session is measured beside the watcher. The server runs with glibc's default allocator settings
(many arenas; see tests/lumora_whep_sessions_test.py) unless --arenas is given.

Runs in a network namespace of its own with only loopback up, like the tests.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import program  # noqa: E402
import webrtc_peers as wp  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--cycles", type=int, default=200)
    ap.add_argument("--kinds", default="delete,ice,vanished")
    ap.add_argument("--arenas", default=None, help="MALLOC_ARENA_MAX for the server")
    ap.add_argument("--tool", default=None, help="the lumora-whep to measure")
    args = ap.parse_args()
    tool = os.path.abspath(args.tool or os.path.join(args.build, "tools/lumora-whep/lumora-whep"))
    os.environ["LUMORA_WHEP"] = tool
    program.enter_private_network()
    import lumora_whep_sessions_test as t

    aiortc = wp.setup_aiortc()
    env = {"MALLOC_ARENA_MAX": args.arenas} if args.arenas else {}

    class Checks:
        def assertEqual(self, a, b, msg=None):
            if a != b:
                raise AssertionError("%r != %r: %s" % (a, b, msg))

    checks = Checks()

    def delete(server, viewers, n):
        for _ in range(n):
            pc, r, location = viewers.view(server.base + "/whep")
            wp.wait_until(lambda: r is not None and r.frames >= 3, t.TIMEOUT, "frames")
            wp.http("DELETE", server.base + location)
            viewers.run(pc.close())
            viewers.pcs.remove(pc)

    rounds = [0]

    def ice(server, viewers, n):
        candidates = rounds[0] % 2 == 0
        rounds[0] += 1
        locations = []
        for _ in range(n):
            _, headers, _ = t.post_offer(server.base,
                                         viewers.run(t.orphan_offer(aiortc, candidates)))
            locations.append(headers["Location"])
        t.wait_gone(checks, server, locations, 60)

    def vanished(server, viewers, n):
        gone = t.VanishingViewers(server.base + "/whep", n)
        gone.vanish()
        t.wait_gone(checks, server, gone.locations, 60)

    kinds = {"delete": (delete, 1, "DELETE"), "ice": (ice, t.ROUND, "ICE failed"),
             "vanished": (vanished, t.ROUND, "peer vanished")}
    print("lumora-whep %s, %d sessions of each kind, MALLOC_ARENA_MAX=%s" %
          (tool, args.cycles, args.arenas or "default"))
    print("%-14s %-26s %-26s %s" % ("kind", "before (fds/sock/thr/MB)", "after",
                                    "left per session (fds/sock/thr/kB)"))
    for name in args.kinds.split(","):
        end_round, size, label = kinds[name]
        rounds[0] = 0
        with t.Server(**env) as server, wp.Viewers(aiortc) as viewers:
            idle = t.figures(server.pid)
            watcher = t.Watcher(viewers, server.base)
            if name == "delete":
                running = t.figures(server.pid)
                print("one running session: %+d fds, %+d sockets, %+d threads, %+d kB "
                      "(the first, beside an idle server)" %
                      (running["fds"] - idle["fds"], running["sockets"] - idle["sockets"],
                       running["threads"] - idle["threads"], running["rss_kb"] - idle["rss_kb"]))
            for _ in range(2 if name == "ice" else 1):
                end_round(server, viewers, max(2, size))
            time.sleep(2)
            before = t.figures(server.pid)
            done = 0
            while done < args.cycles:
                n = min(size, args.cycles - done)
                end_round(server, viewers, n)
                done += n
            watcher.check("after the sessions")
            time.sleep(2)
            after = t.figures(server.pid)
            server.stop()

        def row(f):
            return "%d/%d/%d/%.1f" % (f["fds"], f["sockets"], f["threads"], f["rss_kb"] / 1024)

        per = {k: (after[k] - before[k]) / args.cycles for k in after}
        print("%-14s %-26s %-26s %.2f/%.2f/%.2f/%.0f" % (
            label, row(before), row(after), per["fds"], per["sockets"], per["threads"],
            per["rss_kb"]), flush=True)


if __name__ == "__main__":
    main()
