#!/usr/bin/python3
# The release's buildinfo, and the one place that knows its format: a Debian
# control file of one paragraph, in the spirit of Debian's .buildinfo, written
# with Debian's own library for the format (python3-debian), as Debian's
# python3 has it (a python3 of another origin may come first on PATH).
#
#     buildinfo.py write FILE SOURCE VERSION EXE ZIP TOOL_OR_FOLDER...
#         (cmake/buildinfo.cmake, as cpack makes the release) writes FILE: the
#         commit and the time that the ZIP's entries carry (CONSOLE_THREADS_COMMIT
#         and SOURCE_DATE_EPOCH), this Debian release and architecture, the
#         package of each tool and of each file in each folder (but DLLs, which
#         the program, linked statically, never takes), and each package that
#         those depend on, in turn, at its installed version; and the SHA-256
#         and size of EXE and of ZIP. A dependency on alternatives ("a | b") is
#         left out: which of them a system has is the system's choice, not the
#         toolchain's. It holds no build time, host or path. Then it names each
#         of those packages that apt here offers at a newer version, which a
#         rebuild may not find: upgrade it before a release.
#     buildinfo.py read FILE
#         nothing, where a rebuild takes FILE; else why not, as below.
#     buildinfo.py install FILE APT_OPTION...
#         what a rebuild installs, as apt with those options (the rebuild's
#         own archives) offers it: "install NAME=VERSION" for each package that
#         FILE names, and for each that one of them needs at an exact version
#         that FILE does not name, in turn; "install NAME" and a line "NOT the
#         buildinfo's version: ..." for each version that the archives lack.
#
# FILE is read as a download, written by anyone, by a reader of our own that
# reads only what a rebuild and its judge need: the commit (Commit), the Debian
# release and architecture (Build-Distribution, Build-Architecture), the
# packages at their versions (Installed-Build-Depends), the files' names, sizes
# and SHA-256 (Checksums-Sha256); each there once, in write's form: its name
# as write gives it, "NAME: VALUE" or "NAME:" and its lines; the commit's whole
# name, each package once by its name, at an exact version (its name and
# version as Debian policy has them), each file's name with no path, sizes in
# decimal. Of the rest, only the file's bounds: at most MAX_BYTES, printable
# ASCII and line feeds alone, one paragraph ending in a line feed whose lines
# are each a field (each name once, in any case) or its continuation. No other value is
# read, shown or judged. Anything else is refused in one line, status 2, what
# it shows escaped (shown, the one escaper of what a download says).
import errno
import glob
import hashlib
import os
import platform
import re
import stat
import subprocess
import sys
from collections import Counter

MAX_BYTES = 64 * 1024  # a real buildinfo has a few KB
# Debian policy 5.6.1 and 5.6.12; an architecture as dpkg names it.
PACKAGE = r"[a-z0-9][a-z0-9+.-]+"
VERSION = r"(?:[0-9]+:)?[0-9][A-Za-z0-9.+~]*(?:-[A-Za-z0-9.+~]+)*"
ARCHITECTURE = r"[a-z0-9][a-z0-9-]*"
NOT_COMMITTED = " (with changes not committed)"
CHECKSUM = r"([0-9a-f]{64}) (0|[1-9][0-9]*) ([A-Za-z0-9][A-Za-z0-9._+~-]*)"  # a name, no path
DEPENDS = rf"({PACKAGE})(:{ARCHITECTURE})? \(= ({VERSION})\)"
FIELDS = {  # each field that a rebuild reads, after its colon: its form, and what that is
    "Commit": (f" [0-9a-f]{{40}}({re.escape(NOT_COMMITTED)})?", "a commit's whole name"),
    "Build-Distribution": (r" debian [0-9.]+ \(([a-z]+)\)", "debian VERSION (CODENAME)"),
    "Build-Architecture": (f" {ARCHITECTURE}", "an architecture"),
    "Checksums-Sha256": (f"(\n {CHECKSUM})+", "lines of SHA256 SIZE FILE-NAME"),
    "Installed-Build-Depends": (f"(\n {DEPENDS},)*\n {DEPENDS}",
                                "lines of PACKAGE (= VERSION), each a package at an exact version"),
}
FIELD_LINE = re.compile(r"([A-Za-z0-9][A-Za-z0-9-]*):")  # or " CONTINUATION"


class Refusal(Exception):
    pass


def run(*command, check=True):
    return subprocess.run(command, check=check, capture_output=True, text=True).stdout


def shown(text, limit=None):
    # Text from a download or a name held, as a terminal may show it: each
    # character that is not printable (a control, format or separator
    # character, line ends among them), each byte that is not UTF-8 (held as
    # a surrogate), and the backslash, escaped.
    if isinstance(text, bytes):
        text = text.decode("utf-8", "surrogateescape")
    if limit and len(text) > limit:
        text = text[:limit] + "..."
    return "".join(
        char if char.isprintable() and char != "\\" else "\\\\" if char == "\\"
        else f"\\x{ord(char) & 0xff:02x}" if ord(char) < 0x100 or 0xdc80 <= ord(char) < 0xdd00
        else char.encode("unicode_escape").decode() for char in text)


