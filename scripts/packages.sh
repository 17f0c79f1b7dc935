# shellcheck shell=bash
# Installs the Debian packages that a script of ours needs, where it can: as
# root, with apt. Sourced by each script in scripts/ that runs as a command
# (run, test, emulated-ctest, check-bare-machine, rebuild-release).
#     ensure_packages NEED...    true once none is missing; else false, with
#                                one line on standard error that says why,
#                                kept in $packages_problem too
# A NEED is a command that the Debian package of its name gives,
# COMMAND=PACKAGE where the two names differ, or +PACKAGE for a package that
# gives no command.
# apt never removes a package to make room (--no-remove), and tries a failed
# download again (Acquire::Retries) before the install goes ahead.

say() { printf '== %s\n' "$*" >&2; }
refuse() { echo "$*" >&2; exit 2; }  # it cannot go on: why, and status 2

# No script of ours ends in failure without a line that says why: the file
# and line of the command that failed, said once, by the outermost shell (a
# failing subshell shows as the line that ran it).
set -E  # and in functions too
failed() {  # status file line command
  [ "$BASHPID" != "$$" ] || echo "${2##*/}: line $3: $4: status $1" >&2
}
trap 'failed $? "${BASH_SOURCE[0]}" "$LINENO" "$BASH_COMMAND"' ERR

have() { command -v "$1" >/dev/null; }

apt_log=build/apt.log
apt_options=(-q -o Acquire::Retries=3)

apt_update() {
  # A mirror caught mid-sync fails an index; apt tries it again itself.
  apt-get "${apt_options[@]}" update >"$apt_log.update" 2>&1 || true
  apt_updated=1
}

apt_install() {  # [apt options] packages...
  DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" install -y --no-install-recommends \
    --no-remove "$@" </dev/null >>"$apt_log" 2>&1
}

apt_reason() {  # apt's own words for why the install failed, in one line: its first error
  cat "$apt_log" "$apt_log.update" 2>/dev/null |
    grep -m1 -E ' : (Depends|PreDepends|Breaks|Conflicts): |^(E: |W: Failed to fetch)' |
    sed -E 's/^ +//; s/ *\[IP: [^]]*\]//' || echo "see $apt_log"
}

install_packages() {  # packages...
  mkdir -p build
  : >"$apt_log"
  say "installing $*"
  if printf '%s\n' "$@" | grep -q ':i386$' &&
    ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    apt_updated=
  fi
  [ -n "${apt_updated:-}" ] || apt_update
  # Where one architecture's index of the security or updates suite could not
  # be fetched, amd64 and i386 disagree on a library's version and the i386
  # packages cannot be installed beside the amd64 ones; taking the release's
  # own suite first makes the two agree.
  apt_install "$@" || apt_install -t "$(. /etc/os-release && echo "$VERSION_CODENAME")" "$@"
}

missing_packages() {  # need...: the Debian packages that those needs still lack
  local need
  for need in "$@"; do
    case $need in
      +*) dpkg-query -W -f='${Status}' "${need#+}" 2>/dev/null | grep -q 'ok installed' ||
        echo "${need#+}" ;;
      *) have "${need%%=*}" || echo "${need#*=}" ;;
    esac
  done
}

ensure_packages() {  # need...
  local missing
  missing=$(missing_packages "$@" | xargs)
  [ -n "$missing" ] || return 0
  # shellcheck disable=SC2086 # one word per package
  if [ "$(id -u)" != 0 ] || ! have apt-get; then
    packages_problem="missing: $missing; install these packages, or run this as root"
    packages_problem+=" on a Debian or Ubuntu system to have them installed"
  elif ! install_packages $missing || [ -n "$(missing_packages "$@")" ]; then
    packages_problem="apt could not install $missing: $(apt_reason)"
  else
    return 0
  fi
  echo "$packages_problem" >&2
  return 1
}
