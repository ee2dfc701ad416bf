#!/usr/bin/env python3
"""Runs the state tests with their folders on one file system, or under a private /proc mounted
hidepid=2, in a mount namespace of their own (root only; the loop mounts go with the namespace).

    on_filesystems.py TESTS (ext4|xfs|btrfs|tmpfs|overlay|hidepid) [ARGUMENT...]

The arguments after the kind are handed to TESTS (a filter of the cases to run).

Exits 77 (skipped) when not root, when namespaces or loop devices are not to be had here, or when
the file system's mkfs is missing; otherwise with the tests' own code.
"""
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
IMAGE_MB = {"ext4": 256, "xfs": 320, "btrfs": 128}


def skip(why):
    print(f"skipped: {why}")
    return SKIP


def main():
    tests, kind, arguments = sys.argv[1], sys.argv[2], sys.argv[3:]
    if os.geteuid() != 0:
        return skip("needs root for loop mounts in a mount namespace of its own")
    if not shutil.which("unshare"):
        return skip("no unshare")
    mkfs = None
    if kind in IMAGE_MB:
        mkfs = shutil.which(f"mkfs.{kind}")
        if mkfs is None:
            return skip(f"mkfs.{kind} is missing (scripts/bootstrap installs it)")
    work = tempfile.mkdtemp(prefix=f"sigmora-fs-{kind}-")
    os.chmod(work, 0o711)  # the tests act as another account below it too
    try:
        mnt = os.path.join(work, "mnt")
        os.mkdir(mnt)
        steps = ["set -e", "mount --make-rprivate /"]
        where = mnt
        if kind in IMAGE_MB:
            image = os.path.join(work, "image")
            with open(image, "wb") as f:
                f.truncate(IMAGE_MB[kind] << 20)
            quiet = {"ext4": "-q -F -O ea_inode", "xfs": "-q -f", "btrfs": "-q -f"}[kind]
            made = subprocess.run(f"{mkfs} {quiet} {image}", shell=True, capture_output=True, text=True)
            if made.returncode != 0:
                return skip(f"mkfs.{kind} failed: {made.stderr.strip()}")
            steps.append(f"mount -o loop {image} {mnt} || exit {SKIP}")
        elif kind == "tmpfs":
            steps.append(f"mount -t tmpfs -o mode=1777 tmpfs {mnt}")
        elif kind == "overlay":
            steps.append(f"mount -t tmpfs tmpfs {mnt}")
            steps.append(f"mkdir {mnt}/lower {mnt}/upper {mnt}/work {mnt}/merged")
            steps.append(f"mount -t overlay overlay -o lowerdir={mnt}/lower,upperdir={mnt}/upper,workdir={mnt}/work "
                         f"{mnt}/merged || exit {SKIP}")
            where = f"{mnt}/merged"
        elif kind == "hidepid":
            steps.append(f"mount -o remount,hidepid=2 /proc || exit {SKIP}")
            where = work
        else:
            print(f"unknown kind {kind}", file=sys.stderr)
            return 2
        steps.append(f"chmod 1777 {where}")
        steps.append(f"exec env TMPDIR={where} {shlex.join([tests] + arguments)}")
        namespace = ["unshare", "-m"]
        if kind == "hidepid":
            namespace = ["unshare", "-m", "-p", "--fork", "--mount-proc"]
        probe = subprocess.run(namespace + ["true"], capture_output=True)
        if probe.returncode != 0:
            return skip("no mount namespace of its own here")
        return subprocess.run(namespace + ["sh", "-c", "\n".join(steps)]).returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
