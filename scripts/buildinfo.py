#!/usr/bin/python3
# The release's buildinfo, and the one place that knows its format: a Debian
# control file of one paragraph, in the spirit of Debian's .buildinfo, written
# and read with Debian's own library for the format (python3-debian), as
# Debian's python3 has it (a python3 of another origin may come first on PATH).
#
#     buildinfo.py write FILE SOURCE VERSION EXE ZIP TOOL_FILE...
#         (cmake/buildinfo.cmake, as cpack makes the release) writes FILE: the
#         commit and the time that the ZIP's entries carry (CONSOLE_THREADS_COMMIT
#         and SOURCE_DATE_EPOCH), this Debian release and architecture, each
#         package that owns a TOOL_FILE and each that those depend on, in turn,
#         at its installed version, and the SHA-256 and size of EXE and of ZIP.
#         A dependency on alternatives ("a | b") is left out: which of them a
#         system has is the system's choice, not the toolchain's. It holds no
#         build time, host or path. Then it names each of those packages that
#         apt here offers at a newer version, which a rebuild may not find.
#     buildinfo.py read FILE
#         FILE as a rebuild reads it, a line each: "commit C", "release R",
#         "architecture A", "checksum SHA256 SIZE NAME" for each file that it
#         lists (the ZIP's among them), "package NAME[:ARCH] VERSION" for each.
#     buildinfo.py install FILE APT_OPTION...
#         what a rebuild installs, as apt with those options (the rebuild's
#         own archives) offers it: "install NAME=VERSION" for each package that
#         FILE names, and for each that one of them needs at an exact version
#         that FILE does not name, in turn; "install NAME" and a line "NOT the
#         buildinfo's version: ..." for each version that the archives lack.
#
# FILE is read as a download, written by anyone: one paragraph, each field
# once, and each field that a rebuild uses as Debian defines it (package names
# and versions as its policy does, the commit as a whole object name, each
# file's name with no path). Anything else is refused in one line that names
# the field, its value escaped, and exits 2.
import hashlib
import logging
import os
import platform
import re
import subprocess
import sys

from debian import deb822
from debian._deb822_repro import parse_deb822_file
from debian.debian_support import version_compare

# Debian policy 5.6.1 and 5.6.12; an architecture as dpkg names it.
PACKAGE = r"[a-z0-9][a-z0-9+.-]+"
VERSION = r"(?:[0-9]+:)?[0-9][A-Za-z0-9.+~]*(?:-[A-Za-z0-9.+~]+)*"
ARCHITECTURE = r"[a-z0-9][a-z0-9-]*"
FILE_NAME = r"[A-Za-z0-9][A-Za-z0-9._+~-]*"
NOT_COMMITTED = " (with changes not committed)"
CONTROL = re.compile(r"[\0-\x09\x0b-\x1f\x7f]")  # a tab or a control character: never in a field
# The library logs what it cannot parse, raw; a refusal here says it, escaped.
logging.getLogger("debian.deb822").setLevel(logging.ERROR)


class Refusal(Exception):
    pass


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def shown(value):  # a downloaded value, as the terminal may show it: escaped, and not too long
    return ascii(value if len(value) <= 80 else value[:80] + "...")


def field(paragraph, name, pattern, what):
    value = paragraph.get(name)
    if value is None:
        raise Refusal(f"no field {name}")
    match = re.fullmatch(pattern, value)
    if not match:
        raise Refusal(f"field {name}: {shown(value)} is not {what}")
    return match


def packages(text):  # Installed-Build-Depends: {NAME[:ARCH]: VERSION}
    named = {}
    for group in deb822.PkgRelation.parse_relations(text):
        item = group[0]
        name = item["name"] + (f":{item['archqual']}" if item["archqual"] else "")
        given = " | ".join(i["name"] + (" (%s %s)" % i["version"] if i["version"] else "")
                           for i in group)
        if (len(group) != 1 or not re.fullmatch(PACKAGE, item["name"])
                or not re.fullmatch(f"({ARCHITECTURE})?", item["archqual"] or "")
                or item["arch"] or item["restrictions"] or name in named
                or not item["version"] or item["version"][0] != "="
                or not re.fullmatch(VERSION, item["version"][1])):
            raise Refusal(f"field Installed-Build-Depends: {shown(given)} is not one package,"
                          " once, at an exact version")
        named[name] = item["version"][1]
    if not named:
        raise Refusal("field Installed-Build-Depends names no package")
    return named


def read(path):
    with open(path, encoding="utf-8", errors="surrogateescape") as file:
        text = file.read()
    try:
        paragraphs = list(parse_deb822_file(text.splitlines(keepends=True)))
    except ValueError as error:
        raise Refusal(f"not a control file: {shown(str(error))}")
    if len(paragraphs) != 1:
        raise Refusal(f"{len(paragraphs)} paragraphs, not one")
    paragraph = paragraphs[0]
    for name in paragraph:
        for line in f"{name}: {paragraph[name]}".split("\n"):
            if CONTROL.search(line):
                raise Refusal(f"{shown(line)} holds a control character")
    commit = field(paragraph, "Commit", f"[0-9a-f]{{40}}({re.escape(NOT_COMMITTED)})?",
                   "a commit's whole name")[0]
    release = field(paragraph, "Build-Distribution", r"debian [0-9.]+ \(([a-z]+)\)",
                    "debian VERSION (CODENAME)")[1]
    architecture = field(paragraph, "Build-Architecture", ARCHITECTURE, "an architecture")[0]
    lines = field(paragraph, "Checksums-Sha256", r"(\n .+)+", "a line a file")[0]
    checksums = [field({"Checksums-Sha256": line}, "Checksums-Sha256",
                       f"([0-9a-f]{{64}}) ([0-9]+) ({FILE_NAME})", "SHA256 SIZE FILE-NAME").groups()
                 for line in lines.split("\n ")[1:]]
    names = [name for _, _, name in checksums]
    if len(set(names)) != len(names) or [name.endswith(".zip") for name in names].count(True) != 1:
        raise Refusal(f"field Checksums-Sha256: {shown(' '.join(names))} is not one ZIP and "
                      "other files, each once")
    depends = field(paragraph, "Installed-Build-Depends", "(?s).+", "a list of packages")[0]
    return {"commit": commit, "release": release, "architecture": architecture,
            "checksums": checksums, "packages": packages(depends)}


