# shellcheck shell=bash
# shellcheck disable=SC2016 # a hook's $1 is the hook's own to expand
# shellcheck disable=SC2154 # apt_options: scripts/packages.sh's
# Bare Debian systems, to run this checkout in as a newcomer's machine would.
# Sourced, from the checkout's top, after scripts/packages.sh, by
# scripts/check-bare-machine (as root) and scripts/rebuild-release (as root or
# as an ordinary user).
#
#     bare_setup [COMMAND[=PACKAGE]...]  first, once: what the others need,
#         COMMANDs here too, from PACKAGE; the work folder; mmdebstrap's mode
#     bare_tarball RELEASE  $tarball: a minimal RELEASE (bookworm, trixie)
#         with git, made once
#     in_bare_chroot RELEASE LOG [--terminal] HOOK...
#         a new chroot made from it, with a clone of this checkout's HEAD in
#         /root/console_threads; each HOOK, a shell command with the system's
#         root in $1, runs in turn (in_system makes one that runs a command there)
#     in_container RELEASE LOG [--terminal] COMMAND...
#         COMMAND in such a clone in a new podman container made from it, with
#         Docker's default security but the host's network
#     bare_rebuild RELEASE ARCHITECTURE COMMIT BUILDINFO FOLDER [ARCHIVE_URL...]
#         the release of BUILDINFO (one that scripts/buildinfo.py has read)
#         rebuilt at COMMIT in such a chroot, with the packages that it names,
#         into FOLDER (below), after bare_setup
# --terminal: at a terminal, typed at as a person would once the prompt shows
# (tests/e2e.py's case terminal_line_then_five, the clone's own).
#
# On the host it installs with apt what it lacks (mmdebstrap, Debian's archive
# keyring, and uidmap for an ordinary user; podman and runc for a container;
# python3 at a terminal), and keeps the tarballs and logs in $bare_work: root's
# is /var/cache/console_threads, an ordinary user's the console_threads folder
# of their XDG cache (~/.cache), or CONSOLE_THREADS_BARE_DIR for either (its
# file lock, flocked, is the lock that rebuild-release and check-bare-machine
# hold for their whole check: one at a time in a work folder). It and
# every folder above it must be root's or the user's, and no one else may
# write them, or it stops and says so. A stop (TERM, INT, HUP) ends the shell
# once the command that it waits for (mmdebstrap, or podman, which ends its
# container) has cleaned up after itself; a stop or a failure leaves no partial
# tarball, clone or container image (leave_nothing).
# Nothing is added to a system but the clone, and in a chroot what a chroot's
# user copies in: the name server, and device nodes where it has no /dev.
#
# debian_archives RELEASE sets $archives: as sources.list lines for RELEASE,
# verified with Debian's archive keyring, each suite of this machine's own
# release (by its codename: RELEASE, RELEASE-updates, RELEASE-security, as
# apt here has them) that apt here has from an archive whose Origin is
# Debian, its main component; or it stops and says that there is none. A
# system that installs no i386 package (a rebuild) takes them all. A system
# made here takes them all but the security archive: the tests' systems
# install i386 packages, and the i386 security index is often older than
# amd64's, which would leave the two at different versions.
#
# mmdebstrap's unshare mode, where namespaces can be made, gives each chroot
# mount, PID, UTS and IPC namespaces of its own, so that nothing mounted or
# started in there outlives it; an ordinary user's, a user namespace too, with
# the subordinate ids that /etc/subuid and /etc/subgid give them, or it stops
# and says so. Root elsewhere takes root mode, and where that cannot mount
# (in a container) a chroot gets device nodes, and no /proc.
#
# A rebuild: the bare system's apt has $archives, and each ARCHIVE_URL with
# whichever of the release's suites it holds (RELEASE, RELEASE-updates,
# RELEASE-security), such as a snapshot of Debian's archive or of its security
# archive, verified with the keys in apt's trusted.gpg.d here. An apt of its
# own here reads their indexes first (kept in apt-RELEASE in $bare_work), and
# the system takes the very same, rather than fetching them again and perhaps
# newer. It names each version that the archives lack ("NOT the buildinfo's
# version: ..."); that package is installed at the archives' version. Its log
# is rebuild.log in $bare_work. It says as each long step starts, and where
# its log is.

