# shellcheck shell=bash
# Helpers shared by the CI scripts; sourced, never run.

step() { printf '\n=== %s\n' "$*"; }
fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

# Makes WORK, a temporary folder deleted on exit, and keeps pip quiet and
# off the terminal.
start_work() { # name
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/corvane-$1.XXXXXX")
    # shellcheck disable=SC2064 # WORK is fixed from here on
    trap "rm -rf '$WORK'" EXIT
    export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 PIP_PROGRESS_BAR=off
}

# The interpreter's "MAJOR.MINOR", or nothing when it does not run.
python_version() { # python
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true
}

# The interpreter's full version ("3.12.1").
python_release() { # python
    "$1" -c 'import platform; print(platform.python_version())'
}

# The interpreter and its full version ("CPython 3.12.1", "PyPy 3.11.17"),
# which name its suite in the closing table.
python_name() { # python
    "$1" -c 'import platform; print(platform.python_implementation(), platform.python_version())'
}

# The test command that README.md gives, in the block after its marker.
readme_test_command() { # root
    sed -n '/<!-- quickstart:tests -->/,/^```$/p' "$1/README.md" | grep -v -e '<!--' -e '^```' | head -n 1
}

# Copies what git tracks plus new files it does not ignore, as a clone with
# the work in progress would have them; outside a git checkout, everything but
# the usual build and venv folders.
copy_checkout() { # root dest
    mkdir -p "$2"
    if git -C "$1" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$1" && git ls-files -z --cached --others --exclude-standard |
            xargs -0 -I{} sh -c 'test -e "{}" && printf "%s\0" "{}"' |
            tar --null -T - -cf -) | tar -xf - -C "$2"
    else
        cp -R "$1/." "$2"
        rm -rf "$2"/{build,dist,.venv}
    fi
}

# Appends "LABEL: <the test runner's closing line>" from LOG to the file
# NATIVE_CORVANE_CI_RESULTS names, when it names one, for the run's closing
# table, with " on PLATFORM" after LABEL when NATIVE_CORVANE_CI_PLATFORM
# names one (a Debian tree of another architecture); the line says FAILED
# when the run failed.
record_suite() { # label log status
    [[ -n "${NATIVE_CORVANE_CI_RESULTS:-}" ]] || return 0
    local closing
    closing=$(grep -E '^=* ?[0-9]+ (passed|failed|error|skipped)' "$2" | tail -n 1 | sed -E 's/^=+ //; s/ =+$//')
    [[ "$3" == 0 ]] || closing="FAILED (exit $3): ${closing:-no closing line}"
    printf '%s%s: %s\n' "$1" "${NATIVE_CORVANE_CI_PLATFORM:+ on $NATIVE_CORVANE_CI_PLATFORM}" "${closing:-no closing line}" \
        >>"$NATIVE_CORVANE_CI_RESULTS"
}

# Runs COMMAND..., its output shown and kept in LOG, records the suite's
# closing line under LABEL and returns the command's status.
run_suite() { # label log command...
    local label=$1 log=$2 status=0
    shift 2
    "$@" 2>&1 | tee "$log" || status=$?
    record_suite "$label" "$log" "$status"
    return "$status"
}

# Runs the test suite from a copy of the given tests/ directory, in a
# directory under $WORK that holds nothing else, after checking that the
# module comes from the venv; LABEL names the run in the closing table, and
# PYTEST_ARGS... go to pytest (-m "not sweep", say).
run_tests_outside() { # venv tests_dir label [pytest_args...]
    local env=$1 src=$2 label=$3 where="$WORK/run-${3//[^A-Za-z0-9_.-]/_}"
    shift 3
    mkdir -p "$where"
    cp -R "$src" "$where/tests"
    (
        cd "$where" || exit
        "$env/bin/python" - "$env" <<'EOF'
import pathlib, sys
import native_corvane
env = pathlib.Path(sys.argv[1]).resolve()
origin = pathlib.Path(native_corvane.__file__).resolve()
if env not in origin.parents:
    sys.exit(f"native_corvane imported from {origin}, not from {env}")
print(f"testing {origin}")
EOF
        run_suite "$(python_name "$env/bin/python") $label" \
            "$where/pytest.log" "$env/bin/python" -m pytest -p no:cacheprovider -q "$@" tests
    )
}

