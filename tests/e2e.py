#!/usr/bin/env python3
# End-to-end cases: the built program, driven through pipes as a script
# would drive it, and at a terminal as a person types at it.
#
#     e2e.py --program PATH [--wine] [--wrapped PATH] --list
#     e2e.py --program PATH [--wine] [--wrapped PATH] CASE
#     e2e.py [--prompt-bound S] CASE --command COMMAND...
#     e2e.py --program PATH [--wine] soak [--runs N] [--seed S]
#
# The last runs a command line that ends in the program, such as the run
# command in a new system (scripts/check-bare-machine), whose first prompt may
# take a while to come.
#
# Every step of a case has its own time bound, so a program that hangs fails
# that case and is killed.
#
# The soak: many runs of the program back to back (1000 by default), each fed
# a random input: byte strings of any value and of lengths up to a megabyte,
# with or without a 5, half of them ending in a lone CR, some ending in end of
# input and some held open. Each run must end as the program promises: status
# 1 at the first 5; status 5 at the end of an input without one; still running
# while such an input is held open, and status 1 once a 5 follows; and once it
# has ended, nothing that it started still runs (under Wine, the soak keeps one
# wineserver up itself, outside every run, so that no run starts one). It
# prints its seed, the count of each outcome and every failure; run I of seed S
# is the first of seed S+I, which --seed S+I --runs 1 replays.
import argparse
import collections
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

from piped_run import SETTLE, STEP_BOUND, Failure, Run, check

# Each case by name: its function of the run and the options, and what it
# needs of its run: args, env and program (each a function of the options),
# terminal, unwritable; wrapped: only where the program's calls can be
# wrapped (--wrapped, which CTest always gives); traced: standard error to a
# file, run.trace, where the program's calls are traced (under Wine, or by the
# POSIX build's --wrapped).
CASES = {}
RUNS_ON = "runs on"  # an outcome: the program still runs when the case ends


def play(run, options, first, close, then, outcome):
    # The prompt; first, and the input closed if close; then, once the program
    # is seen to run on; and the outcome, each (POSIX, Windows) where the two differ.
    def on_this_build(value):
        if not isinstance(value, tuple):
            return value
        posix, windows = value
        return windows if options.wine else posix
    run.read_prompt(options.prompt_bound)
    run.send(on_this_build(first), close)
    if then is not None:
        run.keeps_running()
        run.send(then)
    expected = on_this_build(outcome)
    if isinstance(expected, set):  # any one of these outcomes, "runs on" among them
        time.sleep(SETTLE)
        if run.process.poll() is None:
            return run.keeps_running()  # and still, a moment later
        expected = expected - {RUNS_ON}
    run.ends_with(expected)


def scripted(name, *script, **needs):
    CASES[name] = (lambda run, options: play(run, options, *script)), needs


# Each case: what arrives first, whether the input then ends, what is typed
# once the program is seen to run on (None: nothing), and the status to end
# with (None: any). While the input stays open, what has arrived must be
# enough.
for script in [
        ("prompt_then_five", b"5\n", False, None, 1),
        ("other_line_discarded_then_five", b"hello, 1234 6789 \n", False, b"5\n", 1),
        ("five_mid_line_stops_at_once", b"ab5cd\n", False, None, 1),
        ("five_without_line_end", b"5", False, None, 1),
        ("five_then_lone_carriage_return", b"5\r", False, None, 1),  # Enter as a lone CR
        ("lone_carriage_return_then_five_later", b"abc\r", False, b"5", 1),
        # Neither 0xFF nor Ctrl+Z (0x1A) may be taken for the end of input.
        ("bytes_of_every_value_are_discarded",
         bytes(b for b in range(256) if b != ord("5")) * 4, False, b"5\n", 1),
        ("waits_while_input_stays_open", b"", False, b"5\n", 1),
        ("end_of_input_at_once", b"", True, None, 5),
        ("end_of_input_after_lines_without_five",  # over 1 MiB
         b"hello\n1234\n\n" + b"no stop key here\n" * 65536, True, None, 5)]:
    scripted(*script)
scripted("arguments_change_nothing", b"", False, b"x\n5\n", 1,
         args=lambda options: ["5", "--help", "-", "C:\\New\\*.xxx"])
# A standard output that cannot be written: the prompt is lost, nothing else.
for how in ["reader gone", "/dev/full", "closed"]:
    scripted(f"output_{how.strip('/').replace('/', '_').replace(' ', '_')}", b"5\n", False,
             None, 1, unwritable=how)
# A thread start that fails: the prompt is out, and the status follows at once
# with the input open. POSIX: the program linked with a pthread_create that
# fails; Windows: its copy whose KERNEL32 is a stand-in that fails CreateThread.
for position, status in enumerate([4, 6, 2, 3]):
    scripted(f"worker_{position}_fails_to_start", b"", False, None, status,
             wrapped=True, program=lambda options: options.wrapped,
             env=lambda options, position=position: {"FAIL_THREAD_START_AT": str(position)})

