# shellcheck shell=bash
# shellcheck disable=SC2016 # a hook's $1 and $BARE_SOURCE are the hook's own to expand
# Bare Debian systems, to run this checkout in as a newcomer's machine would.
# Sourced, as root and from the checkout's top, after scripts/packages.sh, by
# scripts/check-bare-machine and scripts/rebuild-release.
#
#     bare_tarball RELEASE [COMMAND[=PACKAGE]...]  $tarball: a minimal RELEASE
#         (bookworm, trixie) with git, made once; COMMANDs here, from PACKAGE
#     in_bare_chroot RELEASE LOG [--terminal] HOOK...
#         a new chroot made from it, with a clone of this checkout's HEAD in
#         /root/console_threads; each HOOK, a shell command with the system's
#         root in $1, runs in turn (in_system makes one that runs a command there)
#     in_container RELEASE LOG [--terminal] COMMAND...
#         COMMAND in such a clone in a new podman container made from it, with
#         Docker's default security but the host's network
# --terminal: at a terminal, typed at as a person would once the prompt shows
# (tests/e2e.py's case terminal_line_then_five, the clone's own).
#
# On the host it installs with apt what it lacks (mmdebstrap and Debian's
# archive keyring; podman and runc for a container; python3 at a terminal),
# and keeps the tarballs and logs (and what the scripts that source it say) in
# $bare_work (/var/cache/console_threads, or CONSOLE_THREADS_BARE_DIR), a
# folder that only root may write, or it stops and says so: a container's
# image is removed with it. Nothing is added to a system but the clone, and in
# a chroot what a chroot's user copies in: the name server, and device nodes
# where it has no /dev (below).
#
# debian_archives RELEASE sets $archives: as sources.list lines for RELEASE,
# verified with Debian's archive keyring, each suite of this machine's own
# release (by its codename: RELEASE, RELEASE-updates, RELEASE-security, as
# apt here has them) that apt here has from an archive whose Origin is
# Debian, its main component; or it stops and says that there is none. A
# system that installs no i386 package (scripts/rebuild-release) takes them
# all. A system made here takes them all but the security archive: the tests'
# systems install i386 packages, and the i386 security index is often older
# than amd64's, which would leave the two at different versions.
#
# mmdebstrap's unshare mode, where namespaces can be made, gives each chroot
# mount, PID, UTS and IPC namespaces of its own, so that nothing mounted or
# started in there outlives it; elsewhere root mode, and where that cannot
# mount (in a container) a chroot gets device nodes, and no /proc.

bare_work=$(realpath -m "${CONSOLE_THREADS_BARE_DIR:-/var/cache/console_threads}")
# A first run installs and builds before its prompt shows.
at_terminal="tests/e2e.py --prompt-bound 1800 terminal_line_then_five --command"

bare_setup() {  # release [command...]: what the other functions share, and what they need
  [ "$(id -u)" = 0 ] || refuse "run this as root"
  ensure_packages mmdebstrap +debian-archive-keyring +python3-debian "${@:2}" >&2 || exit 2
  own_folder "$bare_work"
  mode=root
  if unshare --mount --pid --uts --ipc --fork true 2>/dev/null; then mode=unshare; fi
  debian_archives "$1"
  mapfile -t sources < <(printf '%s\n' "${archives[@]}" | grep -v -- '-security main$')
}

own_folder() {  # folder: made where missing; it and each folder above it root's alone, or stop
  # From the top down: nothing is made where another may write.
  [ "$1" = / ] || own_folder "$(dirname "$1")"
  mkdir -p "$1"
  [ -n "$(find "$1" -maxdepth 0 -user 0 ! -perm /022)" ] ||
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

bare_tarball() {  # release [command...]
  bare_setup "$@"
  tarball=$bare_work/$1.tar
  if [ ! -f "$tarball" ]; then
    say "making a bare Debian $1 from ${sources[0]}, in mmdebstrap's $mode mode"
    # Without its /dev: each system gets a /dev of its own.
    mmdebstrap --mode="$mode" --variant=minbase --include=git,ca-certificates --format=tar \
      "$1" - "${sources[@]}" 2>"$bare_work/mmdebstrap-$1.log" |
      mmtarfilter --path-exclude='/dev/*' >"$tarball.part" ||
      { echo "mmdebstrap failed; see $bare_work/mmdebstrap-$1.log" >&2; exit 1; }
    mv "$tarball.part" "$tarball"
  fi
}

in_bare_chroot() {  # release log [--terminal] hook...
  local release=$1 log=$2 hook hooks=() driver='' needs=()
  shift 2
  if [ "$1" = --terminal ]; then
    driver="python3 \"\$1\"/root/console_threads/$at_terminal " needs=(python3)
    shift
  fi
  bare_tarball "$release" "${needs[@]}"
  for hook in "$@"; do hooks+=(--customize-hook="$driver$hook"); done
  BARE_SOURCE=$PWD mmdebstrap --mode="$mode" --variant=custom --skip=update \
    --setup-hook="tar-in $tarball /" \
    --customize-hook='cp /etc/resolv.conf "$1/etc/resolv.conf"' \
    --customize-hook='[ -e "$1/dev/null" ] || cp -a /dev/null /dev/zero /dev/full /dev/random \
      /dev/urandom /dev/tty "$1/dev/"' \
    --customize-hook='git clone -q "$BARE_SOURCE" "$1/root/console_threads"' \
    "${hooks[@]}" "$release" /dev/null "${sources[@]}" >"$log" 2>&1
}

in_container() {  # release log [--terminal] command...
  local release=$1 log=$2 image=console-threads-bare:$1 clone status=0
  local driver=() terminal=() needs=(podman runc)
  shift 2
  [ "$1" != --terminal ] || { terminal=(-it); needs+=(python3); shift; }
  bare_tarball "$release" "${needs[@]}"
  podman import --quiet "$tarball" "$image" >/dev/null  # the tarball as it is
  clone=$(mktemp -d)
  git clone -q "$PWD" "$clone"
  # shellcheck disable=SC2206 # a command line of fixed words
  [ -z "${terminal[*]}" ] || driver=(python3 "$clone"/$at_terminal)
  # Docker's defaults but its network: podman's capabilities and MKNOD, NET_RAW and
  # AUDIT_WRITE beside them, no FUSE device, Docker's limits and seccomp profile.
  # runc and cgroupfs: crun fails on this kind of machine (cgroup v1).
  "${driver[@]}" podman run "${terminal[@]}" --rm --runtime runc --cgroup-manager cgroupfs \
    --network host --ulimit nofile=1024:1024 --ulimit nproc=4096:4096 \
    --cap-add MKNOD,NET_RAW,AUDIT_WRITE \
    -v "$clone:/root/console_threads" -w /root/console_threads \
    "$image" "$@" >"$log" 2>&1 || status=$?
  rm -rf "$clone"
  podman rmi --force "$image" >/dev/null
  return "$status"
}

# A command for a chroot's hook, which sh runs: COMMAND... in the system, with
# a login's clean environment, each word quoted as sh reads it back.
in_system() {  # command...
  printf 'chroot "$1" /usr/bin/env -i HOME=/root TERM=xterm LANG=C.UTF-8 PATH=%s' \
    /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  printf ' %q' "$@"
}
