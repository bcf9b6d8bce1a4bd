"""Decodes the bundled example file rows.corvane and prints its rows."""

from pathlib import Path

import native_corvane

EXAMPLE = Path(__file__).resolve().with_name("rows.corvane")


def main() -> None:
    data = EXAMPLE.read_bytes()
    rows = native_corvane.parse_multiple_rows(data)
    print(f"{len(rows)} rows")
    for number, (keys, cells) in enumerate(rows, start=1):
        print(f"row {number}")
        for name, key in keys:
            print(f"  key   {name} = {key!r}")
        for cell in cells:
            line = f"  data  {cell[0]} = {cell[1]!r}"
            if len(cell) == 3:
                line += f"  int64 {cell[2]}"
            print(line)
    # The first row exactly as the module returns it.
    print(native_corvane.parse_single_row(data))


if __name__ == "__main__":
    main()
