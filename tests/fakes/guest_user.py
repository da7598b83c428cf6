"""The daemon stand-in's default-user mode: a guest whose workload runs as an unprivileged user.

Every exec runs chrooted into the VM root, in a private mount namespace of its own where the host's
/usr, /bin, /sbin, /lib* and /etc are bound read-only and /tmp is root's with mode 01777. An exec
without a user runs as the default uid/gid; `user` 0 runs as root. So the real staged-upload script
runs on the VM's tree, as it would in a guest. Needs root (mount namespaces, chroot).
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, List, Optional, Tuple

SETUP = r'''set -e
root=$1; spec=$2; cwd=$3; shift 3
for d in usr bin sbin lib lib32 lib64 libx32 etc; do
  if [ -L "/$d" ]; then
    ln -sfn "$(readlink "/$d")" "$root/$d"
  elif [ -d "/$d" ]; then
    mkdir -p "$root/$d"
    mount --rbind "/$d" "$root/$d"
    mount -o remount,bind,ro "$root/$d"
  fi
done
if [ -n "$spec" ]; then
  exec chroot --userspec="$spec" --groups="${spec#*:}" "$root" /usr/bin/env --chdir="$cwd" -- "$@"
fi
exec chroot "$root" /usr/bin/env --chdir="$cwd" -- "$@"
'''


def why_not_available() -> Optional[str]:
    """None when this process can run the mode, else the reason a test skips."""
    if os.geteuid() != 0:
        return "the default-user mode chroots into the VM root in a mount namespace, which needs root"
    return None


class DefaultUser:
    def __init__(self, root: Path, uid: int, gid: int) -> None:
        self.root = root
        self.uid = uid
        self.gid = gid
        os.chmod(root, 0o755)
        tmp = root / "tmp"
        tmp.mkdir(exist_ok=True)
        os.chown(tmp, 0, 0)
        os.chmod(tmp, 0o1777)

    def confine(self, argv: List[str], cwd: str, user: Any) -> List[str]:
        """The argv that runs `argv` in the guest as `user` (none: the default user)."""
        spec = "" if user == 0 else f"{self.uid}:{self.gid}"
        return ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", SETUP, "confine",
                str(self.root), spec, cwd or "/", *argv]
