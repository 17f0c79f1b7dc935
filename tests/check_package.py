#!/usr/bin/env python3
# Checks what a build installs, and the Windows release ZIP.
#
# check_package.py install BUILD_DIR PROGRAM_NAME
#     cmake --install into a new prefix: on POSIX the program under bin/,
#     needing no C++ library at run time, and README.md under
#     share/doc/console_threads/; on Windows (PROGRAM_NAME ending in .exe)
#     the program and README.txt at the top. Nothing else.
# check_package.py zip BUILD_DIR ZIP_NAME
#     cpack, into BUILD_DIR/package: a ZIP of that name holding one folder
#     named after it, with the .exe and README.txt at its top, the text in
#     CRLF lines, for a Windows user; a SHA-256 file beside it that checks; a
#     buildinfo beside it that, as scripts/buildinfo.py reads it for a
#     rebuild, gives the checkout's commit (marked where tracked files had
#     changed, also packed from a clone with one such change), this system's
#     Debian release and architecture, the hashes and sizes of the .exe and
#     the ZIP, and each package at its installed version, each once, the
#     toolchain's among them, with two that they depend on (cmake-data,
#     libc6); and that, changed as an attacker would (HOSTILE), is refused in
#     one escaped line naming why, status 2, by scripts/buildinfo.py read (or
#     install, which asks apt here); the escaper that the release check
#     prints a download with, its verdict's whole table, its work folder's
#     lock and its rebuild's session; an .exe of at most 20 KiB with no debug
#     information and no path of the build machine.
#     That the bytes are the same from any build of the same source is
#     reproducible.py's to show.
#     The ZIP is left unpacked in BUILD_DIR/package/unpacked, where its .exe,
#     alone in its folder, is run under Wine by the test package_runs.
import hashlib
import os
import re
import runpy
import shutil
import subprocess
import sys
import tempfile
import zipfile

from piped_run import Failure, check

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXE, README = "console_threads.exe", "README.txt"
MAX_EXE_BYTES = 20 * 1024
# The packages that make the release's bytes, which its buildinfo must name
# (the C compiler preprocesses the version resource), with two that they
# depend on (cmake-data, at cmake's own version; libc6).
TOOLCHAIN = [r"g\+\+-mingw-w64-i686(-posix|-win32)?", r"gcc-mingw-w64-i686(-posix|-win32)?",
             "binutils-mingw-w64-i686",
             "mingw-w64-i686-dev", "mingw-w64-common", "cmake", "zip", "cmake-data",
             "libc6(:.*)?"]
# A buildinfo changed as a download may be: (what, a pattern, its replacement,
# the refusal that names it[, the command of scripts/buildinfo.py that refuses it: read]).
HOSTILE = [
    ("a ZIP name that climbs", r"win32.zip\n", "win32.zip/../../x.zip\n", "not lines of SHA256"),
    ("a size with a leading zero", r" (\d+ console_threads.exe)", r" 0\1", "not lines of SHA256"),
    ("a tab in a version", r"zip \(= ", "zip (= 3.0\t-oDir::Cache=/tmp/x", "not printable ASCII"),
    ("escapes in the last line", r"win32.zip\n", "win32.zip\x1b[2J\x1b[Hthe same bytes\n",
     "not printable ASCII"),
    ("escapes in a field not read", "Version: ", "Version: \x1b]0;x\x07", "not printable ASCII"),
    ("a field twice", "Build-Architecture:",
     "Build-Distribution: debian 13 (trixie)\nBuild-Architecture:", "Build-Distribution is there"),
    ("a field twice, in another case", "Build-Architecture:", "commit: 0\nBuild-Architecture:",
     "field commit is there twice"),
    ("an option for a package", r" zip \(= ", " -ozip (= ", "not lines of PACKAGE"),
    ("a version of no syntax", r"zip \(= ", "zip (= x", "not lines of PACKAGE"),
    ("alternatives", r"zip \(= ", "unzip | zip (= ", "not lines of PACKAGE"),
    ("a package twice, once qualified", r" zip \(= ", " zip:amd64 (= 1),\n zip (= ",
     "names zip twice"),
    ("a field's name in another case", "Commit:", "commit:", "field Commit is not a commit's"),
    ("an abridged commit", "Commit: ", "Commit: 87f359a\nX-Commit: ", "not a commit's whole"),
    ("two ZIPs", r" console_threads.exe\n", " a.zip\n", "not one ZIP and other files"),
    ("a file twice", r"( \S+ \d+ console_threads.exe\n)", r"\1\1", "not one ZIP and other files"),
    ("two spaces after a colon", "Commit: ", "Commit:  ", "field Commit is not"),
    ("a second paragraph", r"Format: 1.0\n", "Format: 1.0\n\n", "line 2 is not a field"),
    ("a line of spaces", r"Format: 1.0\n", "Format: 1.0\n   \n", "not a field nor its"),
    ("no control file", r"Format: 1.0\n", "Format 1.0\n", "not a field nor its continuation"),
    ("a name that apt takes for a pattern", r" zip \(= ", " e. (= ", "no package e.", "install"),
    ("a buildinfo of 70 KB", "^", "x" * 70000 + "\n", "more than 65536 bytes"),
]
# A Windows user's README speaks of none of these.
BUILD_TALK = re.compile(rb"\b(apt|apt-get|cmake|cpack|wine|qemu|debian|linux|sha256sum)\b", re.I)