def digest(file):  # (SHA256, SIZE) of an open file or a path of ours, or None for none
    if isinstance(file, str):
        file = os.path.isfile(file) and open(file, "rb")
    if file:
        file.seek(0)
        return hashlib.file_digest(file, "sha256").hexdigest(), file.tell()


def fields(data):  # {NAME: VALUE} of FIELDS, within the file's bounds
    if len(data) > MAX_BYTES:
        raise Refusal(f"it holds more than {MAX_BYTES} bytes")
    if found := re.search(rb"[^\n -~]", data):
        raise Refusal(f"its byte {found.start() + 1} is not printable ASCII or a line feed")
    text, names = data.decode("ascii"), set()
    if not text.endswith("\n"):
        raise Refusal("it does not end in a line feed")
    for number, line in enumerate(text[:-1].split("\n"), 1):
        if name := FIELD_LINE.match(line):
            if name[1].lower() in names:
                raise Refusal(f"field {name[1]} is there twice")
            names.add(name[1].lower())
        elif number == 1 or not re.fullmatch(" .*[^ ].*", line):
            raise Refusal(f"line {number} is not a field nor its continuation, in one paragraph")
    values = {name: re.search(rf"^{name}:(.*(\n .*)*)", text, re.M) for name in FIELDS}
    return {name: value[1] if value else "" for name, value in values.items()}


def read(data):
    paragraph = fields(data)
    for name, (form, what) in FIELDS.items():
        if not re.fullmatch(form, paragraph[name]):
            raise Refusal(f"field {name} is not {what}")
    checksums = re.findall(CHECKSUM, paragraph["Checksums-Sha256"])
    names = [name for _, _, name in checksums]
    zips = [name for name in names if name.endswith(".zip")]
    if len(set(names)) != len(names) or len(zips) != 1:
        raise Refusal(f"field Checksums-Sha256: '{shown(' '.join(names), 80)}' is not one ZIP "
                      "and other files, each once")
    depends = re.findall(DEPENDS, paragraph["Installed-Build-Depends"])
    if twice := [name for name, count in Counter(name for name, _, _ in depends).items()
                 if count > 1]:
        raise Refusal(f"field Installed-Build-Depends names {twice[0]} twice")  # once qualified
    return {"commit": paragraph["Commit"][1:], "architecture": paragraph["Build-Architecture"][1:],
            "release": paragraph["Build-Distribution"].split("(")[1].rstrip(")"),
            "checksums": checksums, "zip": zips[0],
            "packages": {name + arch: version for name, arch, version in depends}}


def held(path, needed=True):
    # A file that the person holds, open to be read, or None where it is not
    # there and need not be: a file, not a folder, a FIFO or a device. As root,
    # only root's own, which no other user may write, and no link.
    as_root = os.geteuid() == 0
    why = "as root, this reads only root's own files, no link: check it as the user who holds it"
    try:
        file = open(path, "rb", opener=lambda name, flags: os.open(
            name, flags | os.O_NONBLOCK | (os.O_NOFOLLOW if as_root else 0)))
        status = os.fstat(file.fileno())
    except OSError as error:  # a link, as root, among them
        if error.errno == errno.ENOENT and not needed:
            return None
        raise Refusal(f"cannot read {shown(path)}: "
                      + (why if as_root and error.errno == errno.ELOOP else error.strerror))
    if not stat.S_ISREG(status.st_mode):
        raise Refusal(f"cannot read {shown(path)}: it is not a file")
    if as_root and (status.st_uid or status.st_mode & 0o022):
        raise Refusal(f"cannot read {shown(path)}: {why}")
    return file


def read_held(path):  # the buildinfo held at path: its bytes, and what they say
    with held(path) as file:
        try:
            data = file.read(MAX_BYTES + 1)
            return data, read(data)
        except OSError as error:
            raise Refusal(f"cannot read {shown(path)}: {error.strerror}")
        except Refusal as refusal:
            raise Refusal(f"{shown(path)} is refused: {refusal}")


def records(apt, names):  # apt's records of these packages, every version that it has
    from debian import deb822
    output = run("apt-cache", *apt, "show", "--", *names, check=False)
    return list(deb822.Packages.iter_paragraphs(output, use_apt_pkg=False))


