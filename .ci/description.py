"""Renders a wheel's or an sdist's long description as PyPI does, and fails
on any link or image that PyPI could not follow.

    python .ci/description.py DIST...     (a .whl, a .tar.gz, or a METADATA / PKG-INFO file)

PyPI shows the description alone, away from the tree: a relative link is
broken there, and so is a relative image. The description must render
(readme_renderer, as twine check and PyPI do); every src must be absolute,
and every href too, but for an anchor of the page that names an element of
the rendered page (the renderer gives each heading an id).
"""

import email.parser
import html.parser
import sys
import tarfile
import zipfile

from readme_renderer import markdown, rst


def metadata(path):
    """The METADATA (or PKG-INFO) text of a wheel, an sdist, or the file itself."""
    if path.endswith(".whl"):
        with zipfile.ZipFile(path) as whl:
            name = next(n for n in whl.namelist() if n.count("/") == 1 and n.endswith(".dist-info/METADATA"))
            return whl.read(name).decode("utf-8")
    if path.endswith(".tar.gz"):
        with tarfile.open(path) as sdist:
            member = next(m for m in sdist.getmembers() if m.name.count("/") == 1 and m.name.endswith("/PKG-INFO"))
            return sdist.extractfile(member).read().decode("utf-8")
    with open(path, encoding="utf-8") as f:
        return f.read()


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.found = []  # (kind, target)
        self.ids = set()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if attrs.get("id"):
            self.ids.add(attrs["id"])
        if tag == "a" and "href" in attrs:
            self.found.append(("link", attrs["href"]))
        elif tag == "img":
            self.found.append(("image", attrs.get("src") or ""))


def absolute(target):
    return target.startswith(("https://", "http://", "mailto:"))


def check(path):
    msg = email.parser.Parser().parsestr(metadata(path))
    body = msg.get_payload() or msg.get("Description", "")
    kind = (msg.get("Description-Content-Type") or "text/x-rst").split(";")[0].strip()
    rendered = (markdown.render(body, variant="GFM") if kind == "text/markdown" else rst.render(body)) if body else None
    if rendered is None:
        return [f"{path}: the {kind} description does not render"], 0
    parser = Links()
    parser.feed(rendered)
    anchors = [t for k, t in parser.found if k == "link" and t.startswith("#") and t[1:] in parser.ids]
    bad = [f"{path}: a relative {k}: {t!r}" for k, t in parser.found if not absolute(t) and t not in anchors]
    links = sum(k == "link" for k, _ in parser.found)
    images = len(parser.found) - links
    print(f"{path.rsplit('/', 1)[-1]}: {kind}, {len(body):,} characters, renders; {links} links "
          f"({len(anchors)} to its own headings) and {images} images; {len(bad)} relative, into the tree")
    return bad


def main():
    problems = []
    for path in sys.argv[1:]:
        problems += check(path)
    for line in problems:
        print(f"FAIL: {line}")
    sys.exit(1 if problems or not sys.argv[1:] else 0)


if __name__ == "__main__":
    main()
