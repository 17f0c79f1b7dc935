#!/usr/bin/env python3
# The release's bytes depend on its source and toolchain alone. Debian's
# reprotest builds the release twice, in copies of the checkout as it stands
# (uncommitted changes and history, none of its builds), the second time with
# every variation that this machine can give; the ZIP, its .sha256 and the
# buildinfo must be the same bytes, or diffoscope's report of where they differ
# is printed. Its file ordering variation, a disorderfs mount, lists every
# folder in reverse here (reprotest's own shuffle leaves a folder of two files
# as it was half the time).
#
#     reproducible.py CHECKOUT SUMMARY
#
# What a variation needs is tried first, with the commands reprotest would run
# (setarch, taskset, faketime, sudo to the build user, a UTS namespace, a
# disorderfs mount as the build user that unmounts again). One that fails is
# left out of both builds and named with the machine's own error; SUMMARY says
# so, or that all fourteen were varied, and scripts/test shows it at its end.
# Whatever the test mounted or started is gone when it ends, passed or failed,
# also at its own time bound.
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import types

import reprotest
import reprotest.build

BUILD_USER = "console-threads-build"  # made by scripts/test, as root
RELEASE = "build/windows-x86-release"
BUILD = "cmake --workflow --preset windows-x86-zip"
ARTIFACTS = f"{RELEASE}/*.zip {RELEASE}/*.zip.sha256 {RELEASE}/*.buildinfo"
BOUND = 280  # seconds, within CTest's 300: time left to clean up
SUDO = ["sudo", "-n"]  # reprotest 0.7.23's "sudo -h localhost" needs the host in /etc/hosts


def error_of(*commands):
    # Runs the commands in turn: None if all succeed, else the failed one's last words.
    for command in commands:
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as error:
            return str(error)
        said = (done.stderr + done.stdout).strip().splitlines() or [f"exit {done.returncode}"]
        if done.returncode:
            return said[-1]
    return None


def left_out(work):
    # Each variation that this machine cannot give, with the reason.
    arch, namespace = os.uname().machine, f"{work}/ns-uts"
    builder = [*SUDO, "-u", BUILD_USER, "-g", BUILD_USER]
    reasons = {"kernel": error_of(["setarch", arch, "--uname-2.6", "true"]),
               "aslr": error_of(["setarch", arch, "--uname-2.6", "-R", "true"]),  # kernel's setarch
               "num_cpus": error_of(["taskset", "-a", "-c", "0", "true"]),
               "time": error_of(["faketime", "+1days", "true"]),
               "user_group": "needs root" if os.geteuid() else error_of([*builder, "true"]),
               "domain_host": error_of(["touch", namespace],
                                       [*SUDO, "unshare", f"--uts={namespace}", "true"],
                                       [*SUDO, "nsenter", f"--uts={namespace}", "hostname", "x"],
                                       [*SUDO, "umount", namespace])}
    as_builder = [] if reasons["user_group"] else builder  # whom reprotest mounts as
    lower, upper = f"{work}/probe/lower", f"{work}/probe/upper"
    for folder in lower, upper:
        os.makedirs(folder)
        if as_builder:
            shutil.chown(folder, BUILD_USER, BUILD_USER)
    reasons["fileordering"] = error_of([*as_builder, "disorderfs", "-q", lower, upper],
                                       [*as_builder, "fusermount", "-u", upper])
    return {name: reason for name, reason in reasons.items() if reason}


def clean_up(work):
    # Unmounts whatever is still mounted below work, innermost first, and
    # ends what still runs there (a FUSE daemon whose unmount failed).
    with open("/proc/self/mounts") as mounts:
        points = [line.split()[1].replace("\\040", " ") for line in mounts]
    for point in sorted((p for p in points if p.startswith(work + "/")), reverse=True):
        if error_of(["fusermount", "-u", "-z", point]):
            error_of(["umount", "-l", point])
    for _ in range(50):  # until they are gone
        if error_of(["pkill", "-KILL", "-f", work]):  # none found
            break
        time.sleep(0.1)
    shutil.rmtree(work, ignore_errors=True)


def reproduce(work, source, leave_out):
    # What reprotest 0.7.23's own options cannot say is set in its module.
    variations = "+all" + "".join(f",-{name}" for name in leave_out)
    if "user_group" not in leave_out:
        variations += f",user_group.available+={BUILD_USER}:{BUILD_USER}"
    if "domain_host" not in leave_out:
        variations += ",domain_host.use_sudo=1"
    for name in leave_out:  # it runs setarch and taskset in both builds even when not varied
        reprotest.build.VARIATIONS[name] = lambda ctx, build, vary: build
    reprotest.build.SUDO = SUDO
    # Its disorderfs gets --shuffle-dirents=yes, in its own quoting: reversed here (see the top).
    reprotest.build.shlex = types.SimpleNamespace(**{**vars(shlex), "quote": lambda word: (
        "--reverse-dirents=yes --shuffle-dirents=no" if word == "--shuffle-dirents=yes"
        else shlex.quote(word))})
    os.environ["TMPDIR"] = work  # reprotest's own trees too, so clean_up finds their mounts
    return reprotest.run(["-v", "--store-dir", f"{work}/store", f"--variations={variations}",
                          "--source-root", source, BUILD, ARTIFACTS])


def main(checkout, summary):
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda number, _: sys.exit(f"stopped by signal {number}"))
    # reprotest's testbed takes SIGALRM for its own time-outs: a timer of ours instead.
    bound = threading.Timer(BOUND, os.kill, [os.getpid(), signal.SIGTERM])
    bound.start()
    work, checkout = os.path.realpath(tempfile.mkdtemp()), os.path.realpath(checkout)
    os.chmod(work, 0o755)  # the build user works below it
    try:
        shutil.copytree(checkout, f"{work}/source", symlinks=True,
                        ignore=lambda folder, _: ["build"] if folder == checkout else [])
        leave_out = left_out(work)
        lines = "".join(f"reproducible release: {line}\n" for line in (
            [f"not varied: {name} ({reason})" for name, reason in leave_out.items()]
            or [f"all {len(reprotest.build.VARIATIONS)} variations varied"]))
        with open(summary, "w") as out:
            out.write(lines)
        print(lines, flush=True)
        return reproduce(work, f"{work}/source", leave_out)
    finally:
        bound.cancel()
        clean_up(work)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