def install(path, *apt):  # what it prints, once all is known: nothing where it refuses
    wanted = read_held(path)[1]["packages"]
    known = set(run("apt-cache", *apt, "pkgnames").split())  # apt takes any other for a pattern
    pending, lines = dict(wanted), []
    while pending:
        found = {}  # {PACKAGE: {VERSION: RECORD}}, of the names that apt knows
        for record in records(apt, {name.split(":")[0] for name in pending} & known):
            found.setdefault(record["Package"], {})[record["Version"]] = record
        named = {name.split(":")[0] for name in wanted}
        more = {}
        for name, version in pending.items():
            package, _, qualifier = name.partition(":")
            if package not in found:  # unknown, or a name of no package of its own (a virtual one)
                raise Refusal(f"the archives have no package {name}")
            record = found[package].get(version)
            if record is None or qualifier and record["Architecture"] not in (qualifier, "all"):
                lines += [f"NOT the buildinfo's version: {name} {version}; the archives have "
                          f"{' '.join(sorted(found[package]))}", f"install {package}"]
                continue
            lines.append(f"install {package}={version}")
            for group in record.relations["pre-depends"] + record.relations["depends"]:
                needed = group[0]
                if (len(group) == 1 and needed["name"] not in named | set(more)
                        and (needed["version"] or ("",))[0] == "="):
                    more[needed["name"]] = needed["version"][1]
        wanted.update(more)
        pending = more
    print("\n".join(lines))


def tree(files):  # {PACKAGE: VERSION}: the files' packages and all they depend on, installed
    from debian import deb822
    native = run("dpkg", "--print-architecture").strip()
    owners = run("dpkg-query", "--search", "--", *files)
    # Its lines: "PACKAGE[:ARCH][, PACKAGE...]: PATH", and "diversion by ..." for a diverted one.
    pending = {line.split(": ")[0].split(", ")[0] for line in owners.splitlines()
               if not line.startswith("diversion ")}
    asked, found = set(), {}
    while pending:
        asked |= pending
        output = run("dpkg-query", "--show", "--showformat=${db:Status-Abbrev}\t${Architecture}\t"
                     "${binary:Package}\t${Version}\t${Depends}\t${Pre-Depends}\n", "--", *pending)
        for line in output.splitlines():
            status, architecture, package, version, *depends = line.split("\t")
            if status.startswith("ii") and architecture in (native, "all"):
                found[package] = version
                depends = ", ".join(filter(None, depends))
                relations = deb822.PkgRelation.parse_relations(depends) if depends else []
                pending |= {group[0]["name"] for group in relations if len(group) == 1}
        pending -= asked
    return dict(sorted(found.items()))


def write(path, source, version, exe, zip_file, *tools_and_folders):
    from debian import deb822
    from debian.debian_support import version_compare
    files = {os.path.realpath(file) for given in tools_and_folders  # dpkg knows no link
             for file in (glob.glob(f"{given}/*") if os.path.isdir(given) else [given])
             if os.path.isfile(file) and not file.endswith(".dll")}
    installed = tree(sorted(files))
    checksums = [(*digest(made), os.path.basename(made)) for made in (exe, zip_file)]
    with open(path, "w", encoding="utf-8") as file:
        file.write(deb822.Deb822({
            "Format": "1.0", "Source": source, "Version": version,
            "Commit": os.environ["CONSOLE_THREADS_COMMIT"],
            "Source-Date-Epoch": os.environ["SOURCE_DATE_EPOCH"],
            "Build-Distribution": "{ID} {VERSION_ID} ({VERSION_CODENAME})".format(
                **platform.freedesktop_os_release()),
            "Build-Architecture": run("dpkg", "--print-architecture").strip(),
            "Installed-Build-Depends": ",".join(f"\n {name} (= {installed[name]})"
                                                for name in installed),
            "Checksums-Sha256": "".join("\n {} {} {}".format(*sums) for sums in checksums)}).dump())
    # What apt here would install of each: is it newer than what made the bytes?
    by_name = {name.split(":")[0]: name for name in installed}
    for record in records(["--no-all-versions"], list(by_name)):
        name = by_name.get(record["Package"])
        if name and version_compare(record["Version"], installed[name]) > 0:
            print(f"buildinfo: {name} {installed[name]} made the release; apt here offers "
                  f"{record['Version']}: upgrade first, or a rebuild may not find it",
                  file=sys.stderr)


if __name__ == "__main__":
    commands = {"write": (write, 7), "read": (read_held, 3), "install": (install, 3)}
    command, least = commands.get(sys.argv[1] if len(sys.argv) > 1 else "", (None, 0))
    try:
        if not command or len(sys.argv) < least or command == read_held and len(sys.argv) > 3:
            raise Refusal(f"usage: {sys.argv[0]} write|read|install FILE ...")
        if sys.stdout is None:
            raise Refusal("its standard output is closed: what it gives would be lost")
        command(*sys.argv[2:])
        sys.stdout.flush()
    except Refusal as refusal:
        print(refusal, file=sys.stderr)
        sys.exit(2)
    except OSError as error:  # its output could not be written whole (its reader gone, a full disk)
        print(f"its output could not be written: {error.strerror}", file=sys.stderr)
        os._exit(2)
