#!/usr/bin/env bash
# Makes sure a finished Debian unstable (sid) tree of one architecture is in
# the cache, then copies it to DEST for one CI run:
#
#   .ci/sid_tree.sh ARCH DEST      (ARCH: amd64, arm64, s390x or i386)
#
# Every tree holds sid's default CPython (python3, with headers and venv),
# g++, cmake and make. The amd64 tree also holds what this machine lacks:
# CPython 3.14 and 3.15, the 3.14 debug interpreter and PyPy 3 (pypy3, with
# its headers and venv). arm64 and s390x trees run under qemu's user-mode
# emulation, which this script sets up on the host when it is missing
# (qemu-user-static and binfmt-support, binfmt_misc mounted, the handler
# enabled); i386 runs natively. A new architecture is one more line in
# common.sh's tree_arch.
#
# A tree is built once with debootstrap from the mirror the machine's own apt
# sources name, and reused while its stamp (written last) matches this
# script, the architecture and that mirror; the cache lives in
# NATIVE_CORVANE_CI_CACHE (default /var/cache/native-corvane-ci), outside any
# checkout, one folder per architecture. A lock per architecture lets CI runs
# share the cache: one builds, the others wait, and each works in its own
# copy; trees of different architectures are built at the same time. Needs
# root; fails with a message saying what is missing when the tree or its
# emulation cannot be set up.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/common.sh"

ARCH=${1:?usage: sid_tree.sh ARCH DEST}
DEST=${2:?usage: sid_tree.sh ARCH DEST}
CACHE=${NATIVE_CORVANE_CI_CACHE:-/var/cache/native-corvane-ci}
TREE=$CACHE/sid-$ARCH
STAMP=$TREE/.native-corvane-ci-finished
PACKAGES=(python3 python3-dev python3-venv g++ cmake make ca-certificates)
# Each must run in the finished tree, with ensurepip (for venv) and its
# headers, or the tree is not finished.
INTERPRETERS=(/usr/bin/python3)
# How the architecture's binaries run here (common.sh's tree_arch, which
# also lists the architectures), and what its tree holds beyond the above.
tree_arch "$ARCH" || fail "sid tree: no such architecture: $ARCH (amd64, arm64, s390x or i386)"
QEMU=$TREE_QEMU
if [[ $ARCH == amd64 ]]; then
    PACKAGES+=(python3.14 python3.14-dev python3.14-venv python3.14-dbg
        python3.15 python3.15-dev python3.15-venv pypy3 pypy3-dev pypy3-venv)
    INTERPRETERS+=(/usr/bin/python3.14 /usr/bin/python3.15 /usr/bin/python3.14-dbg /usr/bin/pypy3)
fi

[[ $(id -u) == 0 ]] || fail "the sid tree needs root (debootstrap, chroot, mounts)"
[[ ! -e "$DEST" ]] || fail "$DEST exists already"
[[ $(uname -m) == x86_64 ]] || fail "the sid trees are set up for an x86-64 host, this is $(uname -m)"

# Installs Debian packages on the host, one installer at a time.
host_install() { # package...
    (
        flock 8
        { apt-get -q -o DPkg::Lock::Timeout=600 install -y "$@" || {
            apt-get -q -o DPkg::Lock::Timeout=600 update &&
                apt-get -q -o DPkg::Lock::Timeout=600 install -y "$@"
        }; } >"$CACHE/host-apt-$ARCH.log" 2>&1
    ) 8>"$CACHE/host-apt.lock"
}

# User-mode emulation of ARCH's binaries: qemu-user-static's handler,
# registered with the F flag (the interpreter is opened once, here, so the
# tree needs no copy of it) and enabled; binfmt_misc mounted where the kernel
# looks for it. A fresh machine without an init system has none of it.
setup_emulation() {
    local entry=/proc/sys/fs/binfmt_misc/$QEMU
    if ! command -v update-binfmts >/dev/null || [[ ! -x /usr/bin/$QEMU-static ]]; then
        step "sid tree $ARCH: installing qemu-user-static and binfmt-support"
        host_install qemu-user-static binfmt-support || {
            tail -n 20 "$CACHE/host-apt-$ARCH.log"
            fail "the $ARCH tree needs qemu-user-static and binfmt-support, and apt-get could not install them (log: $CACHE/host-apt-$ARCH.log)"
        }
    fi
    if [[ ! -e /proc/sys/fs/binfmt_misc/register ]]; then
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null ||
            fail "the $ARCH tree needs binfmt_misc, and it could not be mounted on /proc/sys/fs/binfmt_misc (root in a VM that allows it)"
    fi
    [[ -e "$entry" ]] || update-binfmts --import "$QEMU" >/dev/null 2>&1 || true
    update-binfmts --enable "$QEMU" >/dev/null 2>&1 || true
    grep -qx enabled "$entry" 2>/dev/null ||
        fail "the $ARCH tree: the binfmt handler $QEMU is not enabled (update-binfmts --enable $QEMU failed)"
    grep -q '^flags:.*F' "$entry" ||
        fail "the $ARCH tree: the binfmt handler $QEMU lacks the F flag, so a chroot cannot find qemu ($(grep '^flags' "$entry"))"
    echo "sid tree $ARCH: emulated by $(grep '^interpreter' "$entry" | cut -d' ' -f2)"
}

