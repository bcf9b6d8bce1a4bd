"""Coverage-guided fuzzing of both entry points (atheris, libFuzzer inside).

Every input goes to parse_single_row and parse_multiple_rows. Each call must
keep the contract of corvane_contract.check_call, and the two must agree: they
decode the first row alike, so they fail alike on it, and a list of rows
starts with the row that the single call returns. Any violation, crash or
sanitizer report stops the run and leaves the input in a crash- file.

Run it through fuzz/run.sh, which builds the instrumented module and preloads
the sanitizer runtime that ships with atheris.
"""

import os
import sys

import atheris

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from corvane_contract import ContractViolation, check_call  # noqa: E402

import native_corvane  # noqa: E402


def _outcome(result):
    kind, value = result
    if kind == "ok":
        return kind, repr(value)  # repr: a NaN equals itself
    return kind, type(value), str(value)


def TestOneInput(data):
    single = check_call(native_corvane.parse_single_row, data)
    multiple = check_call(native_corvane.parse_multiple_rows, data)
    if single[0] == "ok":
        if multiple[0] == "ok" and (not multiple[1] or repr(multiple[1][0]) != repr(single[1])):
            raise ContractViolation(f"first of the rows differs from the single row: {_outcome(multiple)}")
    elif multiple[0] == "ok":
        # Only the header, or the header and one byte: no row is tried.
        if multiple[1] != [] or len(data) not in (4, 5):
            raise ContractViolation(f"single row failed with {_outcome(single)}, rows gave {_outcome(multiple)}")
    elif _outcome(single) != _outcome(multiple):
        raise ContractViolation(f"first row fails differently: {_outcome(single)} and {_outcome(multiple)}")


def main():
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