if [ "$(id -u)" = 0 ]; then bare_work=/var/cache/console_threads
else bare_work=${XDG_CACHE_HOME:-$HOME/.cache}/console_threads; fi
bare_work=$(realpath -m "${CONSOLE_THREADS_BARE_DIR:-$bare_work}")
# A first run installs and builds before its prompt shows.
at_terminal="tests/e2e.py --prompt-bound 1800 terminal_line_then_five --command"

# shellcheck disable=SC2120 # its callers, in other files, name what they need
bare_setup() {  # [command...]: what the other functions share, and what they need
  local why uidmap=()
  [ "$(id -u)" = 0 ] || uidmap=(newuidmap=uidmap)  # an ordinary user's namespaces need it
  ensure_packages mmdebstrap +debian-archive-keyring "${uidmap[@]}" "$@" >&2 || exit 2
  mode=unshare
  if [ "$(id -u)" = 0 ]; then
    unshare --mount --pid --uts --ipc --fork true 2>/dev/null || mode=root
  else
    # A user namespace first: where one cannot be made (a chroot, a container), the
    # mapping's helper would wait for ever.
    why=$(unshare --user true 2>&1) || why="unshare: ${why##*: }"
    [ -n "$why" ] || unshare --map-auto --map-root-user true </dev/null >/dev/null 2>&1 ||
      why="newuidmap cannot map the subordinate ids of /etc/subuid"
    [ -z "$why" ] || refuse "$(id -un) cannot make namespaces here ($why): root can check," \
      "in a clone and on files of root's own"
  fi
  own_folder "$bare_work"
}

leave_nothing() {  # [path...]: removed as the shell ends, with the image $bare_image, if any
  leftovers+=("$@")
  trap 'rm -rf "${leftovers[@]}"
    [ -z "${bare_image:-}" ] || podman rmi --force "$bare_image" >/dev/null 2>&1' EXIT
  trap 'exit 2' TERM INT HUP
}

own_folder() {  # folder: made where missing; it and each above it root's or mine alone, or stop
  # From the top down: nothing is made where another may write.
  [ "$1" = / ] || own_folder "$(dirname "$1")"
  mkdir -p "$1"
  [ -n "$(find "$1" -maxdepth 0 \( -user 0 -o -user "$(id -u)" \) ! -perm /022)" ] ||
    refuse "$1 is another user's, or others may write it: name another in CONSOLE_THREADS_BARE_DIR"
}

debian_archives() {  # release: $archives, from this machine's Debian archives
  local here uri suite keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  here=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  archives=()
  # Each suite of this machine's release that apt has from an archive of
  # Debian's, by its codename (an alias such as stable-security too), as the
  # same suite of the system's release, its main component.
  while read -r uri suite; do
    [[ $suite == "$here" || $suite == "$here"-* ]] || continue
    archives+=("deb [signed-by=$keyring] $uri $1${suite#"$here"} main")
  done < <(apt-get indextargets --format '$(REPO_URI) $(CODENAME)' 'Created-By: Packages' \
    'Origin: Debian' | sort -u)
  [ "${#archives[@]}" != 0 ] ||
    refuse "apt names no Debian mirror here: the bare systems use the one apt is configured with"
}