# The Debian mirror of the machine's own apt sources, the security archive
# aside; NATIVE_CORVANE_DEBIAN_MIRROR overrides it.
debian_mirror() {
    if [[ -n "${NATIVE_CORVANE_DEBIAN_MIRROR:-}" ]]; then
        echo "$NATIVE_CORVANE_DEBIAN_MIRROR"
        return
    fi
    {
        awk 'tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
        awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }' \
            /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true
    } | grep -v -e '-security' -e '^file:' | head -n 1
}

# The stamp names what the tree was built from: this script, the
# architecture and the mirror.
stamp_text() { # mirror
    printf 'arch %s\nmirror %s\nrecipe %s\n' "$ARCH" "$1" "$(sha256sum "${BASH_SOURCE[0]}" | cut -d' ' -f1)"
}

build_tree() { # mirror
    local mirror=$1 build=$TREE.building started=$SECONDS missing=() exe log=$CACHE/sid-$ARCH
    remove_tree "$build"
    if ! command -v debootstrap >/dev/null; then
        step "sid tree $ARCH: installing debootstrap"
        host_install debootstrap || fail "the sid tree: debootstrap is not installed and apt-get could not install it"
    fi
    trap 'unmount_under "'"$build"'"' EXIT
    step "sid tree $ARCH: debootstrap --arch=$ARCH --variant=minbase sid from $mirror"
    debootstrap --arch="$ARCH" --variant=minbase sid "$build" "$mirror" >"$log.debootstrap.log" 2>&1 || {
        tail -n 30 "$log.debootstrap.log"
        fail "the $ARCH tree: debootstrap of sid from $mirror failed (log: $log.debootstrap.log)"
    }
    echo "debootstrap: $((SECONDS - started)) s"
    # The mirror's unstable Release file may have outlived its Valid-Until.
    printf 'Acquire::Check-Valid-Until "false";\nAcquire::Retries "3";\nAPT::Install-Recommends "false";\n' \
        >"$build/etc/apt/apt.conf.d/90native-corvane-ci"
    cp /etc/resolv.conf "$build/etc/resolv.conf"
    mount_system "$build"
    step "sid tree $ARCH: installing ${PACKAGES[*]}"
    in_tree "$build" apt-get -q update >"$log.apt.log" 2>&1 &&
        in_tree "$build" apt-get -q install -y "${PACKAGES[@]}" >>"$log.apt.log" 2>&1 || {
        tail -n 30 "$log.apt.log"
        for exe in "${PACKAGES[@]}"; do
            in_tree "$build" apt-cache show "$exe" >/dev/null 2>&1 || missing+=("$exe")
        done
        fail "the $ARCH tree: apt-get could not install the packages${missing:+; not in sid: ${missing[*]}} (log: $log.apt.log)"
    }
    in_tree "$build" apt-get clean
    echo "packages: $((SECONDS - started)) s since the start"
    for exe in "${INTERPRETERS[@]}"; do
        in_tree "$build" "$exe" -c 'import ensurepip, os, sysconfig
assert os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' 2>/dev/null ||
            missing+=("$exe (with ensurepip and Python.h)")
    done
    [[ ${#missing[@]} == 0 ]] || fail "the $ARCH tree lacks: ${missing[*]}"
    unmount_under "$build"
    trap - EXIT
    mv "$build" "$TREE"
    stamp_text "$mirror" >"$STAMP"
    echo "sid tree $ARCH built in $((SECONDS - started)) s"
}

mirror=$(debian_mirror)
[[ -n "$mirror" ]] || fail "the sid tree: no Debian mirror in /etc/apt/sources.list or /etc/apt/sources.list.d/"

mkdir -p "$CACHE"
[[ -z "$QEMU" ]] || setup_emulation
exec 9>"$CACHE/sid-$ARCH.lock"
flock 9
if [[ -f "$STAMP" && "$(cat "$STAMP")" == "$(stamp_text "$mirror")" ]]; then
    echo "sid tree $ARCH: reusing $TREE"
else
    remove_tree "$TREE"
    build_tree "$mirror"
fi
started=$SECONDS
cp -a "$TREE" "$DEST"
echo "sid tree $ARCH: copied to $DEST in $((SECONDS - started)) s"
# The tree's own binaries must run here: natively, or through the handler.
in_tree "$DEST" /usr/bin/python3 -c 'import platform; print("sid tree '"$ARCH"': python3", platform.python_version(), "on", platform.machine())' ||
    fail "the $ARCH tree's python3 does not run on this machine${QEMU:+ (through $QEMU)}"
