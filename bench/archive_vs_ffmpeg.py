#!/usr/bin/env python3
"""End to end: `archive` recording a raw YUY2 file beside ffmpeg + libx264 with the same x264
settings, at several frame sizes, run pairs interleaved in one run.

    python3 bench/archive_vs_ffmpeg.py --archive build/examples/archive/archive --repetitions 5

For each size a test clip (ffmpeg's testsrc2, 300 frames at 30 fps, YUY2) is made once in the
work directory. Each repetition runs both programs on it, in an order that alternates from one
repetition to the next, and takes from each run: wall time, CPU time (user + system of the whole
process and its threads), peak resident memory (the kernel's maximum RSS), the size of the H.264
output and its PSNR against the clip. Frames are renumbered on both sides of the comparison
(`setpts=N`), so frame n of the output is paired with frame n of the clip whatever timestamps the
stream declares. The table gives medians over the repetitions and the ratio lumora / ffmpeg.

archive reads the clip through the virtual file camera (`file:YUY2:WxH:0:PATH`: unpaced, the
declared rate 30); it asks for 1 Mbit/s, a key frame at least every 60 frames, preset medium,
tune zerolatency, profile high, which ffmpeg is given too. ffmpeg keeps x264's automatic thread
count unless --ffmpeg-threads names one; --match-threads adds a third contestant, ffmpeg at the
thread count that archive's stream states (x264's sliced threads cut each picture into as many
slices, which moves quality and size), and a second table against it. The x264 option strings of
the outputs are printed so that any other difference shows. Every stream must decode to as many
pictures as the clip has.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

SIZES = ["320x240", "640x480", "1280x720", "1920x1080"]


def run_measured(cmd, env=None):
    """Runs cmd; returns wall seconds, CPU seconds and peak RSS in MiB, failing loudly."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed with status {proc.returncode}:\n{err}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def make_clip(path, size, frames):
    if os.path.exists(path):
        return
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={size}:rate=30", "-frames:v", str(frames), "-pix_fmt",
                    "yuyv422", "-f", "rawvideo", path + ".part"], check=True)
    os.rename(path + ".part", path)


def decoded_frames(h264):
    """The number of pictures an independent decoder gets out of the stream."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=nb_read_frames", "-of", "csv=p=0", h264],
        capture_output=True, text=True, check=True).stdout.strip()
    return int(out) if out.isdigit() else -1


def psnr(h264, clip, size, clip_frames):
    """PSNR of the decoded stream against the clip: the average of all planes and the luma's, and
    the frames decoded.

    Both sides are renumbered (setpts=N) so that picture n meets picture n whatever the stream
    declares, and the comparison stops at the shorter side; a stream with another frame count than
    the clip is reported and fails the run, since its pairs would not line up.

    The clip's chroma is reduced to 4:2:0 by ffmpeg's scaler for the comparison, the same scaler
    that feeds ffmpeg's encoder, while archive reduces it by averaging row pairs: at high quality
    (small frames) that difference, not the encoding, dominates the chroma planes. The luma is the
    clip's own bytes on both sides, so its PSNR compares the encoders alone."""
    out = subprocess.run(
        ["ffmpeg", "-hide_banner", "-nostats", "-i", h264, "-f", "rawvideo", "-pix_fmt",
         "yuyv422", "-s", size, "-i", clip, "-lavfi",
         "[0:v]settb=1/30,setpts=N[a];[1:v]settb=1/30,setpts=N,format=yuv420p[b];"
         "[a][b]psnr=shortest=1", "-f", "null", "-"],
        capture_output=True, text=True, check=True).stderr
    m = re.search(r"PSNR y:([\d.inf]+) u:[\d.inf]+ v:[\d.inf]+ average:([\d.inf]+)", out)
    if m is None:
        sys.exit(f"no PSNR for {h264}:\n{out}")
    frames = decoded_frames(h264)
    if frames != clip_frames:
        sys.exit(f"{h264}: {frames} pictures decoded, the clip has {clip_frames}")
    return float(m.group(2)), float(m.group(1)), frames


