#!/usr/bin/env bash
# The protections a hardened build gives the library, read back from the
# built file with readelf and objdump (binutils):
#
#   .ci/hardening.sh LIBRARY
#
#   - full RELRO: a GNU_RELRO segment and BIND_NOW (-z relro -z now);
#   - a non-executable stack: GNU_STACK without X (-z noexecstack);
#   - the stack protector: a reference to __stack_chk_fail;
#   - x86-64: the IBT and SHSTK property note (-fcf-protection=full). The
#     linker keeps it only when every object linked in carries it, the C
#     runtime's start files included, so a probe library linked here with
#     the flag tells whether this toolchain can give it. Where it cannot
#     (Debian 12's glibc was built without CET: its crti.o and crtn.o have
#     no note) the check is that the module's entry point (PyInit_*, which
#     the interpreter calls through a pointer) begins with the endbr64
#     landing pad that -fcf-protection puts there;
#   - Arm64: the BTI and PAC property note (-mbranch-protection=standard),
#     under the same rule, with the entry point's landing pad (bti c, or
#     paciasp, which is one) checked where the toolchain gives no note.
# Prints what it read, so that the log shows it.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/common.sh"

LIBRARY=${1:?usage: hardening.sh LIBRARY}
[[ -f "$LIBRARY" ]] || fail "hardening: no such library: $LIBRARY"
name=$(basename "$LIBRARY")
machine=$(readelf -hW "$LIBRARY" | sed -nE 's/^ *Machine: *//p')
step "hardening of $name ($machine)"

dynamic=$(readelf -dW "$LIBRARY")
segments=$(readelf -lW "$LIBRARY")
notes=$(readelf -nW "$LIBRARY")
grep -E 'FLAGS' <<<"$dynamic" || true
grep -E 'GNU_RELRO|GNU_STACK' <<<"$segments" || true
grep -E 'feature' <<<"$notes" || echo "no property note"
nm -D --undefined-only "$LIBRARY" | grep -E '__stack_chk_fail|_chk@' || true

grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$name: no BIND_NOW (linked without -z now)"
grep -qw GNU_RELRO <<<"$segments" || fail "$name: no GNU_RELRO segment (linked without -z relro)"
stack=$(awk '$1 == "GNU_STACK" { print $(NF - 1) }' <<<"$segments")
[[ -n "$stack" && "$stack" != *E* ]] || fail "$name: the stack is executable (flags ${stack:-none})"
nm -D --undefined-only "$LIBRARY" | grep -q '__stack_chk_fail' ||
    fail "$name: references no __stack_chk_fail (built without the stack protector)"

# The first instruction of the module's entry point, PyInit_<name>.
entry_instruction() {
    local address
    address=$(nm -D --defined-only "$LIBRARY" | awk '$3 ~ /^PyInit_/ { print $1; exit }')
    [[ -n "$address" ]] || fail "$name: exports no PyInit_ function"
    objdump -d --start-address="0x$address" --stop-address="$((0x$address + 8))" "$LIBRARY" |
        awk -F '\t' '/^ *[0-9a-f]+:/ { print $3; exit }'
}

# Whether this toolchain links a property note into a library built with
# FLAG: a probe of one function, built and read here.
toolchain_gives() { # flag pattern
    local probe
    probe=$(mktemp -d "${TMPDIR:-/tmp}/corvane-probe.XXXXXX")
    echo 'int probe(int x) { return x + 1; }' >"$probe/probe.cpp"
    ${CXX:-c++} -O2 -fPIC -shared "$1" "$probe/probe.cpp" -o "$probe/probe.so" 2>/dev/null &&
        readelf -nW "$probe/probe.so" | grep -qE "$2"
    local status=$?
    rm -rf "$probe"
    return $status
}
case $machine in
*X86-64*)
    if toolchain_gives -fcf-protection=full 'x86 feature: .*IBT.*SHSTK'; then
        grep -qE 'x86 feature: .*IBT.*SHSTK' <<<"$notes" || fail "$name: no IBT and SHSTK property note"
        echo "IBT and SHSTK property note present"
    else
        first=$(entry_instruction)
        echo "this toolchain links no IBT/SHSTK note (a probe built with -fcf-protection=full has none); the entry point begins with: $first"
        [[ $first == endbr64* ]] || fail "$name: the entry point has no endbr64 landing pad (built without -fcf-protection)"
    fi
    ;;
*AArch64*)
    if toolchain_gives -mbranch-protection=standard 'AArch64 feature: .*BTI.*PAC'; then
        grep -qE 'AArch64 feature: .*BTI.*PAC' <<<"$notes" || fail "$name: no BTI and PAC property note"
        echo "BTI and PAC property note present"
    else
        first=$(entry_instruction)
        echo "this toolchain links no BTI/PAC note (a probe built with -mbranch-protection=standard has none); the entry point begins with: $first"
        [[ $first =~ ^(bti|paciasp|hint[[:space:]]+#?(0x)?(22|25|34)) ]] ||
            fail "$name: the entry point has no BTI landing pad (built without -mbranch-protection)"
    fi
    ;;
esac
echo "hardening of $name: checked"
