#!/usr/bin/python3
# The release's buildinfo, and the one place that knows its format: a Debian
# control file of one paragraph, in the spirit of Debian's .buildinfo, written
# and read with Debian's own library for the format (python3-debian), as
# Debian's python3 has it (a python3 of another origin may come first on PATH).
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
# FILE is read as a download, written by anyone: a text in UTF-8, one
# paragraph, each field once, no control character in any (C0, DEL, C1, a
# tab), and each field that a rebuild uses as Debian defines it (package
# names and versions as its policy does, the commit as a whole object name,
# each file's name with no path). Anything else is refused in one line, its
# value escaped, and exits 2.
import glob
import hashlib
import logging
import os
import platform
import re
import subprocess
import sys
from pathlib import Path

from debian import deb822
from debian._deb822_repro import parse_deb822_file
from debian.debian_support import version_compare

# Debian policy 5.6.1 and 5.6.12; an architecture as dpkg names it.
PACKAGE = r"[a-z0-9][a-z0-9+.-]+"
VERSION = r"(?:[0-9]+:)?[0-9][A-Za-z0-9.+~]*(?:-[A-Za-z0-9.+~]+)*"
ARCHITECTURE = r"[a-z0-9][a-z0-9-]*"
NOT_COMMITTED = " (with changes not committed)"
CHECKSUM = r"([0-9a-f]{64}) ([0-9]+) ([A-Za-z0-9][A-Za-z0-9._+~-]*)"  # a file's name, no path
FIELDS = {  # each field that a rebuild reads: its form, and what that is
    "Commit": (f"[0-9a-f]{{40}}({re.escape(NOT_COMMITTED)})?", "a commit's whole name"),
    "Build-Distribution": (r"debian [0-9.]+ \(([a-z]+)\)", "debian VERSION (CODENAME)"),
    "Build-Architecture": (ARCHITECTURE, "an architecture"),
    "Checksums-Sha256": (f"(\n {CHECKSUM})+", "lines of SHA256 SIZE FILE-NAME"),
    "Installed-Build-Depends": ("(?s).+", "a list of packages"),
}
CONTROL = re.compile(r"[\0-\x09\x0b-\x1f\x7f-\x9f]")  # a tab or control character: in no field
# The library logs what it cannot parse, raw; a refusal here says it, escaped.
logging.getLogger("debian.deb822").setLevel(logging.ERROR)


class Refusal(Exception):
    pass


def run(*command, check=True):
    return subprocess.run(command, check=check, capture_output=True, text=True).stdout


def shown(value):  # a downloaded value, as the terminal may show it: escaped, and not too long
    return ascii(value if len(value) <= 80 else value[:80] + "...")


def packages(text):  # Installed-Build-Depends: {NAME[:ARCH]: VERSION}
    named = {}
    for group in deb822.PkgRelation.parse_relations(text):
        item = group[0]
        name = item["name"] + (f":{item['archqual']}" if item["archqual"] else "")
        relation, version = item["version"] or ("", "")
        if (len(group) != 1 or not re.fullmatch(f"{PACKAGE}(:{ARCHITECTURE})?", name)
                or item["arch"] or item["restrictions"] or name in named
                or relation != "=" or not re.fullmatch(VERSION, version)):
            given = shown(deb822.PkgRelation.str([group]))
            raise Refusal(f"field Installed-Build-Depends: {given} is not one package, once, "
                          "at an exact version")
        named[name] = version
    return named


