"""Real WebRTC peers for the end-to-end tests and benchmarks of lumora-whep and lumora-whip.

Every WebRTC run happens in a network namespace of its own with only loopback up, so ICE gathers
and checks 127.0.0.1 alone and nothing leaves the machine: `program.enter_private_network()`
re-executes the calling script under `unshare -n` once. No STUN or TURN server is configured
anywhere.

aiortc (python3-aiortc) is the independent WebRTC stack: a WHEP viewer and a WHIP endpoint that
decode what they receive. One setting of it is adjusted here: it gathers the loopback address,
which it skips by default.
"""

import asyncio
import os
import threading
import time


def setup_aiortc(host=None):
    """Imports aiortc with loopback candidates gathered, or with `host` (a netlab host) that
    host's addresses instead (the setting is global: one such host per process)."""
    try:
        import aioice.ice
        import aiortc
    except ImportError as e:
        import unittest

        raise unittest.SkipTest("aiortc is missing (python3-aiortc): %s" % e)
    if host is None:
        aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    else:
        aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: (
            ([host.addr4] if use_ipv4 and host.addr4 else []) +
            ([host.addr6] if use_ipv6 and host.addr6 else []))
    return aiortc


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, body=None, headers=None, timeout=10, context=None):
    """(status, headers, body) of one request; HTTP errors are results, not exceptions. `context`:
    the ssl.SSLContext of an https URL."""
    import urllib.error
    import urllib.request

    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout, context=context) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def wait_for_http(url, proc, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError("the program ended early with %s" % proc.returncode)
        try:
            http("GET", url, timeout=1)
            return
        except OSError:
            time.sleep(0.1)
    raise AssertionError("nothing answers at " + url)


def wait_until(pred, seconds, what):
    deadline = time.monotonic() + seconds
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %ss waiting for: %s" % (seconds, what))
        time.sleep(0.05)


def read_line(stream, deadline):
    """One line of a child's output pipe, or None at its end or after `deadline` (monotonic)."""
    import select

    buf = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            return None
        c = os.read(stream.fileno(), 1)
        if not c:
            return buf or None
        buf += c
        if c == b"\n":
            return buf
    return None


def pattern_number(frame):
    """The frame number that the virtual camera's pattern carries in an aiortc/PyAV frame."""
    plane = frame.planes[0]
    w, h = frame.width, frame.height
    luma = bytes(plane)
    return pattern_number_from_luma(luma, plane.line_size, w, h)


def pattern_number_from_luma(luma, stride, width, height):
    block = (width // 32) & ~1
    if block < 2 or height < 2 * block:
        return None
    bits = []
    for band in range(2):
        row = []
        for i in range(32):
            total = 0
            count = 0
            for y in range(band * block + block // 4, band * block + block - block // 4):
                start = y * stride + i * block + block // 4
                seg = luma[start : start + block - 2 * (block // 4)]
                total += sum(seg)
                count += len(seg)
            row.append(total >= 128 * count if count else False)
        bits.append(row)
    if any(a == b for a, b in zip(bits[0], bits[1])):
        return None
    n = 0
    for b in bits[0]:
        n = (n << 1) | int(b)
    return n


class AioLoop:
    """An asyncio loop on a thread of its own, for aiortc beside blocking test code; with `host`
    (a netlab host), that thread and the threads it starts are in the host's network namespace."""

    def __init__(self, host=None):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self._run, args=(host,), daemon=True)
        self.thread.start()

    def _run(self, host):
        if host is None:
            self.loop.run_forever()
        else:
            with host.enter():
                self.loop.run_forever()

    def run(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)


class Viewers:
    """aiortc WHEP viewers on a loop of their own (in `host`'s namespace, as AioLoop). Leaving a
    `with` closes every viewer's connection, then the loop."""

    def __init__(self, aiortc, host=None):
        self.aiortc = aiortc
        self.loop = AioLoop(host)
        self.pcs = []

    def view(self, url, **kw):
        """A new viewer of `url`: what `whep_view` gives, run on the loop."""
        pc, receiver, location = self.loop.run(whep_view(self.aiortc, url, **kw))
        self.pcs.append(pc)
        return pc, receiver, location

    def run(self, coro):
        return self.loop.run(coro)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for pc in self.pcs:
            self.loop.run(pc.close())
        self.loop.close()


async def gathered(pc):
    for _ in range(100):
        if pc.iceGatheringState == "complete":
            return
        await asyncio.sleep(0.05)


class AudioReceiver:
    """Decodes a received audio track on the loop: its frames' rates and layouts, and up to
    `keep_seconds` of their samples (the first channel, as floats)."""

    def __init__(self, track, keep_seconds=3):
        self.frames = 0
        self.samples = 0
        self.formats = set()  # (sample rate, channels)
        self.kept = []
        self.keep = 48000 * keep_seconds
        self.task = asyncio.ensure_future(self._run(track))

    async def _run(self, track):
        import numpy

        try:
            while True:
                frame = await track.recv()
                self.frames += 1
                self.samples += frame.samples
                channels = len(frame.layout.channels)
                self.formats.add((frame.sample_rate, channels))
                if sum(len(k) for k in self.kept) < self.keep:
                    # Packed s16 as aiortc decodes: the channels interleaved.
                    data = frame.to_ndarray().reshape(-1)
                    self.kept.append(data[::channels].astype(numpy.float64) / 32768.0)
        except Exception:
            pass

    def strongest_frequency(self, rate=48000, skip_seconds=0.5):
        """The frequency (Hz) of the largest spectral peak of the kept samples, and their RMS level,
        past the first `skip_seconds`, when the decoder is still settling."""
        import numpy

        x = numpy.concatenate(self.kept) if self.kept else numpy.zeros(0)
        x = x[int(rate * skip_seconds) :]
        if len(x) < rate // 4:
            return None, 0.0
        rms = float(numpy.sqrt(numpy.mean(x * x)))
        spectrum = numpy.abs(numpy.fft.rfft(x * numpy.hanning(len(x))))
        return float(numpy.argmax(spectrum[1:]) + 1) * rate / len(x), rms


class Receiver:
    """Decodes a received video track on the loop, keeping what the tests look at."""

    def __init__(self, track, keep_numbers=False):
        self.frames = 0
        self.sizes = set()
        self.first_at = None
        self.numbers = []  # (frame number in the picture, monotonic time decoded)
        self.key_frames = []  # monotonic times at which key frames were decoded
        self.keep_numbers = keep_numbers
        self.task = asyncio.ensure_future(self._run(track))

    async def _run(self, track):
        try:
            while True:
                frame = await track.recv()
                now = time.monotonic()
                if self.first_at is None:
                    self.first_at = now
                self.frames += 1
                self.sizes.add((frame.width, frame.height))
                if frame.key_frame:
                    self.key_frames.append(now)
                if self.keep_numbers:
                    self.numbers.append((pattern_number(frame), now))
        except Exception:
            pass


async def whep_view(aiortc, url, keep_numbers=False, audio=None, headers=None, context=None,
                    reply=None):
    """Starts an aiortc viewer of the WHEP endpoint `url`; returns (pc, receiver, location).
    `headers` go with the offer beside its Content-Type; `context` is as for `http`.

    With `reply` (a dict), the offer says that it takes trickled candidates
    (`a=ice-options:trickle`, which aiortc does not say), and the offer sent, the reply's headers
    and the answer are put in reply["offer"], reply["headers"] and reply["answer"].

    With `audio` (a dict), the offer asks for audio too and an audio track that arrives is decoded
    by an `AudioReceiver` put in audio["r"]; the answer's SDP is put in audio["answer"]."""
    pc = aiortc.RTCPeerConnection()
    pc.addTransceiver("video", direction="recvonly")
    if audio is not None:
        pc.addTransceiver("audio", direction="recvonly")
    holder = {}

    @pc.on("track")
    def on_track(track):
        if track.kind == "audio":
            if audio is not None:
                audio["r"] = AudioReceiver(track)
            return
        holder["r"] = Receiver(track, keep_numbers)

    await pc.setLocalDescription(await pc.createOffer())
    await gathered(pc)
    loop = asyncio.get_running_loop()
    sent = dict(headers or {}, **{"Content-Type": "application/sdp"})
    offer = pc.localDescription.sdp
    if reply is not None:
        offer = offer.replace("t=0 0\r\n", "t=0 0\r\na=ice-options:trickle\r\n", 1)
        reply["offer"] = offer
    status, headers, body = await loop.run_in_executor(
        None, lambda: http("POST", url, offer.encode(), sent, context=context)
    )
    if reply is not None:
        reply["headers"], reply["answer"] = headers, body.decode()
    if status != 201:
        await pc.close()
        raise AssertionError("POST %s: %s %s" % (url, status, body.decode(errors="replace")))
    if audio is not None:
        audio["answer"] = body.decode()
    await pc.setRemoteDescription(
        aiortc.RTCSessionDescription(sdp=body.decode(), type="answer")
    )
    for _ in range(100):
        if "r" in holder:
            break
        await asyncio.sleep(0.05)
    return pc, holder.get("r"), headers.get("Location")


async def add_fragment(aiortc, pc, fragment):
    """Adds the candidates of a trickle ICE fragment (text) to the aiortc connection `pc`; how
    many."""
    from aiortc.sdp import candidate_from_sdp

    mid, n = None, 0
    for line in fragment.splitlines():
        if line.startswith("a=mid:"):
            mid = line[6:]
        elif line.startswith("a=candidate:"):
            c = candidate_from_sdp(line[len("a=candidate:"):])
            c.sdpMid = mid
            await pc.addIceCandidate(c)
            n += 1
    return n


class WhipEndpoint:
    """A WHIP endpoint on aiortc, on a loop of its own: takes one publisher's offer, answers, and
    decodes its video and audio (`receiver`, `audio`). With `trickle`, it takes trickle ICE
    fragments by PATCH of the session (ETag "1"), adding their candidates; without, PATCH gets 501.

    Records the offers (the last in `offer`), the Authorization header of every request, the
    requests' methods, every PATCH (its If-Match, Content-Type and body) and whether the session
    was deleted. With `host` (a netlab host), it listens on that host's IPv4 address and its peer
    connection lives in that host's namespace. Leaving a `with` closes it.
    """

    def __init__(self, aiortc, keep_numbers=False, status=201, trickle=True, host=None):
        import contextlib
        import http.server

        self.aiortc = aiortc
        self.loop = AioLoop(host)
        self.keep_numbers = keep_numbers
        self.status = status
        self.authorizations = []
        self.deleted = threading.Event()
        self.pc = None
        self.receiver = None
        self.audio = None
        self.offer = None
        self.offers = []
        self.methods = []
        self.patches = []  # (If-Match, Content-Type, body)
        self.trickle = trickle
        endpoint = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                endpoint.methods.append("POST")
                endpoint.authorizations.append(self.headers.get("Authorization"))
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if endpoint.status != 201:
                    self._reply(endpoint.status, b"go away\n", "text/plain")
                    return
                answer = endpoint.loop.run(endpoint._answer(body.decode()))
                self._reply(201, answer.encode(), "application/sdp", "/whip/session/1",
                            '"1"' if endpoint.trickle else None)

            def do_PATCH(self):
                endpoint.methods.append("PATCH")
                endpoint.authorizations.append(self.headers.get("Authorization"))
                body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
                endpoint.patches.append(
                    (self.headers.get("If-Match"), self.headers.get("Content-Type"), body))
                if not endpoint.trickle:
                    self._reply(501, b"no PATCH here\n", "text/plain")
                    return
                endpoint.loop.run(add_fragment(endpoint.aiortc, endpoint.pc, body))
                self._reply(204, b"", None)

            def do_DELETE(self):
                endpoint.methods.append("DELETE")
                endpoint.authorizations.append(self.headers.get("Authorization"))
                endpoint.deleted.set()
                self._reply(200, b"", "text/plain")

            def _reply(self, status, body, kind, location=None, etag=None):
                self.send_response(status)
                if kind:
                    self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                if location:
                    self.send_header("Location", location)
                if etag:
                    self.send_header("ETag", etag)
                self.end_headers()
                self.wfile.write(body)

        addr = host.addr4 if host is not None else "127.0.0.1"
        with host.enter() if host is not None else contextlib.nullcontext():
            self.server = http.server.ThreadingHTTPServer((addr, 0), Handler)
        self.url = "http://%s:%d/whip" % (addr, self.server.server_address[1])
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    async def _answer(self, offer):
        pc = self.aiortc.RTCPeerConnection()
        if self.pc is not None:
            await self.pc.close()
        self.pc = pc
        self.offer = offer
        self.offers.append(offer)

        @pc.on("track")
        def on_track(track):
            if track.kind == "audio":
                self.audio = AudioReceiver(track)
            else:
                self.receiver = Receiver(track, self.keep_numbers)

        await pc.setRemoteDescription(self.aiortc.RTCSessionDescription(sdp=offer, type="offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        await gathered(pc)
        return pc.localDescription.sdp

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        if self.pc is not None:
            self.loop.run(self.pc.close())
        self.loop.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
