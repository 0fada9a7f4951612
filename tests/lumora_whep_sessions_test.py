#!/usr/bin/env python3
"""End-to-end tests of what lumora-whep's sessions take and give back, and of what it does when the
process runs short of file descriptors or threads, with aiortc viewers.

    LUMORA_WHEP=build/tools/lumora-whep/lumora-whep python3 tests/lumora_whep_sessions_test.py

A session that ends, however it ends (DELETE, ICE that fails, a peer that vanishes without a word,
Ctrl+C), gives back every descriptor, socket, thread and byte it took: after many sessions the
process is back at the figures it had before them (/proc/PID/fd, /proc/PID/status). Near its
limits (RLIMIT_NOFILE, RLIMIT_NPROC) it refuses new viewers, and the ones already there keep
playing. $LUMORA_SESSION_CYCLES sets the number of sessions of each kind (20 by default; the
benchmark bench/webrtc_sessions.py runs 200).

Each run re-executes itself in a network namespace of its own with only loopback up.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import program  # noqa: E402
import webrtc_peers as wp  # noqa: E402
from program import TIMEOUT  # noqa: E402

TOOL = os.path.abspath(os.environ.get("LUMORA_WHEP", "build/tools/lumora-whep/lumora-whep"))
CYCLES = int(os.environ.get("LUMORA_SESSION_CYCLES", "20"))
# Sessions ended together in one round of the kinds that take seconds to notice (ICE that fails, a
# peer that vanishes): the server notices each only after its timeouts, so they run side by side.
ROUND = 10
# A viewer that vanishes is ended once nothing has come from it for --peer-timeout (30 s by
# default; the servers here take 8 s); this long is given to see it ended.
PEER_TIMEOUT = 8
GONE = PEER_TIMEOUT + 10

# How far above its figures before the cycles the process may end: a thread or descriptor that
# GStreamer keeps for the whole process and starts late, and memory that the allocator keeps for
# reuse. A session that kept what it took left 16 descriptors, 12 sockets, 2 threads and some
# 600 kB behind.
FD_MARGIN = 3
THREAD_MARGIN = 3
RSS_MARGIN_KB = 6 * 1024
# glibc's malloc gives threads arenas of their own, up to eight per processor, and keeps what each
# arena once held: as sessions start and end threads, new arenas appear and RSS creeps up by some
# 150 kB a session over the first hundreds, then flattens, with nothing leaked (with one arena it
# stays flat). The servers whose memory is measured run with two arenas, so that a leak stands out.
ARENAS = "2"
# The sanitizer builds keep freed memory aside and map shadow memory: RSS says nothing there.
MEASURE_RSS = not os.environ.get("LUMORA_SANITIZER_LOGS")
# ThreadSanitizer slows the encoder and GStreamer's threads so far that a dozen viewers of one
# process starve each other; the connection's own concurrency is tested under it in
# lumora/webrtc/gst.
REALTIME = os.environ.get("LUMORA_REALTIME", "1") == "1"


def needs_real_time(test):
    if not REALTIME:
        test.skipTest("many viewers at once need the programs to run in real time")

# The error text of a refused connection (gst::ErrResourcesExhausted).
EXHAUSTED = "too few file descriptors or threads are left for another peer connection"


def figures(pid):
    """What the process holds now: descriptors, sockets among them, threads, RSS in kB."""
    fds = 0
    sockets = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        fds += 1
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                sockets += 1
        except OSError:
            pass  # closed meanwhile
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    return {
        "fds": fds,
        "sockets": sockets,
        "threads": int(status["Threads"]),
        "rss_kb": int(status["VmRSS"].split()[0]),
    }


class Server(program.Program):
    """lumora-whep serving the pattern camera on a free loopback port, started through `prefix`
    (a command that runs it under other limits or as another user). Leaving a `with` stops it."""

    def __init__(self, prefix=(), **env):
        self.port = wp.free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        super().__init__(
            list(prefix) + [TOOL, "--listen", "127.0.0.1:%d" % self.port,
                            "--peer-timeout", str(PEER_TIMEOUT)],
            program.env(LUMORA_VIRTUAL_CAMERA="pattern", **env),
        )
        self.result = None
        try:
            wp.wait_for_http(self.base + "/", self.proc)
        except BaseException:
            self.kill()
            raise

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        """Ctrl+C, once; (status, standard output, standard error) as text."""
        if self.result is None:
            if self.proc.poll() is None:
                self.interrupt()
            code, out, err = self.finish()
            self.result = code, out.decode(errors="replace"), err.decode(errors="replace")
        return self.result

    def alive(self, location):
        """Whether the session at `location` is still there."""
        return wp.http("GET", self.base + location)[0] == 200

    def settled(self, baseline, seconds=10):
        """The figures once descriptors and threads are back within the margins of `baseline`, or
        the last ones after `seconds` (a thread ends a moment after its session)."""
        deadline = time.monotonic() + seconds
        while True:
            now = figures(self.pid)
            if (now["fds"] <= baseline["fds"] + FD_MARGIN
                    and now["threads"] <= baseline["threads"] + THREAD_MARGIN) \
                    or time.monotonic() > deadline:
                return now
            time.sleep(0.2)

    def __exit__(self, *exc):
        if self.result is None and self.proc.poll() is None:
            self.proc.kill()
        super().__exit__(*exc)


def post_offer(base, sdp):
    return wp.http("POST", base + "/whep", sdp.encode(), {"Content-Type": "application/sdp"})


async def orphan_offer(aiortc, candidates=True):
    """An offer whose peer is gone before the answer comes: its ICE checks go unanswered, or,
    without `candidates`, there is no address to check at all (the connection never starts)."""
    pc = aiortc.RTCPeerConnection()
    pc.addTransceiver("video", direction="recvonly")
    pc.addTransceiver("audio", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    await wp.gathered(pc)
    sdp = pc.localDescription.sdp
    await pc.close()
    if not candidates:
        sdp = "".join(line + "\r\n" for line in sdp.split("\r\n")
                      if line and not line.startswith(("a=candidate", "a=end-of-candidates")))
    return sdp


def wait_gone(test, server, locations, seconds):
    deadline = time.monotonic() + seconds
    left = list(locations)
    while left and time.monotonic() < deadline:
        left = [loc for loc in left if server.alive(loc)]
        time.sleep(0.2)
    test.assertEqual(left, [], "sessions not ended within %ss" % seconds)


def vanishing_viewers(url, count):
    """The child of `VanishingViewers`: `count` viewers of `url` that print "decoding" once each
    decodes, then watch until the process is killed."""
    aiortc = wp.setup_aiortc()
    viewers = wp.Viewers(aiortc)
    got = [viewers.view(url) for _ in range(count)]
    wp.wait_until(lambda: all(r is not None and r.frames >= 5 for _, r, _ in got), TIMEOUT,
                  "every viewer decodes")
    print("decoding " + " ".join(loc for _, _, loc in got), flush=True)
    while True:
        time.sleep(1)


class VanishingViewers:
    """Viewers in a process of their own, which `vanish` kills: their peer connections end without
    a word (no DTLS alert, no RTCP BYE, no DELETE), as when a machine drops off the network."""

    def __init__(self, url, count):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--vanishing-viewers", url, str(count)],
            stdout=subprocess.PIPE, env=program.env())
        line = wp.read_line(self.proc.stdout, time.monotonic() + TIMEOUT + 10)
        if line is None or not line.startswith(b"decoding "):
            self.vanish()
            raise AssertionError("the viewers did not start: %r" % line)
        self.locations = line.decode().split()[1:]

    def vanish(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class Watcher:
    """A viewer that watches throughout a test: `check` fails unless it still decodes."""

    def __init__(self, viewers, base):
        _, self.r, self.location = viewers.view(base + "/whep")
        self.check("starts")

    def check(self, what):
        before = self.r.frames
        wp.wait_until(lambda: self.r.frames >= before + 10, TIMEOUT, "the watcher decodes: " + what)


class SessionsTest(unittest.TestCase):
    def check_back_to_baseline(self, server, baseline, kind):
        got = server.settled(baseline)
        print("%s: %d sessions; before %s, after %s" % (kind, CYCLES, baseline, got),
              file=sys.stderr)
        self.assertLessEqual(got["fds"], baseline["fds"] + FD_MARGIN, got)
        self.assertLessEqual(got["sockets"], baseline["sockets"] + FD_MARGIN, got)
        self.assertLessEqual(got["threads"], baseline["threads"] + THREAD_MARGIN, got)
        if MEASURE_RSS:
            self.assertLessEqual(got["rss_kb"], baseline["rss_kb"] + RSS_MARGIN_KB, got)

    def run_cycles(self, kind, end_round):
        """`CYCLES` sessions ended by `end_round(server, viewers, n)`, which makes and ends `n` of
        them (`end_round.round` at a time), while a watcher keeps watching; the figures before
        (after `end_round.warmup` rounds, 1 by default, which load what GStreamer keeps for the
        process and take the allocator to the peak of a round) and after."""
        needs_real_time(self)
        aiortc = wp.setup_aiortc()
        with Server(MALLOC_ARENA_MAX=ARENAS) as server, wp.Viewers(aiortc) as viewers:
            watcher = Watcher(viewers, server.base)
            for _ in range(getattr(end_round, "warmup", 1)):
                end_round(server, viewers, max(2, end_round.round))
            baseline = server.settled(figures(server.pid), seconds=3)
            done = 0
            while done < CYCLES:
                n = min(CYCLES - done, end_round.round)
                end_round(server, viewers, n)
                done += n
            watcher.check("after the sessions")
            self.check_back_to_baseline(server, baseline, kind)
            code, out, err = server.stop()
        self.assertEqual(code, 0, err)

    def test_deleted_sessions_give_back_everything(self):
        def end_round(server, viewers, n):
            for _ in range(n):
                pc, r, location = viewers.view(server.base + "/whep")
                wp.wait_until(lambda: r is not None and r.frames >= 3, TIMEOUT, "frames")
                self.assertEqual(wp.http("DELETE", server.base + location)[0], 200)
                viewers.run(pc.close())
                viewers.pcs.remove(pc)
        end_round.round = 1
        self.run_cycles("DELETE", end_round)

    def test_sessions_whose_ice_fails_give_back_everything(self):
        # Rounds of peers whose checks go unanswered (ICE fails) and of peers without a candidate
        # (the connection never starts, and times out) in turn. Until it times out, a connection
        # that never started holds up to 4 MiB of video: the warm-up has a round of each.
        rounds = [0]

        def end_round(server, viewers, n):
            candidates = rounds[0] % 2 == 0
            rounds[0] += 1
            locations = []
            for _ in range(n):
                status, headers, body = post_offer(
                    server.base, viewers.run(orphan_offer(viewers.aiortc, candidates)))
                self.assertEqual(status, 201, body)
                locations.append(headers["Location"])
            wait_gone(self, server, locations, TIMEOUT)
        end_round.round = ROUND
        end_round.warmup = 2
        self.run_cycles("ICE failed", end_round)

    def test_sessions_of_vanished_peers_give_back_everything(self):
        def end_round(server, viewers, n):
            gone = VanishingViewers(server.base + "/whep", n)
            gone.vanish()
            wait_gone(self, server, gone.locations, GONE)
        end_round.round = ROUND
        self.run_cycles("peer vanished", end_round)

    def test_ctrl_c_ends_sessions_in_every_state(self):
        # Connected, connected to a peer that has vanished, checking ICE with a peer that never
        # answers, and just answered: Ctrl+C ends each and the program exits at once.
        aiortc = wp.setup_aiortc()
        with Server() as server, wp.Viewers(aiortc) as viewers:
            Watcher(viewers, server.base)
            gone = VanishingViewers(server.base + "/whep", 2)
            gone.vanish()
            for _ in range(2):
                status, _, body = post_offer(server.base, viewers.run(orphan_offer(aiortc)))
                self.assertEqual(status, 201, body)
            asked = server.interrupt()
            code, out, err = server.stop()
            took = time.monotonic() - asked
        self.assertEqual(code, 0, err)
        self.assertEqual(out.count(" joined"), 5, out)
        self.assertEqual(out.count(" left"), 5, out)
        self.assertLess(took, 10, "Ctrl+C took %.1f s" % took)


def refusal(test, server, status, body, usage):
    """Checks that a POST was refused for want of resources: 503 from a server that maps the
    refusal (its usage names --max-viewers), otherwise a 4xx/5xx naming it."""
    text = body.decode(errors="replace")
    if "--max-viewers" in usage:
        test.assertEqual(status, 503, text)
    else:
        test.assertIn(status, (400, 500, 503), text)
        test.assertIn(EXHAUSTED, text)


def user_threads(uid):
    """Threads of every process whose real user is `uid`, as RLIMIT_NPROC counts them."""
    n = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/status" % pid) as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        if int(status["Uid"].split()[0]) == uid:
            n += int(status["Threads"])
    return n


class ResourcesTest(unittest.TestCase):
    def fill_until_refused(self, server, limit_left):
        """Viewers join one after another, each kept, until one is refused (at most 40): the
        refusal must come, the server must live on, the first viewer must keep decoding; once some
        leave, a viewer may join again. `limit_left` gives the room left, for the messages."""
        needs_real_time(self)
        usage = subprocess.run([TOOL, "--help"], capture_output=True, text=True,
                               timeout=TIMEOUT).stdout
        aiortc = wp.setup_aiortc()
        with wp.Viewers(aiortc) as viewers:
            watcher = Watcher(viewers, server.base)
            kept = []
            refused = None
            for _ in range(40):
                try:
                    pc, r, location = viewers.view(server.base + "/whep")
                except AssertionError as e:  # what whep_view says of a POST that failed
                    refused = e
                    break
                wp.wait_until(lambda: r is not None and r.frames >= 1, TIMEOUT, "frames")
                kept.append(location)
                self.assertIsNone(server.proc.poll(), "the server ended")
            self.assertIsNotNone(refused, "never refused; room left: %s" % limit_left())
            self.assertGreater(len(kept), 0, "refused at once: %s" % (refused,))
            print("refused after %d viewers beside the watcher; %s" %
                  (len(kept), figures(server.pid)), file=sys.stderr)
            status, _, body = post_offer(server.base, viewers.run(orphan_offer(aiortc)))
            refusal(self, server, status, body, usage)
            self.assertIsNone(server.proc.poll(), "the server ended")
            watcher.check("after the refusal")
            # Admitted again once some have left.
            for location in kept[:3]:
                self.assertEqual(wp.http("DELETE", server.base + location)[0], 200)
            wp.wait_until(lambda: post_offer(server.base, viewers.run(orphan_offer(aiortc)))[0]
                          == 201, TIMEOUT, "a viewer admitted once others left")
            watcher.check("at the end")
        code, out, err = server.stop()
        self.assertEqual(code, 0, err)
        self.assertNotIn("GLib-ERROR", err)

    def test_new_viewers_are_refused_when_descriptors_run_short(self):
        prlimit = shutil.which("prlimit")
        if prlimit is None:
            self.skipTest("prlimit is missing (util-linux)")
        with Server([prlimit, "--nofile=256:256", "--"]) as server:
            self.fill_until_refused(server, lambda: 256 - figures(server.pid)["fds"])

    def test_new_viewers_are_refused_when_threads_run_short(self):
        # RLIMIT_NPROC holds a user other than root: the server runs as nobody, with a limit some
        # 80 threads above what it runs idle (measured in a first run): room for a few viewers.
        setpriv, prlimit = shutil.which("setpriv"), shutil.which("prlimit")
        if os.geteuid() != 0 or setpriv is None or prlimit is None:
            self.skipTest("needs root, setpriv and prlimit to run the server as another user")
        nobody = 65534
        as_nobody = [setpriv, "--reuid=%d" % nobody, "--regid=%d" % nobody, "--clear-groups", "--"]
        with tempfile.TemporaryDirectory() as home:
            os.chmod(home, 0o777)  # GStreamer's registry cache, for nobody
            with Server(as_nobody, HOME=home) as server:
                idle = user_threads(nobody)
                code, _, err = server.stop()
                self.assertEqual(code, 0, err)
            limit = idle + 80
            with Server([prlimit, "--nproc=%d:%d" % (limit, limit), "--"] + as_nobody,
                        HOME=home) as server:
                self.fill_until_refused(server, lambda: limit - user_threads(nobody))

if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--vanishing-viewers":
        vanishing_viewers(sys.argv[2], int(sys.argv[3]))
    program.main(tool=TOOL, private_network=True)