def read(path, mode="rb"):
    with open(path, mode) as file:
        return file.read()


def output(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def check_install(build, program):
    with tempfile.TemporaryDirectory() as prefix:
        output("cmake", "--install", build, "--prefix", prefix)
        expected = ([program, README] if program.endswith(".exe")
                    else [f"bin/{program}", "share/doc/console_threads/README.md"])
        installed = sorted(os.path.relpath(os.path.join(top, name), prefix)
                           for top, _, names in os.walk(prefix) for name in names)
        check(installed == sorted(expected), f"installed {installed}")
        program = os.path.join(prefix, expected[0])
        check(os.access(program, os.X_OK), "the program is not executable")
        if not program.endswith(".exe"):  # it loads no C++ runtime (a sanitizer's brings one)
            needed = re.findall(r"\(NEEDED\).*\[(.+)\]", output("readelf", "--dynamic", program))
            check(any(re.match("lib[at]san", name) for name in needed)
                  or needed and not [name for name in needed if "++" in name], f"it needs {needed}")


def check_zip(build, name):
    sys.path.insert(0, os.path.join(ROOT, "scripts"))
    import buildinfo  # the reader of scripts/rebuild-release, with Debian's python3-debian
    cpack = ["cpack", "--config", os.path.join(build, "CPackConfig.cmake")]
    made = os.path.join(build, "package")
    shutil.rmtree(made, ignore_errors=True)
    output(*cpack, "-B", made)
    zip_path, top = os.path.join(made, name), name[:-len(".zip")]
    zip_bytes, sums = read(zip_path), read(zip_path + ".sha256", "r")
    check(sums == f"{hashlib.sha256(zip_bytes).hexdigest()}  {name}\n",
          f"{name}.sha256 holds {sums!r}")
    with zipfile.ZipFile(zip_path) as archive:
        entries = sorted(entry for entry in archive.namelist() if not entry.endswith("/"))
        check(entries == sorted([f"{top}/{EXE}", f"{top}/{README}"]), f"the ZIP holds {entries}")
        archive.extractall(os.path.join(made, "unpacked"))
    folder = os.path.join(made, "unpacked", top)
    exe, readme = read(os.path.join(folder, EXE)), read(os.path.join(folder, README))
    check(readme.count(b"\n") == readme.count(b"\r\n") > 0, f"{README} is not in CRLF lines")
    talk = BUILD_TALK.findall(readme)
    check(not talk, f"{README} talks of building: {talk}")
    check(len(exe) <= MAX_EXE_BYTES, f"the .exe has {len(exe)} bytes, more than {MAX_EXE_BYTES}")
    check(b".debug" not in exe, "the .exe carries debug sections")
    for path in {ROOT, os.path.realpath(build)}:
        check(path.encode() not in exe, f"the .exe names {path}")

    # The buildinfo as a rebuild reads it, against this checkout, this system
    # and the files.
    info_path = zip_path[:-len(".zip")] + ".buildinfo"
    try:
        info = buildinfo.read(read(info_path))
    except buildinfo.Refusal as refusal:
        raise Failure(f"a rebuild refuses the buildinfo: {refusal}")
    commit = output("git", "-C", ROOT, "rev-parse", "HEAD").strip()
    changed = output("git", "-C", ROOT, "status", "--porcelain", "--untracked-files=no")
    expected = {"commit": commit + (buildinfo.NOT_COMMITTED if changed else ""),
                "release": output("sh", "-c", ". /etc/os-release && echo $VERSION_CODENAME"),
                "architecture": output("dpkg", "--print-architecture"),
                "checksums": [(hashlib.sha256(data).hexdigest(), str(len(data)), file)
                              for data, file in [(exe, EXE), (zip_bytes, name)]]}
    given = {key: info[key] for key in expected}
    check(given == {key: value if key == "checksums" else value.strip()
                    for key, value in expected.items()}, f"a rebuild reads {given}")
    names = list(info["packages"])
    for pattern in TOOLCHAIN:
        check(any(re.fullmatch(pattern, package) for package in names),
              f"the buildinfo names no {pattern} among {names}")
    for package, version in info["packages"].items():
        installed = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                                   capture_output=True, text=True).stdout
        check(version == installed,
              f"the buildinfo names {package} {version}, but {installed or 'none'} is installed")
    text = read(info_path, "r")

    def refused(what, path, refusal, command=()):  # buildinfo.py refuses path, naming why
        run = subprocess.run([f"{ROOT}/scripts/buildinfo.py", *(command or ["read"]), path],
                             capture_output=True, text=True)
        check(run.returncode == 2 and not run.stdout
              and re.fullmatch(r"[ -~]+\n", run.stderr) and refusal in run.stderr,
              f"{what}: status {run.returncode}, {run.stdout + run.stderr!r}")

    with tempfile.TemporaryDirectory() as work:
        for what, old, new, refusal, *command in HOSTILE:
            check(re.search(old, text), f"{what}: the buildinfo holds no {old!r}")
            with open(f"{work}/hostile", "w") as file:
                file.write(re.sub(old, new, text, count=1))
            refused(what, f"{work}/hostile", refusal, command)
        refused("a path through a file", f"{work}/hostile/x", "Not a directory")
        os.symlink(work, f"{work}/link")  # as root, refused as a link; else, as a folder
        refused("a link", f"{work}/link", "no link" if os.geteuid() == 0 else "not a file")
    refused("a file that cannot be read", "/proc/self/mem", "Input/output")

    # What the release check prints of a download, and its verdict's whole table: the
    # digests held and rebuilt, whether versions were missing; its status and words.
    check(buildinfo.shown("a\nb\u202e\\\x1b\xa0é".encode() + b"\xff")
          == "a\\x0ab\\u202e\\\\\\x1b\\xa0é\\xff", "shown leaves a character raw")
    release_check = runpy.run_path(f"{ROOT}/scripts/rebuild-release")
    exe, zip_, held = "the buildinfo's x.exe", "the buildinfo's x.zip", "/x (1).zip"
    a, b = ("a", 1), ("b", 1)  # (SHA256, SIZE), as short as the judge lets them be
    for given, rebuilt, missing, status, words in [
            ({exe: a, held: a}, {exe: a, held: a}, True, 0, f"the same bytes: {exe}, {held}"),
            ({exe: a}, {exe: a}, False, 0, f"the same bytes: {exe}; no ZIP was judged"),
            ({exe: a, held: b}, {exe: a, held: a}, True, 1, f"DIFFERENT bytes: {held} (SHA-256 b,"),
            ({held: a}, {held: None}, None, 1, f"DIFFERENT bytes: {held} (SHA-256 a, rebuilt none"),
            ({exe: b, held: a}, {exe: a, held: a}, False, 1, f"DIFFERENT bytes: {exe} "),
            ({exe: a, zip_: b}, {exe: a, zip_: a}, True, 2, "could not tell: ")]:
        judged = release_check["verdict"](given, rebuilt, missing)
        check(judged[0] == status and judged[1].startswith(words), f"{given} judged {judged}")

    # The work folder's lock, which a second check waits for, and the rebuild's
    # session, all of which ends with it: what it left running too (ended, if
    # not yet reaped: no program image left).
    lock, left_running = release_check["locked"](made), "sleep 60 >/dev/null 2>&1 & echo $!"
    waits = subprocess.run(["flock", "-n", f"{made}/lock", "true"]).returncode == 1
    status, left, _ = release_check["in_session"](["sh", "-c", left_running], lock.fileno())
    check(waits and status == 0 and not os.path.exists(f"/proc/{left}/exe"),
          f"a second check waits for the first: {waits}; status {status}; {left} left running")

    # Its commit marked where tracked files had changed, as above, and in a
    # clone with one tracked file changed, packed from that.
    with tempfile.TemporaryDirectory() as work:
        output("git", "clone", "-q", "--shared", ROOT, f"{work}/tree")
        with open(f"{work}/tree/README.md", "a") as readme:
            readme.write("A line not committed.\n")
        output(*cpack, "-B", work, "-D", f"CPACK_BUILDINFO_SOURCE_DIR={work}/tree")
        given = buildinfo.read(read(f"{work}/{top}.buildinfo"))["commit"]
        check(given == commit + buildinfo.NOT_COMMITTED, f"the buildinfo gives {given}")


if __name__ == "__main__":
    try:
        {"install": check_install, "zip": check_zip}[sys.argv[1]](*sys.argv[2:])
    except Failure as failure:
        sys.exit(f"{sys.argv[1]}: {failure}")
