// The shell script every staged-upload step sends whole. Its operations take their values only as
// positional arguments, never as shell source: `/bin/sh -c <script> zezoruzi-upload <op> <args>...`.
#pragma once

#include <string_view>

namespace zz::session {

// Each operation runs under set -eu, so any bare test that fails, such as the owner check on /tmp,
// ends the step with a non-zero exit. prepare puts a 0 before stat's mode so shell arithmetic
// reads it as octal: a /tmp of 1777 becomes 1023, which has the group and other write bits (18)
// but also the sticky bit (512), so it passes, while 0777 fails. prepare prints the mktemp
// directory, created under umask 077, on standard output. handoff gives away the payload before
// its directory. Any other operation name exits 1.
inline constexpr std::string_view kUploadScript = R"SCRIPT(set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
unset ENV BASH_ENV CDPATH

# Every existing component from the path up to / (or . for a relative name) must not be a link.
refuse_links() {
  rl_path=$1
  while :; do
    if [ -L "$rl_path" ]; then
      printf 'refusing upload through a symbolic link: %s\n' "$rl_path" >&2
      exit 1
    fi
    case "$rl_path" in
      /|.) return 0 ;;
      */*) rl_path=${rl_path%/*}; [ -n "$rl_path" ] || rl_path=/ ;;
      *) rl_path=. ;;
    esac
  done
}

# A staged link replaces its destination name and is not traversed; every other staged entry is
# checked against the destination path it will land on. One shell walks the whole tree.
refuse_tree_links() {
  if [ -L "$1" ]; then return 0; fi
  refuse_links "$2"
  if [ -d "$1" ]; then
    for rt_entry in "$1"/* "$1"/.[!.]* "$1"/..?*; do
      if [ -e "$rt_entry" ] || [ -L "$rt_entry" ]; then
        refuse_tree_links "$rt_entry" "$2/${rt_entry##*/}"
      fi
    done
  fi
}

# An entry that changed between directory and anything else goes before the copy, or cp would fail
# on it at every later upload.
clear_type_changes() {
  if [ -d "$1" ] && [ ! -L "$1" ]; then
    if [ -L "$2" ] || { [ -e "$2" ] && [ ! -d "$2" ]; }; then
      rm -f "$2"
    fi
    for ct_entry in "$1"/* "$1"/.[!.]* "$1"/..?*; do
      if [ -e "$ct_entry" ] || [ -L "$ct_entry" ]; then
        clear_type_changes "$ct_entry" "$2/${ct_entry##*/}"
      fi
    done
  elif [ -d "$2" ] && [ ! -L "$2" ]; then
    rm -rf "$2"
  fi
}

parent_of() {
  case "$1" in
    */*) po_parent=${1%/*}; [ -n "$po_parent" ] || po_parent=/ ;;
    *) po_parent=/ ;;
  esac
}

prepare() {
  dest=$1 uid=$2 gid=$3
  refuse_links "$dest"
  refuse_links /tmp
  [ "$(stat -c %u /tmp)" = 0 ]
  tmp_mode=$((0$(stat -c %a /tmp)))
  [ $((tmp_mode & 18)) -eq 0 ] || [ $((tmp_mode & 512)) -ne 0 ]
  case "$dest" in
    /workspace|/workspace/*)
      if [ ! -e /workspace ] && [ ! -L /workspace ]; then mkdir /workspace; fi
      [ -d /workspace ] && [ ! -L /workspace ]
      chown -h "$uid:$gid" /workspace ;;
  esac
  umask 077
  mktemp -d /tmp/.zezoruzi-upload-XXXXXXXXXX
}

handoff() {
  chown -hR "$2:$3" "$1/payload"
  chown -h "$2:$3" "$1"
}

install_file() {
  refuse_links "$2"
  parent_of "$2"
  mkdir -p "$po_parent"
  mv -fT "$1/payload" "$2"
  rm -rf "$1"
}

install_tar() {
  refuse_links "$2"
  refuse_tree_links "$1/payload" "$2"
  mkdir -p "$2"
  clear_type_changes "$1/payload" "$2"
  umask 000
  cp -dR --remove-destination "$1/payload/." "$2"
  rm -rf "$1"
}

cleanup_private() {
  [ "$(stat -c %u "$1")" = 0 ]
  [ "$(stat -c %a "$1")" = 700 ]
  rm -rf "$1"
}

op=${1-}
if [ $# -gt 0 ]; then shift; fi
case "$op" in
  prepare) prepare "$1" "$2" "$3" ;;
  handoff) handoff "$1" "$2" "$3" ;;
  install-file) install_file "$1" "$2" ;;
  install-tar) install_tar "$1" "$2" ;;
  cleanup) rm -rf "$1" ;;
  cleanup-private) cleanup_private "$1" ;;
  *) printf 'unknown upload operation\n' >&2; exit 1 ;;
esac
)SCRIPT";

}  // namespace zz::session