def x264_options(h264):
    with open(h264, "rb") as f:
        head = f.read(1 << 16)
    m = re.search(rb"options: ([ -~]+)", head)
    return m.group(1).decode() if m else "(none)"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--archive", default="build/examples/archive/archive")
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--sizes", nargs="+", default=SIZES)
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--workdir", default="build/e2e")
    ap.add_argument("--ffmpeg-threads", default=None,
                    help="x264 threads for ffmpeg instead of its automatic count")
    ap.add_argument("--match-threads", action="store_true",
                    help="also run ffmpeg with the x264 thread count that archive's stream states")
    args = ap.parse_args()
    archive = os.path.abspath(args.archive)
    os.makedirs(args.workdir, exist_ok=True)
    print(f"load average at start: {open('/proc/loadavg').read().split()[:3]}, "
          f"{os.cpu_count()} cores, {args.repetitions} repetitions")

    rows = []
    for size in args.sizes:
        clip = os.path.join(args.workdir, f"src_{size}.yuyv")
        make_clip(clip, size, args.frames)
        outs = {"lumora": os.path.join(args.workdir, f"lumora_{size}.h264"),
                "ffmpeg": os.path.join(args.workdir, f"ffmpeg_{size}.h264"),
                "ffmpeg-t": os.path.join(args.workdir, f"ffmpeg_t_{size}.h264")}
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VORN_LOG_", "VORNS_"))}
        env["LUMORA_VIRTUAL_CAMERA"] = f"file:YUY2:{size}:0:{os.path.abspath(clip)}"
        ff = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
              "-pix_fmt", "yuyv422", "-s", size, "-r", "30", "-i", clip, "-pix_fmt", "yuv420p",
              "-c:v", "libx264", "-preset", "medium", "-tune", "zerolatency", "-profile:v",
              "high", "-b:v", "1000k", "-maxrate", "1000k", "-bufsize", "2000k", "-g", "60"]

        def command(who):
            if who == "lumora":
                return [archive, outs["lumora"]], env
            threads = args.ffmpeg_threads
            if who == "ffmpeg-t":
                # archive's own count, as its stream states it (archive runs first in the first
                # repetition).
                threads = re.search(r"\bthreads=(\d+)", x264_options(outs["lumora"])).group(1)
            return ff + (["-threads", threads] if threads else []) + ["-f", "h264", outs[who]], None

        who_all = ["lumora", "ffmpeg"] + (["ffmpeg-t"] if args.match_threads else [])
        m = {k: {"wall": [], "cpu": [], "rss": [], "bytes": [], "psnr": [], "psnr_y": [],
                 "frames": []}
             for k in who_all}
        for rep in range(args.repetitions):
            order = who_all if rep % 2 == 0 else who_all[1:] + who_all[:1]
            for who in order:
                cmd, e = command(who)
                wall, cpu, rss = run_measured(cmd, e)
                p, p_y, frames = psnr(outs[who], clip, size, args.frames)
                for key, val in (("wall", wall), ("cpu", cpu), ("rss", rss),
                                 ("bytes", os.path.getsize(outs[who])), ("psnr", p),
                                 ("psnr_y", p_y), ("frames", frames)):
                    m[who][key].append(val)
        print(f"\n{size}: x264 options")
        for who in who_all:
            print(f"  {who}: {x264_options(outs[who])}")
        rows.append((size, {who: {k: statistics.median(v) for k, v in m[who].items()}
                            for who in m}, m))

    print(f"\nload average at end: {open('/proc/loadavg').read().split()[:3]}")
    for ref in ["ffmpeg", "ffmpeg-t"]:
        if ref not in rows[0][1]:
            continue
        label = "its automatic threads" if ref == "ffmpeg" else "archive's thread count"
        print(f"\nmedians against ffmpeg at {label} (lumora | ffmpeg | ratio; PSNR: difference "
              "in dB; frames decoded)")
        print(f"{'size':>10} {'wall s':>22} {'CPU s':>22} {'peak RSS MiB':>24} "
              f"{'bytes':>26} {'PSNR dB':>22} {'PSNR Y dB':>22} {'frames':>10}")
        for size, med, _ in rows:
            a, b = med["lumora"], med[ref]

            def cell(k, fmt):
                return f"{a[k]:{fmt}} {b[k]:{fmt}} {a[k] / b[k]:5.2f}"

            print(f"{size:>10} {cell('wall', '7.2f'):>22} {cell('cpu', '7.2f'):>22} "
                  f"{cell('rss', '8.1f'):>24} {cell('bytes', '9.0f'):>26} "
                  f"{a['psnr']:7.2f} {b['psnr']:7.2f} {a['psnr'] - b['psnr']:+5.2f} "
                  f"{a['psnr_y']:7.2f} {b['psnr_y']:7.2f} {a['psnr_y'] - b['psnr_y']:+5.2f} "
                  f"{int(a['frames']):>4} {int(b['frames']):>4}")
    print("\nevery repetition (cpu, rss, psnr):")
    for size, _, m in rows:
        for who in m:
            print(f"  {size} {who:>8}: cpu {['%.2f' % v for v in m[who]['cpu']]}; rss "
                  f"{['%.0f' % v for v in m[who]['rss']]}; psnr "
                  f"{['%.2f' % v for v in m[who]['psnr']]}")


if __name__ == "__main__":
    main()
