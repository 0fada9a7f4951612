#!/usr/bin/env python3
"""What a WebRTC viewer of lumora-whep costs, and how long a frame takes from glass to decode.

    python3 bench/webrtc_viewers.py [build-dir] [--seconds S]

1. CPU per viewer. lumora-whep serves the pattern camera at 640x480, 30 frames per second; its
   CPU time (user + system, from /proc) is measured over S seconds with 0, 1, 2, 4 and 8 aiortc
   viewers. With no viewer the program does the capture, the conversion and the one x264 encode of
   the frames: that is the reference, measured in the same run. Each viewer beyond it adds
   packetizing, SRTP, ICE and RTCP; the table gives the cost per viewer as a share of the
   reference.
2. Glass-to-decode latency. This script is the camera: it writes I420 frames into a FIFO that
   lumora-whep reads as a file camera (delivered as soon as written), each frame carrying its
   number in the virtual camera's code (lumora/pkg/avfoundation/pattern.h), and notes when it
   wrote each one. An aiortc viewer reads the number back from every frame it decodes; the latency
   of a frame is the time from its write to its decode. Median and 90th percentile.

Runs in a network namespace of its own with only loopback up, like the tests.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import program  # noqa: E402
import webrtc_peers as wp  # noqa: E402

W, H, FPS = 640, 480, 30


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(tool, camera):
    port = wp.free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VORN_LOG_", "VORNS_LOG_"))}
    env["LUMORA_VIRTUAL_CAMERA"] = camera
    proc = subprocess.Popen(
        [tool, "--listen", "127.0.0.1:%d" % port], env=env, stdout=subprocess.DEVNULL
    )
    return proc, "http://127.0.0.1:%d" % port


def stop(proc):
    proc.send_signal(2)
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def cpu_per_viewer(tool, aiortc, seconds):
    proc, base = start(tool, "pattern:%d" % FPS)
    loop = wp.AioLoop()
    viewers = []
    rows = []
    try:
        wp.wait_for_http(base + "/", proc)
        time.sleep(2)  # the encoder has measured the rate and settled
        for n in (0, 1, 2, 4, 8):
            while len(viewers) < n:
                pc, r, _ = loop.run(wp.whep_view(aiortc, base + "/whep"))
                viewers.append((pc, r))
            wp.wait_until(lambda: all(r is not None and r.frames > 10 for _, r in viewers), 30,
                          "every viewer decodes")
            time.sleep(1)
            frames0 = [r.frames for _, r in viewers]
            c0, t0 = cpu_seconds(proc.pid), time.monotonic()
            time.sleep(seconds)
            c1, t1 = cpu_seconds(proc.pid), time.monotonic()
            decoded = [r.frames - f for (_, r), f in zip(viewers, frames0)]
            rows.append((n, (c1 - c0) / (t1 - t0), min(decoded) / (t1 - t0) if decoded else 0))
    finally:
        for pc, _ in viewers:
            loop.run(pc.close())
        loop.close()
        stop(proc)
    ref = rows[0][1]
    print("CPU of lumora-whep, %dx%d at %d fps, x264 veryfast 1 Mbit/s, %d s per row" %
          (W, H, FPS, seconds))
    print("%8s %14s %22s %26s" % ("viewers", "CPU (cores)", "per viewer (cores)",
                                  "per viewer / reference"))
    for n, c, fps in rows:
        if n == 0:
            print("%8d %14.3f %22s %26s   <- reference: capture + one encode" % (n, c, "-", "-"))
        else:
            per = (c - ref) / n
            print("%8d %14.3f %22.4f %25.1f%%   (slowest viewer decoded %.1f fps)" %
                  (n, c, per, 100 * per / ref, fps))


def code_plane(number, block, base):
    """The luma of frame `number`: the two code bands on top, a moving bar below."""
    rows = bytearray(base)
    light, dark = 235, 16
    for band in range(2):
        line = bytearray([128] * W)
        for i in range(32):
            bit = (number >> (31 - i)) & 1
            if band:
                bit ^= 1
            line[i * block:(i + 1) * block] = bytes([light if bit else dark]) * block
        for y in range(band * block, (band + 1) * block):
            rows[y * W:(y + 1) * W] = line
    x = (number * 8) % (W - 64)
    for y in range(3 * block, 3 * block + 64):
        rows[y * W + x:y * W + x + 64] = b"\xeb" * 64
    return bytes(rows)


def latency(tool, aiortc, seconds):
    block = (W // 32) & ~1
    base = bytes([100]) * (W * H)
    chroma = bytes([128]) * (W * H // 2)
    with tempfile.TemporaryDirectory() as d:
        fifo = os.path.join(d, "camera.fifo")
        os.mkfifo(fifo)
        written = {}
        stop_writing = threading.Event()

        def writer():
            with open(fifo, "wb", buffering=0) as f:
                start_at = time.monotonic()
                n = 0
                while not stop_writing.is_set():
                    frame = code_plane(n, block, base) + chroma
                    due = start_at + n / FPS
                    wait = due - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                    written[n] = time.monotonic()
                    try:
                        f.write(frame)
                    except BrokenPipeError:
                        return
                    n += 1

        proc, base_url = start(tool, "file:I420:%dx%d:0:%s" % (W, H, fifo))
        t = threading.Thread(target=writer, daemon=True)
        t.start()
        loop = wp.AioLoop()
        pc = None
        try:
            wp.wait_for_http(base_url + "/", proc)
            pc, r, _ = loop.run(wp.whep_view(aiortc, base_url + "/whep", keep_numbers=True))
            time.sleep(2)
            skip = len(r.numbers)
            time.sleep(seconds)
            samples = [(n, at) for n, at in r.numbers[skip:] if n is not None and n in written]
            lat = sorted(1000 * (at - written[n]) for n, at in samples)
            unread = sum(1 for n, _ in r.numbers[skip:] if n is None)
        finally:
            if pc is not None:
                loop.run(pc.close())
            loop.close()
            stop_writing.set()
            stop(proc)
            t.join(5)
    if not lat:
        print("glass-to-decode: no frame number read back")
        return
    print("glass-to-decode latency over %d frames (%d unreadable): median %.1f ms, "
          "90th percentile %.1f ms, min %.1f ms, max %.1f ms" %
          (len(lat), unread, statistics.median(lat), lat[int(0.9 * (len(lat) - 1))], lat[0],
           lat[-1]))


def main():
    args = [a for a in sys.argv[1:]]
    seconds = 10
    if "--seconds" in args:
        i = args.index("--seconds")
        seconds = float(args[i + 1])
        del args[i:i + 2]
    build = args[0] if args else "build"
    tool = os.path.abspath(os.path.join(build, "tools", "lumora-whep", "lumora-whep"))
    if not os.path.exists(tool):
        sys.exit("lumora-whep is not built: " + tool)
    program.enter_private_network()
    aiortc = wp.setup_aiortc()
    cpu_per_viewer(tool, aiortc, seconds)
    latency(tool, aiortc, seconds)


if __name__ == "__main__":
    main()
