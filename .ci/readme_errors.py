"""Checks the README's error table against the source and the built module.

Usage: python .ci/readme_errors.py README.md SRC_DIR

- every message in the table is one that the source raises, with the same
  exception type, and every message that the source raises is in the table;
- every ValueError message in the table is raised, exactly, by the installed
  module for a sample input (the allocation failure cannot be provoked), with
  one note saying where: the header, or row 0, at some byte of the sample;
- the example under "Where the buffer went wrong" raises what it shows,
  note included.
"""

import os

import pathlib
import re
import sys

import native_corvane

# The tests' home for the module's messages, beside this script in the tree.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import decoder_facts as facts  # noqa: E402

HEADER = "75000000"

# README message -> (function, input after the header, exact message raised).
# An input starting with "!" is the whole buffer, header included.
CASES = {
    facts.SHORT_INT32: ("multiple", "!7500", None),
    facts.INVALID_HEADER.replace("%x", "75", 1): ("multiple", "!00000075", facts.INVALID_HEADER % (0x75, 0x75000000)),
    facts.EXPECT_ROW_START: ("single", "", facts.EXPECT_ROW_START % 0),
    facts.EXPECT_ROW_CHECKSUM: ("single", "01 01 09 00", facts.EXPECT_ROW_CHECKSUM % 1),
    facts.CHECKSUM_MISMATCH: ("single", "01 09 01", None),
    facts.RAW_BYTE_EOF: ("single", "01 09", None),
    facts.EXPECT_CELL_NAME: ("single", "01 03", facts.EXPECT_CELL_NAME % 3),
    facts.EXPECT_CELL_VALUE: ("single", "01 03 04 00000000", facts.EXPECT_CELL_VALUE % 4),
    facts.EXPECT_CELL_CHECKSUM: (
        "single", "01 03 04 00000000 05 00000000 00 0100000000000000 06", facts.EXPECT_CELL_CHECKSUM % 6),
    facts.CELL_CHECKSUM_MISMATCH: ("single", "02 03 04 01000000 76 0A 00", None),
    facts.UNSUPPORTED_PK_TYPE: ("single", "01 03 04 00000000 05 00000000 01", facts.UNSUPPORTED_PK_TYPE % 1),
    facts.UNSUPPORTED_DATA_TYPE: ("single", "02 03 04 00000000 05 00000000 80", facts.UNSUPPORTED_DATA_TYPE % -128),
    facts.SHORT_INT64: ("single", "02 03 04 00000000 05 00000000 00 01", None),
    facts.NEGATIVE_SIZE % facts.OP_UTF_STRING: ("single", "02 03 04 FFFFFFFF", None),
    facts.END_OF_BUFFER % facts.OP_UTF_STRING: ("single", "02 03 04 05000000 6162", None),
    facts.NEGATIVE_SIZE % facts.OP_PK_VALUE: (
        "single", "01 03 04 00000000 05 00000000 07 00000080", None),
    facts.END_OF_BUFFER % facts.OP_PK_VALUE: (
        "single", "01 03 04 00000000 05 00000000 07 05000000 61", None),
    facts.NEGATIVE_SIZE % facts.OP_DATA_VALUE: (
        "single", "02 03 04 00000000 05 00000000 07 00000080", None),
    facts.END_OF_BUFFER % facts.OP_DATA_VALUE: (
        "single", "02 03 04 00000000 05 00000000 07 05000000 61", None),
}
NOT_PROVOKED = {facts.NO_MEMORY}

PLACEHOLDER = {"%d": r"(?:%d|-?\d+)", "%x": r"(?:%x|[0-9a-f]+)", "%s": r"(?:%s|\w+)"}


def as_pattern(template):
    parts = re.split(r"(%[dxs])", template)
    return re.compile("".join(PLACEHOLDER.get(p, re.escape(p)) for p in parts))