def print_read(path):
    info = read(path)
    print(f"commit {info['commit']}\nrelease {info['release']}\n"
          f"architecture {info['architecture']}")
    for checksum in info["checksums"]:
        print("checksum", *checksum)
    for name, version in info["packages"].items():
        print("package", name, version)


def records(apt, names):  # apt's records of these packages, every version it has
    output = subprocess.run(["apt-cache", *apt, "show", "--", *names],
                            capture_output=True, text=True).stdout
    return list(deb822.Packages.iter_paragraphs(output, use_apt_pkg=False))


def exact_needs(record):  # PACKAGE: VERSION for each exact dependency of an apt record
    relations = record.relations["pre-depends"] + record.relations["depends"]
    return {group[0]["name"]: group[0]["version"][1] for group in relations
            if len(group) == 1 and (group[0]["version"] or ("",))[0] == "="}


def install(path, *apt):
    wanted = read(path)["packages"]
    pending = dict(wanted)
    while pending:
        found = {(record["Package"], record["Version"]): record
                 for record in records(apt, [name.split(":")[0] for name in pending])}
        more = {}
        for name, version in pending.items():
            record = found.get((name.split(":")[0], version))
            if record is None:
                offered = sorted({v for p, v in found if p == name.split(":")[0]})
                offered = [v for v in offered if re.fullmatch(VERSION, v)]
                print(f"NOT the buildinfo's version: {name} {version}; "
                      f"the archives have {' '.join(offered) or 'none'}")
                print("install", name)
                continue
            print(f"install {name}={version}")
            named = {package.split(":")[0] for package in [*wanted, *more]}
            more.update({package: needed for package, needed in exact_needs(record).items()
                         if package not in named})
        wanted.update(more)
        pending = more


def tree(files):  # {PACKAGE: VERSION}: the files' packages and all they depend on, installed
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
        pending = set()
        for line in output.splitlines():
            status, architecture, package, version, *depends = line.split("\t")
            if status.startswith("ii") and architecture in (native, "all"):
                found[package] = version
                depends = ", ".join(filter(None, depends))
                relations = deb822.PkgRelation.parse_relations(depends) if depends else []
                pending |= {group[0]["name"] for group in relations if len(group) == 1}
        pending -= asked
    return dict(sorted(found.items()))


def write(path, source, version, exe, zip_file, *files):
    installed = tree(files)
    system = platform.freedesktop_os_release()
    checksums = ""
    for made in (exe, zip_file):
        with open(made, "rb") as file:
            data = file.read()
        checksums += f"\n {hashlib.sha256(data).hexdigest()} {len(data)} {os.path.basename(made)}"
    paragraph = deb822.Deb822()
    for name, value in [
            ("Format", "1.0"), ("Source", source), ("Version", version),
            ("Commit", os.environ["CONSOLE_THREADS_COMMIT"]),
            ("Source-Date-Epoch", os.environ["SOURCE_DATE_EPOCH"]),
            ("Build-Distribution", "{ID} {VERSION_ID} ({VERSION_CODENAME})".format(**system)),
            ("Build-Architecture", run("dpkg", "--print-architecture").strip()),
            ("Installed-Build-Depends", ",".join(f"\n {package} (= {installed[package]})"
                                                 for package in installed)),
            ("Checksums-Sha256", checksums)]:
        paragraph[name] = value
    with open(path, "w", encoding="utf-8") as file:
        file.write(paragraph.dump())
    # What apt here would install for each, where that is newer than what made the bytes.
    native = run("dpkg", "--print-architecture").strip()
    for record in records(["--no-all-versions"], [name.split(":")[0] for name in installed]):
        name = next((package for package in installed if package.split(":")[0] ==
                     record["Package"]), None)
        if (name and record["Architecture"] in (native, "all")
                and version_compare(record["Version"], installed[name]) > 0):
            print(f"buildinfo: {name} {installed[name]} made the release; apt here offers "
                  f"{record['Version']}: upgrade first, or a rebuild may not find it",
                  file=sys.stderr)


if __name__ == "__main__":
    commands = {"write": write, "read": print_read, "install": install}
    if len(sys.argv) < 3 or sys.argv[1] not in commands:
        sys.exit(f"usage: {sys.argv[0]} write|read|install FILE ...")
    try:
        commands[sys.argv[1]](*sys.argv[2:])
    except Refusal as refusal:
        print(f"{shown(sys.argv[2])[1:-1]} is refused: {refusal}", file=sys.stderr)
        sys.exit(2)
    except (FileNotFoundError, PermissionError, IsADirectoryError) as error:
        print(f"cannot read {shown(sys.argv[2])[1:-1]}: {error.strerror}", file=sys.stderr)
        sys.exit(2)