# Mount points at or below PATH, deepest first.
mounts_under() { # path
    awk -v p="$1" '$5 == p || index($5, p "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}

# Binds the host's proc, sys, dev and devpts into the tree at ROOT.
mount_system() { # root
    local fs
    for fs in proc sys dev dev/pts; do
        mkdir -p "$1/$fs"
        mount --bind "/$fs" "$1/$fs"
    done
}

# Unmounts everything at or below PATH; lazily when a mount is busy, which
# detaches it at once. Safe to call when nothing is mounted.
unmount_under() { # path
    local point
    for point in $(mounts_under "$1"); do
        umount "$point" 2>/dev/null || umount -l "$point"
    done
}

# Deletes a tree, but never while anything is mounted in it: a mounted /dev
# or /proc would be emptied with it.
remove_tree() { # path
    [[ -e "$1" ]] || return 0
    unmount_under "$1"
    if [[ -n "$(mounts_under "$1")" ]]; then
        printf 'FAIL: not deleting %s: still mounted there: %s\n' "$1" "$(mounts_under "$1" | tr '\n' ' ')" >&2
        return 1
    fi
    rm -rf --one-file-system "$1"
}

# How a Debian tree of ARCH runs on this x86-64 host: TREE_QEMU names qemu's
# user-mode handler for its binaries (empty: they run natively), TREE_PREFIX
# the command that starts its processes (i386: setarch i686, so that uname,
# and with it the build and the wheel tags, say i686). arm64 runs as a
# Cortex-A72 (QEMU_CPU, which in_tree passes on): qemu's default model
# emulates pointer authentication, which Debian's arm64 binaries use on almost
# every call, about 15 times slower; the A72 has none, and has AES and PMULL.
# shellcheck disable=SC2034 # TREE_QEMU is read by sid_tree.sh
tree_arch() { # arch
    TREE_QEMU=
    TREE_PREFIX=()
    case $1 in
    amd64) ;;
    i386) TREE_PREFIX=(setarch i686) ;;
    arm64) TREE_QEMU=qemu-aarch64; export QEMU_CPU=cortex-a72 ;;
    s390x) TREE_QEMU=qemu-s390x ;;
    *) return 1 ;;
    esac
}
TREE_PREFIX=()

# Runs COMMAND... in the tree at ROOT with a clean environment: the host's
# pip settings, caches and interpreters stay outside. Only the CI switches,
# qemu's CPU model and a proxy, when the host has one, go in.
in_tree() { # root command...
    local root=$1 name
    local vars=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
        TMPDIR=/tmp DEBIAN_FRONTEND=noninteractive PIP_DISABLE_PIP_VERSION_CHECK=1)
    shift
    for name in CI NATIVE_CORVANE_WARNINGS_AS_ERRORS QEMU_CPU http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
        [[ -z "${!name:-}" ]] || vars+=("$name=${!name}")
    done
    "${TREE_PREFIX[@]}" chroot "$root" /usr/bin/env -i "${vars[@]}" "$@"
}

# Sends pytest's cache, hypothesis's database and the bytecode of the tests
# to DIR, so that a run from the checkout leaves nothing in it.
keep_caches_in() { # dir
    export PYTEST_ADDOPTS="${PYTEST_ADDOPTS:+$PYTEST_ADDOPTS }-p no:cacheprovider"
    export HYPOTHESIS_STORAGE_DIRECTORY="$1/hypothesis" PYTHONPYCACHEPREFIX="$1/pycache"
}