# At a terminal, as a person types once the prompt shows: the keys typed
# first, those typed once the program is seen to run on, and the outcome.
# Enter is a CR, as a terminal sends it.
for name, keys, then, outcome in [
        ("line_then_five", b"hello\r", b"5\r", 1),
        ("five_mid_line", b"ab5cd\r", None, 1),
        ("five_waits_for_enter", b"5", b"\r", 1),  # a terminal passes on whole lines
        # The end-of-input key at the start of a line: Ctrl+D; on Windows Ctrl+Z,
        # Enter, which Windows' console reports as the end of input (5), and
        # Wine's console, in Wine 8 and 10, drops (the program runs on).
        ("end_of_input_key", (b"\x04", b"\x1a\r"), None, (5, {5, RUNS_ON})),
        # Ctrl+C: SIGINT; under Wine it ends, with whatever status Wine gives.
        ("ctrl_c_ends_it", b"\x03", None, (-signal.SIGINT, None))]:
    scripted(f"terminal_{name}", keys, False, then, outcome, terminal=True)


def typed_before_the_prompt(run, options):
    run.send(b"early\n5\n")
    run.read_prompt()
    run.ends_with(1)


def four_workers_spin_while_waiting(run, options):
    # Told apart by their time on a processor: a sanitizer's runtime runs a
    # thread of its own, which sleeps, as the controller does in its read.
    # Under Wine each Windows thread is a thread of the wine process, the
    # controller its first, so the Windows program is counted alike.
    run.read_prompt()
    run.threads_start(5)  # a controller and four workers, which start after the prompt
    before = run.cpu_seconds()
    run.keeps_running()
    spinning = sorted(thread for thread, seconds in run.cpu_seconds().items()
                      if seconds - before.get(thread, 0) > SETTLE / 10)
    check(len(spinning) == 4 and run.process.pid not in spinning,
          f"threads {spinning} spin while it waits; expected four, the controller "
          f"({run.process.pid}) not among them")
    run.send(b"5\n")
    run.ends_with(1)


# A call that a trace shows, as Wine's relay channel writes it and
# tests/wrapped_calls.cpp after it: "THREAD:Call DLL.NAME(ARGUMENT,...)
# ret=CALLER", then "THREAD:Ret  DLL.NAME() retval=RESULT ret=CALLER".
TRACED = re.compile(r"(?m)^(\w+):(Call|Ret ) [\w.]+\.(wcscpy|wcscat|CreateThread|"
                    r"WaitForMultipleObjects|CloseHandle)\((.*)\)(?: retval=(\w+))? ret=(\w+)$")


def calls_in_their_order(run, options):
    # The program's own calls of those functions, in the order made by its
    # first thread; under Wine, the thread that loaded it, and only those made
    # from its image (not the C runtime's, nor Wine's, nor those of the Wine
    # processes that it may start). Before the exit status: the three paths
    # composed in the record, four routines started on it, each with a handle,
    # one wait for all four with no time-out, and their handles closed in
    # start order.
    play(run, options, b"5\n", False, None, 1)
    run.trace.seek(0)
    trace = run.trace.read().decode(errors="replace")
    main_thread, low, high = f"{run.process.pid:04x}", 0, float("inf")
    if options.wine:
        import pefile
        header = pefile.PE(options.program, fast_load=True).OPTIONAL_HEADER
        low, high = header.ImageBase, header.ImageBase + header.SizeOfImage
        main_thread = re.search(r'^(\w+):trace:loaddll:\w+ Loaded L"[^"]*\\'
                                rf'{re.escape(os.path.basename(options.program))}" at', trace,
                                re.M)[1]
    # Each call of the thread's from the image, its Ret line the next: what it
    # calls in turn is called from outside the image.
    lines = [line for line in TRACED.findall(trace)
             if line[0] == main_thread and low <= int(line[5], 16) < high]
    calls = [(name, [int(given.split()[0], 16) for given in arguments.split(",")], result)
             for (_, _, name, arguments, _, _), (*_, result, _) in zip(lines[::2], lines[1::2])]
    names = " ".join(name for name, _, _ in calls)
    check([kind for _, kind, *_ in lines] == ["Call", "Ret "] * len(calls) and re.fullmatch(
        r"(wcs(cpy|cat) )+(CreateThread ){4}WaitForMultipleObjects( CloseHandle){4}", names),
        f"the program's calls: {names}")
    composing, starts, (_, wait, _), closes = calls[:-9], calls[-9:-5], calls[-5], calls[-4:]
    record, handles = starts[0][1][3], [int(handle, 16) for _, _, handle in starts]
    buffer = 260 * (2 if options.wine else 4)  # bytes in a path buffer of wide characters
    for what, given, expected in [
            ("paths composed at", sorted({arguments[0] for _, arguments, _ in composing}),
             [record + i * buffer for i in range(3)]),
            ("started on", [arguments[3] for _, arguments, _ in starts], [record] * 4),
            ("null handles", handles.count(0), 0),
            ("a wait for N handles, all, ms", [wait[i] for i in (0, 2, 3)], [4, 1, 0xFFFFFFFF]),
            ("closed", [arguments[0] for _, arguments, _ in closes], handles)]:
        check(given == expected, f"{what} {given}, expected {expected}")


