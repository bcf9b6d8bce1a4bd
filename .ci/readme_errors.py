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

HEADER = "75000000"

# README message -> (function, input after the header, exact message raised).
# An input starting with "!" is the whole buffer, header included.
CASES = {
    "Unexpected end of buffer In read_raw_little_endian32": ("multiple", "!7500", None),
    "Invalid header: expected 0x75, got 0x%x": (
        "multiple", "!00000075", "Invalid header: expected 0x75, got 0x75000000"),
    "Expect TAG_ROW_PK or TAG_ROW_DATA but it was %d": (
        "single", "", "Expect TAG_ROW_PK or TAG_ROW_DATA but it was 0"),
    "Expect TAG_ROW_CHECKSUM but it was %d": (
        "single", "01 01 09 00", "Expect TAG_ROW_CHECKSUM but it was 1"),
    "Checksum is mismatch": ("single", "01 09 01", None),
    "Read raw byte encountered EOF.": ("single", "01 09", None),
    "Expect TAG_CELL_NAME but it was %d": ("single", "01 03", "Expect TAG_CELL_NAME but it was 3"),
    "Expect TAG_CELL_VALUE but it was %d": (
        "single", "01 03 04 00000000", "Expect TAG_CELL_VALUE but it was 4"),
    "Expect TAG_CELL_CHECKSUM but it was %d": (
        "single", "01 03 04 00000000 05 00000000 00 0100000000000000 06",
        "Expect TAG_CELL_CHECKSUM but it was 6"),
    "Cell checksum mismatch": ("single", "02 03 04 01000000 76 0A 00", None),
    "Unsupported primary key type: %d": (
        "single", "01 03 04 00000000 05 00000000 01", "Unsupported primary key type: 1"),
    "Unsupported column type: %d": (
        "single", "02 03 04 00000000 05 00000000 80", "Unsupported column type: -128"),
    "Unexpected end of buffer in read_raw_little_endian64": (
        "single", "02 03 04 00000000 05 00000000 00 01", None),
    "Negative size in read_utf_string": ("single", "02 03 04 FFFFFFFF", None),
    "Unexpected end of buffer in read_utf_string": ("single", "02 03 04 05000000 6162", None),
    "Negative size in read_primary_key_value": (
        "single", "01 03 04 00000000 05 00000000 07 00000080", None),
    "Unexpected end of buffer in read_primary_key_value": (
        "single", "01 03 04 00000000 05 00000000 07 05000000 61", None),
    "Negative size in read_column_value": (
        "single", "02 03 04 00000000 05 00000000 07 00000080", None),
    "Unexpected end of buffer in read_column_value": (
        "single", "02 03 04 00000000 05 00000000 07 05000000 61", None),
}
NOT_PROVOKED = {"Failed to allocate memory"}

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
            found += re.findall(r'PyErr_(?:SetString|Format)\(\s*PyExc_(\w+),\s*"([^"]+)"',
                                path.read_text(encoding="utf-8"))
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
        note = r"(header|row 0), at byte \d+ of %d" % len(data)
        if got.startswith("ValueError:") and not (notes and len(notes) == 1 and re.fullmatch(note, notes[0])):
            problems.append(f"{data.hex(' ')}: note {notes!r}, not one note like {note!r}")

    problems += check_note_example(readme)
    if problems:
        sys.exit("\n".join(problems))
    print(f"README error table: {len(documented)} messages, all checked")


if __name__ == "__main__":
    main()
