#!/usr/bin/env python3
"""Every relative link in the tree's Markdown names a file that exists and, after
a '#', a heading of that file, by GitHub's rule for anchors.
Usage: links_test.py SOURCE_DIR"""
import pathlib
import re
import sys

LINK = re.compile(r"\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^\s*```")


def prose(path):
    """The lines of a Markdown file outside its code blocks."""
    inside = False
    for line in path.read_text().splitlines():
        if FENCE.match(line):
            inside = not inside
        elif not inside:
            yield line


def anchors(path):
    """GitHub's anchors: lower case, punctuation dropped, spaces to '-', repeats numbered."""
    seen = {}
    for line in prose(path):
        heading = HEADING.match(line)
        if not heading:
            continue
        text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading.group(1))
        slug = re.sub(r"[^\w\- ]", "", text.lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        yield slug if count == 0 else f"{slug}-{count}"


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    pages = [root / name for name in ("README.md", "CONTRIBUTING.md", "CHANGELOG.md")]
    pages += sorted((root / "docs").glob("*.md")) + [root / "bench" / "README.md"]
    faults = []
    for page in pages:
        for line in prose(page):
            # Inline code may hold "](" that is no link.
            for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
                if re.match(r"[a-z]+:", target):
                    continue
                name, _, anchor = target.partition("#")
                linked = (page.parent / name).resolve() if name else page
                if not linked.exists():
                    faults.append(f"{page.relative_to(root)}: {target}: no such file")
                elif anchor and anchor not in set(anchors(linked)):
                    faults.append(f"{page.relative_to(root)}: {target}: no such heading")
    for fault in faults:
        print(fault, file=sys.stderr)
    if not faults:
        print(f"every relative link in {len(pages)} pages resolves")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
