#!/usr/bin/env python3
"""Runs Google Benchmark programs in alternated rounds and prints medians.

Each round runs every given program once (the order turned round every other
round, so that neither always comes first) and reads its JSON report. At the
end every benchmark's median over the rounds is printed for the fields asked
for, with the 1-minute load average at the start of each round, the file
system of TMPDIR and the CPU placement of this process (taskset).

  bench/alternate.py --rounds 7 --field real_time --field cpu_time \\
      -- build/bench/unpack/bench_unpack --benchmark_filter='BM_(Unpack/1/1|MemcpyOfRaw/1)$'

Several programs are separated by '--'; their benchmarks are then named with the
program's place first ('[0] BM_X', '[1] BM_X'), so that two builds of one program
can be alternated. --ratio A B prints, per round, the
median of A's field over B's (names as the report gives them) and the ratio of
the medians over the rounds.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile


def load1():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def placement():
    cpus = sorted(os.sched_getaffinity(0))
    return "unpinned" if len(cpus) == os.cpu_count() else "taskset -c " + ",".join(map(str, cpus))


def file_system(path):
    out = subprocess.run(["df", "-T", path], capture_output=True, text=True).stdout.splitlines()
    return out[-1].split()[1] if len(out) > 1 else "?"


def run(program):
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        done = subprocess.run(program + ["--benchmark_out=" + out.name,
                                         "--benchmark_out_format=json"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            sys.exit(f"{' '.join(program)} failed:\n{done.stderr}")
        report = json.load(open(out.name))
    values = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        values.setdefault(name, []).append(b)
    # One entry a benchmark: its median aggregate where there is one, else its run.
    return {n: next((b for b in bs if b.get("aggregate_name") == "median"), bs[-1])
            for n, bs in values.items()}


def main():
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--field", action="append", default=[])
    parser.add_argument("--ratio", nargs=2, action="append", default=[], metavar=("A", "B"))
    args = parser.parse_args(argv[:split])
    programs, current = [], []
    for a in argv[split + 1:]:
        if a == "--":
            programs.append(current)
            current = []
        else:
            current.append(a)
    if current:
        programs.append(current)
    fields = args.field or ["real_time"]
    rounds, loads = [], []
    for r in range(args.rounds):
        loads.append(load1())
        merged = {}
        order = list(enumerate(programs))
        for i, p in (order if r % 2 == 0 else list(reversed(order))):
            # Programs that share benchmark names (two builds of one program) are
            # told apart by their place on the command line.
            merged.update({(f"[{i}] " if len(programs) > 1 else "") + n: b
                           for n, b in run(p).items()})
        rounds.append(merged)
    tmp = os.environ.get("TMPDIR", "/tmp")
    print(f"rounds {args.rounds}, load {min(loads):.1f} - {max(loads):.1f} "
          f"(each round: {', '.join(f'{l:.1f}' for l in loads)}), "
          f"TMPDIR {tmp} on {file_system(tmp)}, {placement()}")
    names = list(rounds[0])
    for name in names:
        cells = []
        for f in fields:
            vals = [r[name][f] for r in rounds if name in r and f in r[name]]
            if vals:
                unit = rounds[0][name].get("time_unit", "") if f.endswith("_time") else ""
                cells.append(f"{f} {statistics.median(vals):.4g}{unit} "
                             f"({min(vals):.4g} - {max(vals):.4g})")
        print(f"{name}: " + "; ".join(cells))
    for a, b in args.ratio:
        for f in fields:
            per = [r[a][f] / r[b][f] for r in rounds if a in r and b in r and r[b][f]]
            ma = statistics.median(r[a][f] for r in rounds)
            mb = statistics.median(r[b][f] for r in rounds)
            print(f"{a} / {b} ({f}): ratio of medians {ma / mb:.3f}; per round "
                  + ", ".join(f"{x:.2f}" for x in per))


if __name__ == "__main__":
    main()
