#!/usr/bin/env python3
# The release's bytes depend on its source and toolchain alone. Debian's
# reprotest builds the release twice, in copies of the checkout as it stands
# (uncommitted changes and history, none of its builds), the second time with
# every variation that this machine can give; the ZIP, its .sha256 and the
# buildinfo must be the same bytes, or diffoscope's report of where they differ
# is printed. reprotest shuffles folder listings, which for a folder of two
# files may come out as before, so where FUSE can be had the release is then
# built once more on a disorderfs mount that lists every folder in reverse, and
# must give the control build's bytes again.
#
#     reproducible.py CHECKOUT SUMMARY
#
# What a variation needs is tried first, with the very commands reprotest
# would run (setarch, taskset, faketime, sudo to the build user, a UTS
# namespace, a disorderfs mount as the build user that unmounts again). One
# that fails is left out of both builds, and named with the machine's own
# error; SUMMARY gets a line for each of the fourteen, which scripts/test
# shows at its end. Whatever the test mounted or started is gone when it
# ends, passed or failed, also at its own time bound.
import filecmp
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import reprotest
import reprotest.build

BUILD_USER = "console-threads-build"  # made by scripts/test, as root
RELEASE = "build/windows-x86-release"
BUILD = "cmake --workflow --preset windows-x86-zip"
ARTIFACTS = f"{RELEASE}/*.zip {RELEASE}/*.zip.sha256 {RELEASE}/*.buildinfo"
BOUND = 280  # seconds, within CTest's 300: time left to clean up
SUDO = ["sudo", "-n"]  # reprotest 0.7.23's "sudo -h localhost" needs the host in /etc/hosts


def error_of(*commands):
    # Runs the commands in turn; None if all succeed, else the failed one's last words.
    for command in commands:
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as error:
            return f"{command[0]}: {error}"
        if done.returncode != 0:
            said = (done.stderr + done.stdout).strip().splitlines()
            return said[-1] if said else f"{' '.join(command)}: exit status {done.returncode}"
    return None


def unavailable(work):
    # Each variation this machine cannot give, with the reason.
    arch = os.uname().machine
    builder = [*SUDO, "-u", BUILD_USER, "-g", BUILD_USER]
    reasons = {
        "kernel": error_of(["setarch", arch, "--uname-2.6", "true"]),
        "aslr": error_of(["setarch", arch, "-R", "true"]),
        "num_cpus": error_of(["taskset", "-a", "-c", "0", "true"]),
        "time": error_of(["faketime", "+1days", "true"]),
        "user_group": (f"needs root and the user {BUILD_USER}, which scripts/test makes"
                       if os.geteuid() != 0 else error_of([*builder, "true"])),
    }
    namespace = os.path.join(work, "ns-uts")
    reasons["domain_host"] = error_of(
        ["touch", namespace], [*SUDO, "unshare", f"--uts={namespace}", "true"],
        [*SUDO, "nsenter", f"--uts={namespace}", "hostname", "reprotest-probe"],
        [*SUDO, "umount", namespace])
    # disorderfs runs as the build user where that varies, as reprotest runs it.
    probe = tempfile.mkdtemp(dir=work)
    os.chmod(probe, 0o755)
    as_builder = [] if reasons["user_group"] else builder
    for name in ["lower", "upper"]:
        os.mkdir(os.path.join(probe, name))
        if as_builder:
            shutil.chown(os.path.join(probe, name), BUILD_USER, BUILD_USER)
    reasons["fileordering"] = error_of(
        [*as_builder, "disorderfs", "-q", f"{probe}/lower", f"{probe}/upper"],
        [*as_builder, "fusermount", "-u", f"{probe}/upper"])
    if reasons["kernel"] and not reasons["aslr"]:
        reasons["aslr"] = "rides on the kernel variation's setarch, left out"
    return {name: reason for name, reason in reasons.items() if reason}


def clean_up(work):
    # Unmounts whatever is still mounted below work, innermost first, and
    # ends what still runs there (a FUSE daemon whose unmount failed).
    with open("/proc/self/mounts") as mounts:
        points = [line.split()[1].replace("\\040", " ") for line in mounts]
    for point in sorted((p for p in points if p.startswith(work + "/")), reverse=True):
        if error_of(["fusermount", "-u", "-z", point]):
            error_of(["umount", "-l", point])
    subprocess.run(["pkill", "-KILL", "-f", work], stderr=subprocess.DEVNULL)
    shutil.rmtree(work, ignore_errors=True)


def reprotest_run(left_out, work, source):
    variations = "+all" + "".join(f",-{name}" for name in left_out)
    if "user_group" not in left_out:
        variations += f",user_group.available+={BUILD_USER}:{BUILD_USER}"
    if "domain_host" not in left_out:
        variations += ",domain_host.use_sudo=1"
    for name in left_out:  # kernel and num_cpus would still run their tools in both builds
        reprotest.build.VARIATIONS[name] = lambda ctx, build, vary: build
    reprotest.build.SUDO = SUDO
    os.environ["TMPDIR"] = work  # reprotest's own trees too, so clean_up finds their mounts
    return reprotest.run(["-v", "--store-dir", os.path.join(work, "store"),
                          f"--variations={variations}", "--source-root", source, BUILD, ARTIFACTS])


def reversed_build(work, source):
    # The release built on a mount that lists every folder in reverse.
    mount = os.path.join(work, "reversed")
    os.mkdir(mount)
    subprocess.run(["disorderfs", "-q", "--reverse-dirents=yes", "--shuffle-dirents=no",
                    source, mount], check=True)
    build = subprocess.run(BUILD, shell=True, cwd=mount, capture_output=True, text=True)
    if build.returncode != 0:
        print(build.stdout, build.stderr)
        return 1
    control = os.path.join(work, "store", "control", "source-root")
    names = sorted(os.listdir(os.path.join(control, RELEASE)))
    differ = [name for name in names if not filecmp.cmp(
        os.path.join(control, RELEASE, name), os.path.join(mount, RELEASE, name), shallow=False)]
    if differ:
        print(f"built on a mount that lists folders in reverse, {differ} differ:", flush=True)
        subprocess.run(["diffoscope", *(os.path.join(top, RELEASE, differ[0])
                                        for top in (control, mount))])
        return 1
    print("built on a mount that lists folders in reverse: the same bytes")
    return 0


def on_signal(number, _):
    raise SystemExit(f"stopped by signal {number}")


def main(checkout, summary):
    for number in (signal.SIGALRM, signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, on_signal)
    signal.alarm(BOUND)
    work, checkout = os.path.realpath(tempfile.mkdtemp()), os.path.realpath(checkout)
    os.chmod(work, 0o755)  # the build user works below it
    try:
        source = os.path.join(work, "source")
        shutil.copytree(checkout, source, symlinks=True,
                        ignore=lambda folder, _: ["build"] if folder == checkout else [])
        left_out = unavailable(work)
        lines = ([f"not varied: {name} ({reason})" for name, reason in left_out.items()]
                 or [f"all {len(reprotest.build.VARIATIONS)} variations varied"])
        with open(summary, "w") as out:
            out.write("".join(f"reproducible release: {line}\n" for line in lines))
        print("\n".join(lines), flush=True)
        status = reprotest_run(left_out, work, source)
        if status == 0 and "fileordering" not in left_out:
            status = reversed_build(work, source)
        return status
    finally:
        signal.alarm(0)
        clean_up(work)


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