def read(path):
    try:  # a text in UTF-8 (UnicodeDecodeError is a ValueError), and a control file
        lines = Path(path).read_text(encoding="utf-8").splitlines(keepends=True)
        paragraphs = list(parse_deb822_file(lines))
    except ValueError as error:
        raise Refusal(f"not a control file in UTF-8: {shown(str(error))}")
    if len(paragraphs) != 1:
        raise Refusal(f"{len(paragraphs)} paragraphs, not one")
    paragraph = paragraphs[0]
    for name in paragraph:
        for line in f"{name}: {paragraph[name]}".split("\n"):
            if found := CONTROL.search(line):  # shown from a little before it
                line = line[max(0, found.start() - 40):]
                raise Refusal(f"{shown(line)} holds a control character")
    for name, (form, what) in FIELDS.items():
        value = paragraph.get(name, "")
        if not re.fullmatch(form, value):  # shown from its first line that is not a checksum
            lines = [line for line in value.split("\n") if not re.fullmatch(f"| {CHECKSUM}", line)]
            raise Refusal(f"field {name}: {shown((lines or [value])[0])} is not {what}")
    checksums = re.findall(CHECKSUM, paragraph["Checksums-Sha256"])
    names = [name for _, _, name in checksums]
    if len(set(names)) != len(names) or [name[-4:] for name in names].count(".zip") != 1:
        raise Refusal(f"field Checksums-Sha256: {shown(' '.join(names))} is not one ZIP and "
                      "other files, each once")
    return {"commit": paragraph["Commit"], "architecture": paragraph["Build-Architecture"],
            "release": re.fullmatch(FIELDS["Build-Distribution"][0],
                                    paragraph["Build-Distribution"])[1],
            "checksums": checksums, "packages": packages(paragraph["Installed-Build-Depends"])}


def print_read(path):
    info = read(path)
    rows = [(key, info[key]) for key in ("commit", "release", "architecture")]
    rows += [("checksum", *checksum) for checksum in info["checksums"]]
    for row in rows + [("package", *package) for package in info["packages"].items()]:
        print(*row)


def records(apt, names):  # apt's records of these packages, every version that it has
    output = run("apt-cache", *apt, "show", "--", *names, check=False)
    return list(deb822.Packages.iter_paragraphs(output, use_apt_pkg=False))


def install(path, *apt):
    wanted = read(path)["packages"]
    pending = dict(wanted)
    while pending:
        found = {(record["Package"], record["Version"]): record
                 for record in records(apt, [name.split(":")[0] for name in pending])}
        named = {name.split(":")[0] for name in wanted}
        more = {}
        for name, version in pending.items():
            record = found.get((name.split(":")[0], version))
            if record is None:
                offered = {v for p, v in found if p == name.split(":")[0]}
                print(f"NOT the buildinfo's version: {name} {version}; the archives have "
                      f"{' '.join(sorted(offered)) or 'none'}\ninstall {name}")
                continue
            print(f"install {name}={version}")
            for group in record.relations["pre-depends"] + record.relations["depends"]:
                needed = group[0]
                if (len(group) == 1 and needed["name"] not in named | set(more)
                        and (needed["version"] or ("",))[0] == "="):
                    more[needed["name"]] = needed["version"][1]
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
    files = {os.path.realpath(file) for given in tools_and_folders  # dpkg knows no link
             for file in (glob.glob(f"{given}/*") if os.path.isdir(given) else [given])
             if os.path.isfile(file) and not file.endswith(".dll")}
    installed = tree(sorted(files))
    checksums = ""
    for made in map(Path, (exe, zip_file)):
        data = made.read_bytes()
        checksums += f"\n {hashlib.sha256(data).hexdigest()} {len(data)} {made.name}"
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
            "Checksums-Sha256": checksums}).dump())
    # What apt here would install of each: is it newer than what made the bytes?
    by_name = {name.split(":")[0]: name for name in installed}
    for record in records(["--no-all-versions"], list(by_name)):
        name = by_name.get(record["Package"])
        if name and version_compare(record["Version"], installed[name]) > 0:
            print(f"buildinfo: {name} {installed[name]} made the release; apt here offers "
                  f"{record['Version']}: upgrade first, or a rebuild may not find it",
                  file=sys.stderr)


if __name__ == "__main__":
    commands = {"write": write, "read": print_read, "install": install}
    if len(sys.argv) < 3 or sys.argv[1] not in commands:
        sys.exit(f"usage: {sys.argv[0]} write|read|install FILE ...")
    try:
        commands[sys.argv[1]](*sys.argv[2:])
    except (Refusal, FileNotFoundError, PermissionError, IsADirectoryError) as error:
        why = f" is refused: {error}" if isinstance(error, Refusal) else f": {error.strerror}"
        print(shown(sys.argv[2])[1:-1] + why, file=sys.stderr)
        sys.exit(2)
