#!/usr/bin/env python3
# Benchmark: build/program/console_threads against a yardstick, the same
# behaviour written as plainly as C allows (bench/yardstick.c). Both are run
# the same way in turn, A B A B ..., through pipes, and one table is printed.
#
#     bench/bench.py [--runs N]
#
# Builds what it needs first, with the build preset bench. Fewer than
# JUDGED_RUNS runs give figures but no verdicts: too few to judge a ratio.
import argparse
import os
import re
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from piped_run import Run, check  # noqa: E402

PROGRAMS = [os.path.join(ROOT, "build", "program", name)
            for name in ("console_threads", "yardstick")]
CPU_WINDOW = 0.5  # seconds of waiting over which CPU use is measured
JUDGED_RUNS = 30


def measure(program):
    # One run: the figures of one start, wait and stop.
    started = time.perf_counter()
    with Run(program) as run:
        run.read_prompt()
        to_prompt = time.perf_counter() - started
        pid = run.process.pid
        run.threads_start(5)
        before, window_start = run.cpu_seconds(), time.perf_counter()
        time.sleep(CPU_WINDOW)
        after, window = run.cpu_seconds(), time.perf_counter() - window_start
        with open(f"/proc/{pid}/status") as status:  # the peak resident size, in KiB
            resident = int(re.search(r"^VmHWM:\s+(\d+)", status.read(), re.M).group(1))
        # A wait with a time-out polls at growing intervals, which would be
        # measured too; a blocking one returns at the exit itself.
        watchdog = threading.Timer(10, run.kill)
        watchdog.start()
        stopping = time.perf_counter()
        run.process.stdin.write(b"5\n")
        run.process.stdin.flush()
        status = run.process.wait()
        stop_latency = time.perf_counter() - stopping
        watchdog.cancel()
        check(status == 1, f"{program}: status {status}")
    return {"prompt": to_prompt * 1e3, "stop": stop_latency * 1e3, "memory": resident,
            "controller": (after[pid] - before[pid]) / window * 100,
            "process": (sum(after.values()) - sum(before.values())) / window * 100}


def percentiles(values, *which):  # e.g. 25, 50, 75
    if len(values) == 1:  # every percentile of one value is that value
        return values * len(which)
    every = statistics.quantiles(values, n=100, method="inclusive")  # the 1st to the 99th
    return [every[p - 1] for p in which]


def spread(values, digits=3):
    if not values:
        return "-"
    low, median, high = percentiles(values, 25, 50, 75)
    return f"{median:.{digits}f} [{low:.{digits}f}-{high:.{digits}f}]"


def near(a, ratios):  # our figures a, and ours over the yardstick's, pair by pair
    return bool(ratios) and statistics.median(ratios) <= 1.1


def main():
    parser = argparse.ArgumentParser(description="Measures the program against a yardstick.")
    parser.add_argument("--runs", type=int, default=JUDGED_RUNS, help="runs of each program")
    options = parser.parse_args()
    if options.runs < 1:
        parser.error("--runs takes a count of 1 or more")
    for step in [["--preset", "program"], ["--build", "--preset", "bench"]]:
        subprocess.run(["cmake", *step], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    ours, theirs = zip(*([measure(program) for program in PROGRAMS] for _ in range(options.runs)))

    busy, within = min(4, os.cpu_count()) * 100, "median ratio within 10%"
    median = statistics.median
    rows = [  # label, key, digits, target, whether our figures and their ratios meet it
        ("time to prompt, ms", "prompt", 3, within, near),
        ("stop latency, ms", "stop", 3, within, near),
        ("peak resident, KiB", "memory", 0, within, near),
        ("controller CPU, % of a core", "controller", 2, "under 1", lambda a, _: median(a) < 1),
        ("process CPU, % of a core", "process", 1, f"{busy * 0.95:.0f} or more",
         lambda a, _: median(a) >= busy * 0.95)]
    judged = options.runs >= JUDGED_RUNS
    print(f"{options.runs} runs of each, taken in turn; {os.cpu_count()} cores; median "
          "[25th-75th percentile]" + ("" if judged else "; too few runs to judge"))
    print(f"{'figure':30} {'console_threads':26} {'yardstick':26}",
          f"{'ratio, pair by pair':26} target")
    for label, key, digits, target, meets in rows:
        a, b = [run[key] for run in ours], [run[key] for run in theirs]
        ratios = [x / y for x, y in zip(a, b) if y]
        verdict = ("met" if meets(a, ratios) else "MISSED") if judged else "not judged"
        print(f"{label:30} {spread(a, digits):26} {spread(b, digits):26} {spread(ratios):26} "
              f"{target}: {verdict}")
    tails = ["{:.3f} / {:.3f}".format(*percentiles([run["stop"] for run in side], 90, 99))
             for side in (ours, theirs)]
    print(f"{'stop latency p90 / p99, ms':30} {tails[0]:26} {tails[1]:26}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