bare_tarball() {  # release
  debian_archives "$1"
  mapfile -t sources < <(printf '%s\n' "${archives[@]}" | grep -v -- '-security main$')
  tarball=$bare_work/$1.tar
  if [ ! -f "$tarball" ]; then
    say "making a bare Debian $1 from ${sources[0]}, in mmdebstrap's $mode mode" \
      "(log: $bare_work/mmdebstrap-$1.log)"
    leave_nothing "$tarball.part"
    # Without its /dev: each system gets a /dev of its own.
    mmdebstrap --mode="$mode" --variant=minbase --include=git,ca-certificates --format=tar \
      "$1" - "${sources[@]}" 2>"$bare_work/mmdebstrap-$1.log" |
      mmtarfilter --path-exclude='/dev/*' >"$tarball.part" ||
      { echo "mmdebstrap failed; see $bare_work/mmdebstrap-$1.log" >&2; exit 1; }
    mv "$tarball.part" "$tarball"
  fi
}

# $clone: a new clone of this checkout's HEAD, in $clone/console_threads, in
# a temporary folder that goes when the shell ends (as a system's image does).
new_clone() {
  clone=$(mktemp -d)
  leave_nothing "$clone"
  git clone -q "$PWD" "$clone/console_threads"
}

in_bare_chroot() {  # release log [--terminal] hook...
  local release=$1 log=$2 hook hooks=() driver=''
  shift 2
  [ "$1" != --terminal ] || { driver="python3 \"\$1\"/root/console_threads/$at_terminal "; shift; }
  bare_tarball "$release"
  for hook in "$@"; do hooks+=(--customize-hook="$driver$hook"); done
  # The clone is made here, copied in and made root's: in unshare mode, the
  # system's root is a subordinate id, who may read nothing of ours.
  new_clone
  mmdebstrap --mode="$mode" --variant=custom --skip=update 3>&2 \
    --setup-hook="tar-in $(hook_quoted "$tarball") /" \
    --customize-hook='cp /etc/resolv.conf "$1/etc/resolv.conf"' \
    --customize-hook='[ -e "$1/dev/null" ] || cp -a /dev/null /dev/zero /dev/full /dev/random \
      /dev/urandom /dev/tty "$1/dev/"' \
    --customize-hook="copy-in $(hook_quoted "$clone/console_threads") /root" \
    --customize-hook='chown -R 0:0 "$1/root/console_threads"' \
    "${hooks[@]}" "$release" /dev/null "${sources[@]}" >"$log" 2>&1
}

in_container() {  # release log [--terminal] command...
  local release=$1 log=$2 driver=() terminal=()
  shift 2
  [ "$1" != --terminal ] || { terminal=(-it); shift; }
  bare_tarball "$release"
  bare_image=console-threads-bare:$release
  leave_nothing
  podman import --quiet "$tarball" "$bare_image" >/dev/null  # the tarball as it is
  new_clone
  # shellcheck disable=SC2206 # a command line of fixed words
  [ -z "${terminal[*]}" ] || driver=(python3 "$clone"/console_threads/$at_terminal)
  # Docker's defaults but its network: podman's capabilities and MKNOD, NET_RAW and
  # AUDIT_WRITE beside them, no FUSE device, Docker's limits and seccomp profile.
  # runc and cgroupfs: crun fails on this kind of machine (cgroup v1).
  "${driver[@]}" podman run "${terminal[@]}" --rm --name "console-threads-bare-$$" \
    --runtime runc --cgroup-manager cgroupfs \
    --network host --ulimit nofile=1024:1024 --ulimit nproc=4096:4096 \
    --cap-add MKNOD,NET_RAW,AUDIT_WRITE \
    -v "$clone/console_threads:/root/console_threads" -w /root/console_threads \
    "$bare_image" "$@" >"$log" 2>&1
}

# A hook that says, as the system's making comes to it, that a step starts,
# on the standard error that mmdebstrap was given (fd 3), and where its log is.
progress() { printf 'printf "== %%s\\n" %q >&3' "$1 (log: $log)"; }  # step

# A path in a special hook of mmdebstrap's (upload, sync-in...), which it
# splits as Perl's shellwords does: in single quotes, each of its own closed
# around it.
hook_quoted() { printf "'%s'" "${1//\'/\'\\\'\'}"; }  # path

