#!/usr/bin/env python3
"""Writes the rpm's %changelog from the Debian-format changelog, so that both packages
carry the same entries from one file. Fails when the newest entry is not the version
being packaged: a release without its entry would ship an old changelog."""
import argparse
import email.utils
import re
import sys

HEADER = re.compile(r"^(\S+) \(([^()\s]+)\) [^;]+; urgency=\S+$")
TRAILER = re.compile(r"^ -- (\S.*?)  (\S.*)$")


def entries(text):
    """Yields (version, maintainer, date, items): items are the lines of each change."""
    version = None
    items = []
    for number, line in enumerate(text.splitlines(), 1):
        header = HEADER.match(line)
        trailer = TRAILER.match(line)
        if header and version is None:
            version, items = header.group(2), []
        elif trailer and version is not None:
            date = email.utils.parsedate_to_datetime(trailer.group(2))
            # The authors publish no address: their trailer keeps the slot for one empty.
            yield version, trailer.group(1).removesuffix(" <>"), date, items
            version = None
        elif version is not None and line.startswith("  * "):
            items.append([line[4:]])
        elif version is not None and line.startswith("    ") and items:
            items[-1].append(line[4:])
        elif line.strip():
            raise ValueError(f"line {number}: not part of a changelog entry: {line}")
    if version is not None:
        raise ValueError(f"the entry for {version} has no trailer line")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--release", required=True)
    parser.add_argument("changelog")
    parser.add_argument("output")
    args = parser.parse_args()
    with open(args.changelog, encoding="utf-8") as f:
        found = list(entries(f.read()))
    if not found or found[0][0] != args.version:
        newest = found[0][0] if found else "none"
        sys.exit(f"{args.changelog}: the newest entry is {newest}, the package is {args.version}")
    out = []
    for version, maintainer, date, items in found:
        out.append(f"* {date.strftime('%a %b %d %Y')} {maintainer} - {version}-{args.release}")
        for lines in items:
            out.append("- " + lines[0])
            out.extend("  " + line for line in lines[1:])
        out.append("")
    with open(args.output, "w", encoding="utf-8") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    try:
        main()
    except ValueError as error:
        sys.exit(f"changelog: {error}")