def readme_messages(readme):
    text = readme.read_text(encoding="utf-8")
    section = text.split("\n## Errors\n", 1)[1].split("\n## ", 1)[0]
    rows = re.findall(r"^\| `(\w+)` \| `([^`]+)` \|", section, flags=re.M)
    if not rows:
        sys.exit("no error table found in the README")
    return rows


def source_messages(src):
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix in {".cpp", ".h"}:
            # A reader fails through stream_fail(stream, offset, type, format, ...),
            # whose format may be one of two picked by a condition.
            calls = re.findall(r'(?:PyErr_(?:SetString|Format)\(|stream_fail\(\s*\w+,\s*[^,]+,)\s*PyExc_(\w+),'
                               r'\s*(?:[^,"?]+\?\s*"([^"]+)"\s*:\s*)?"([^"]+)"', path.read_text(encoding="utf-8"))
            for kind, picked, message in calls:
                if picked:
                    found.append((kind, picked))
                found.append((kind, message))
    return found


def check_note_example(readme):
    """Runs the README's example of a note and compares what it raises with the text shown."""
    text = readme.read_text(encoding="utf-8")
    section = text.split("\n### Where the buffer went wrong\n", 1)[1].split("\n## ", 1)[0]
    code = re.search(r"```python\n(.*?)```", section, flags=re.S).group(1)
    shown = re.search(r"```text\n(.*?)```", section, flags=re.S).group(1).strip().splitlines()[-2:]
    here = os.getcwd()
    os.chdir(readme.parent)
    try:
        exec(code, {"native_corvane": native_corvane})
    except ValueError as error:
        got = [f"{type(error).__name__}: {error}"] + getattr(error, "__notes__", [])
    else:
        got = ["no exception"]
    finally:
        os.chdir(here)
    if got != shown:
        return [f"the README's note example raises {got}, not {shown}"]
    print(f"ok  note example: {shown[1]}")
    return []


def main():
    readme, src = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    documented = readme_messages(readme)
    raised = source_messages(src)
    problems = []

    for exc, msg in documented:
        if not any(exc == s_exc and as_pattern(s_msg).fullmatch(msg) for s_exc, s_msg in raised):
            problems.append(f"README lists {exc} {msg!r}, which the source never raises")
    for s_exc, s_msg in raised:
        if not any(exc == s_exc and as_pattern(s_msg).fullmatch(msg) for exc, msg in documented):
            problems.append(f"the source raises {s_exc} {s_msg!r}, which the README does not list")

    funcs = {"single": native_corvane.parse_single_row, "multiple": native_corvane.parse_multiple_rows}
    for exc, msg in documented:
        if msg in NOT_PROVOKED:
            continue
        if exc != "ValueError" or msg not in CASES:
            problems.append(f"no sample input for {exc} {msg!r}")
            continue
        func, body, wanted = CASES[msg]
        wanted = msg if wanted is None else wanted
        assert as_pattern(msg).fullmatch(wanted), (msg, wanted)
        data = bytes.fromhex(body[1:] if body.startswith("!") else HEADER + body)
        try:
            result = funcs[func](data)
        except Exception as error:  # the type is compared below
            got = f"{type(error).__name__}: {error}"
            notes = getattr(error, "__notes__", None)
        else:
            got = f"returned {result!r}"
        if got != f"ValueError: {wanted}":
            problems.append(f"{data.hex(' ')}: expected ValueError: {wanted}, got {got}")
        else:
            print(f"ok  {wanted}")
        note = "|".join(re.escape(facts.note(where, 0, len(data))).replace(re.escape(" 0 of"), r" \d+ of") for where in (facts.IN_HEADER, 0))
        if got.startswith("ValueError:") and not (notes and len(notes) == 1 and re.fullmatch(note, notes[0])):
            problems.append(f"{data.hex(' ')}: note {notes!r}, not one note like {note!r}")

    problems += check_note_example(readme)
    if problems:
        sys.exit("\n".join(problems))
    print(f"README error table: {len(documented)} messages, all checked")


if __name__ == "__main__":
    main()