# A command for a chroot's hook, which sh runs: COMMAND... in the system, with
# a login's clean environment, each word quoted as sh reads it back.
in_system() {  # command...
  printf 'chroot "$1" /usr/bin/env -i HOME=/root TERM=xterm LANG=C.UTF-8 PATH=%s' \
    /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  printf ' %q' "$@"
}

bare_rebuild() {  # release architecture commit buildinfo folder [archive_url...]
  local release=$1 architecture=$2 commit=$3 buildinfo=$4 url suite before installing
  local apt_dir=$bare_work/apt-$1 private_apt wanted rebuilt=$5
  local log=$bare_work/rebuild.log
  shift 5
  debian_archives "$release"
  rm -rf "$apt_dir/lists"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/parts"
  local fetch=(/usr/lib/apt/apt-helper -o APT::Sandbox::User="$(id -un)" download-file)
  for url in "$@"; do
    before=${#archives[@]}
    for suite in "$release" "$release-updates" "$release-security"; do
      # Taken where the archive holds that suite: an InRelease or a Release file.
      "${fetch[@]}" "${url}dists/$suite/InRelease" "$apt_dir/probe" >/dev/null 2>&1 ||
        "${fetch[@]}" "${url}dists/$suite/Release" "$apt_dir/probe" >/dev/null 2>&1 || continue
      archives+=("deb [check-valid-until=no] $url $suite main")
    done
    [ "${#archives[@]}" != "$before" ] || refuse "$url holds none of $release's suites"
  done
  printf '%s\n' "${archives[@]}" >"$apt_dir/sources.list"
  private_apt=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/parts" -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir" -o Dir::State::Status=/dev/null
    -o "APT::Architecture=$architecture" -o "APT::Architectures=$architecture")
  say "reading the archives' indexes (log: $apt_dir/update.log)"
  apt-get "${apt_options[@]}" "${private_apt[@]}" update >"$apt_dir/update.log" 2>&1 ||
    refuse "apt here cannot read or cannot verify the archives: $(grep -m1 -E '^(E|W): ' \
      "$apt_dir/update.log") (see $apt_dir/update.log)"
  installing=$(scripts/buildinfo.py install "$buildinfo" "${private_apt[@]}" 2>"$apt_dir/why") ||
    refuse "apt could not say what the rebuild installs: $(tail -n 1 "$apt_dir/why")"
  mapfile -t wanted < <(sed -n 's/^install //p' <<<"$installing")
  # Each version that the archives lack, named; where no archive was added, how to add one.
  ! grep '^NOT ' <<<"$installing" || [ $# != 0 ] ||
    echo "(--archive URL adds an archive that keeps them)"
  say "rebuilding the release of ${commit:0:12} in a bare Debian $release (log: $log)"
  # The release's files, collected in one line, as sh reads a hook back.
  local collect='cd /root/console_threads/build/windows-x86-release && mkdir /root/rebuilt'
  collect+=' && cp ./*.zip ./*.zip.sha256 ./*.buildinfo ./*.exe /root/rebuilt'
  # In and out by mmdebstrap's own hooks: in unshare mode the system's root
  # is a subordinate id, who may read and write nothing of ours.
  in_bare_chroot "$release" "$log" \
    "upload $(hook_quoted "$apt_dir/sources.list") /etc/apt/sources.list" \
    "sync-in $(hook_quoted "$apt_dir/lists") /var/lib/apt/lists" \
    "$(progress "installing the buildinfo's packages")" \
    "$(in_system env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" install -y \
      --no-install-recommends --allow-downgrades make python3-debian "${wanted[@]}")" \
    "$(in_system git -C /root/console_threads checkout -q --detach "$commit")" \
    "$(progress "building the release")" \
    "$(in_system env -C /root/console_threads cmake --workflow --preset windows-x86-zip)" \
    "$(in_system sh -c "$collect")" \
    "sync-out /root/rebuilt $(hook_quoted "$rebuilt")" ||
    { tail -n 5 "$log"; refuse "the rebuild failed: $log"; }
}