CASES["typed_before_the_prompt"] = typed_before_the_prompt, {}
CASES["four_workers_spin_while_waiting"] = four_workers_spin_while_waiting, {}
CASES["calls_in_their_order"] = calls_in_their_order, {
    "traced": True, "wrapped": True,
    "program": lambda options: None if options.wine else options.wrapped,
    "env": lambda options: {"WINEDEBUG": "+loaddll,+relay", "TRACE_CALLS": "1"}}


def soak_run(options, rng):
    # One run on a random input, held open or not; returns its outcome.
    data = rng.randbytes(int(2 ** rng.uniform(0, 20)) - 1).replace(b"5", b"6")
    if rng.random() < 0.5:  # a 5 somewhere, anything after it
        at = rng.randrange(len(data) + 1)
        data = data[:at] + b"5" + rng.randbytes(rng.randrange(64)) + data[at:]
    if rng.random() < 0.5:  # Enter as a lone CR, last of what arrives
        data += b"\r"
    held_open = rng.random() < 0.5
    outcome = ("stopped at 5" if b"5" in data else
               "ran on, then stopped at 5" if held_open else "ended with the input")
    ran_on, ended = outcome == "ran on, then stopped at 5", outcome == "ended with the input"
    with Run(options.program, options.wine) as run:
        play(run, options, data, not held_open, b"5" if ran_on else None, 5 if ended else 1)
    left = left_behind(run.process.pid)
    if left:
        os.killpg(run.process.pid, signal.SIGKILL)
    check(not left, f"processes {left} of the run still run after it ended")
    return outcome


def left_behind(session):
    # The processes of a run's own session still alive, after 2 s to end.
    deadline = time.monotonic() + 2
    while (found := [line.split()[0] for line in subprocess.run(
            ["ps", "-o", "pid=,stat=", "-s", str(session)], capture_output=True,
            text=True).stdout.splitlines() if not line.split()[1].startswith("Z")]) \
            and time.monotonic() < deadline:
        time.sleep(0.05)
    return found


def soak(options):
    # Many runs back to back, each on a random input (see the top of this file).
    print(f"soak of {options.program}, seed {options.seed}", flush=True)
    if options.wine:
        subprocess.run(["wineserver", "-p60"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # or one is up
    outcomes, failures = collections.Counter(), []
    for seed in range(options.seed, options.seed + options.runs):
        try:
            outcomes[soak_run(options, random.Random(seed))] += 1
        except Failure as failure:
            failures.append(f"--seed {seed} --runs 1: {failure}")
    print(f"{options.runs} runs: {dict(outcomes)}, {len(failures)} failed", *failures, sep="\n")
    return 1 if failures else 0


def available(options):
    return [name for name, (_, needs) in CASES.items() if options.wrapped or "wrapped" not in needs]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program")
    parser.add_argument("--prompt-bound", type=float, default=STEP_BOUND)
    parser.add_argument("--wine", action="store_true", help="run a Windows program under Wine")
    parser.add_argument("--wrapped", help="the program linked with wrapped_calls.cpp (POSIX), "
                        "or its copy whose KERNEL32 is a stand-in (Windows)")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?", help="a case of --list, or soak")
    parser.add_argument("--runs", type=int, default=1000, help="soak: how many runs")
    parser.add_argument("--seed", type=int, default=random.randrange(2 ** 32), help="soak")
    parser.add_argument("--command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    if options.list:
        print(";".join(available(options)))
        return 0
    if options.case == "soak":
        return soak(options)
    if options.case not in available(options):
        parser.error(f"no case {options.case!r} here; see --list")
    function, needs = CASES[options.case]

    def needed(key, default=None):
        return needs.get(key, lambda options: default)(options)
    command = options.command or [needed("program") or options.program, *needed("args", ())]
    with Run(command[0], options.wine, command[1:], needed("env"), needs.get("unwritable"),
             needs.get("terminal"), needs.get("traced") and tempfile.TemporaryFile()) as run:
        try:
            function(run, options)
        except Failure as failure:
            return f"{options.case}: {failure}"  # on standard error, status 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
