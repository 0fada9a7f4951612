#!/usr/bin/env python3
"""The kernels beside their references, as ratios of times, from one run of the benchmarks.

    python3 bench/ratios.py BUILD [BUILD ...] [--emulator "qemu-aarch64 -L SYSROOT"]
                            [--repetitions N] [--min-time S] [--filter REGEX] [--stat min]

Runs bench_scale, bench_convert and bench_decode of each build directory (under the emulator when
one is given, as for an arm64 build on another machine) and prints, per kernel, its time divided
by the time of the reference that does the same work in the same run (libyuv, or libswscale for
bicubic scaling): 1.0 is as fast, 2.0 twice as slow. With several builds (for instance before and
after a change) the columns stand side by side, the programs of the builds taking turns so that
a busy machine weighs on all alike; within a program the repetitions of all benchmarks are
interleaved at random. Times are medians over the repetitions (or minima, with --stat min).

Pairs:
  bench_scale    <format>/<filter>/<size>/lumora  against  .../libyuv or .../swscale
  bench_convert  BM_<work>_lumora/<w>/<h>         against  every BM_<work>_libyuv*/<w>/<h>
  bench_decode   BM_YUY2ToI420/<w>/<h>/best       against  BM_LibyuvYUY2ToI420/<w>/<h>
                 (and SplitYUY2 against LibyuvYUY2ToI422)
"""
import argparse
import json
import re
import shlex
import subprocess
import sys
from collections import defaultdict

PROGRAMS = ("bench_scale", "bench_convert", "bench_decode")


def run(build, program, emulator, args):
    cmd = shlex.split(emulator) + [f"{build}/bench/{program}", "--benchmark_format=json",
                                   f"--benchmark_repetitions={args.repetitions}",
                                   f"--benchmark_min_time={args.min_time}",
                                   "--benchmark_enable_random_interleaving=true"]
    if args.filter:
        cmd.append(f"--benchmark_filter={args.filter}")
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    times = defaultdict(list)
    if not out.strip():  # the filter matched none of this program's benchmarks
        return {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "aggregate" or "error_occurred" in b:
            continue
        times[b["run_name"]].append(b["real_time"])
    pick = min if args.stat == "min" else (lambda t: sorted(t)[len(t) // 2])
    medians = {name: pick(t) for name, t in times.items()}
    # Of the builds of the interleaved loops, the one in use (the last this CPU runs).
    best = {}
    for name in medians:
        m = re.fullmatch(r"(BM_(?:YUY2ToI420|SplitYUY2)/\d+/\d+)/(\d+)", name)
        if m and int(m.group(2)) >= best.get(m.group(1), -1):
            best[m.group(1)] = int(m.group(2))
    for key, k in best.items():
        medians[f"{key}/best"] = medians[f"{key}/{k}"]
    return medians


def pairs(times):
    """(kernel, reference) name pairs found among the measured benchmarks."""
    out = []
    for name in times:
        m = re.fullmatch(r"([^/]+/[^/]+/[^/]+)/lumora", name)
        if m:
            for ref in ("libyuv", "swscale"):
                if f"{m.group(1)}/{ref}" in times:
                    out.append((name, f"{m.group(1)}/{ref}"))
        m = re.fullmatch(r"BM_(\w+?)_lumora/(.+)", name)
        if m:
            refs = [r for r in times
                    if re.fullmatch(rf"BM_{m.group(1)}_libyuv\w*/{re.escape(m.group(2))}", r)]
            out += [(name, r) for r in sorted(refs)]
        m = re.fullmatch(r"BM_(YUY2ToI420|SplitYUY2)/(\d+/\d+)/best", name)
        if m:
            ref = {"YUY2ToI420": "LibyuvYUY2ToI420", "SplitYUY2": "LibyuvYUY2ToI422"}[m.group(1)]
            if f"BM_{ref}/{m.group(2)}" in times:
                out.append((name, f"BM_{ref}/{m.group(2)}"))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("builds", nargs="+")
    p.add_argument("--emulator", default="")
    p.add_argument("--repetitions", type=int, default=3)
    p.add_argument("--min-time", default="0.1")
    p.add_argument("--filter", default="")
    p.add_argument("--stat", choices=("median", "min"), default="median",
                   help="time of a benchmark over its repetitions (min on a machine that is busy)")
    args = p.parse_args()
    results = [dict() for _ in args.builds]
    for program in PROGRAMS:
        for i, build in enumerate(args.builds):
            results[i].update(run(build, program, args.emulator, args))
    union = {}
    for t in results:
        union.update(t)
    rows = sorted(pairs(union))
    width = max((len(f"{k} / {r}") for k, r in rows), default=20)
    head = "".join(f"  {b[-18:]:>18}" for b in args.builds)
    print(f"{'kernel / reference':<{width}}{head}")
    for kernel, ref in rows:
        label = f"{kernel} / {ref}"
        cells = ""
        for t in results:
            cells += f"  {t[kernel] / t[ref]:>18.2f}" if kernel in t and ref in t else f"  {'-':>18}"
        print(f"{label:<{width}}{cells}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
