#!/usr/bin/env python3
"""Reads vCard files with python3-vobject, a second implementation of the
format: each file holds one card, which must parse whole (as many
properties as the text has content lines, so that no line was swallowed
into another), have an FN, give every value (base64 decoded, structured
values split) and, for vCard 3.0, serialize again. Prints one line per
file that fails and exits 1 when any did."""
import sys

import vobject


def content_lines(text):
    lines = []
    for raw in text.split("\r\n"):
        if raw[:1] in (" ", "\t") and lines:
            lines[-1] += raw[1:]
        elif raw:
            lines.append(raw)
    return [l for l in lines if l.upper() not in ("BEGIN:VCARD", "END:VCARD")]


def check(path):
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    card = vobject.readOne(text, validate=False)
    children = list(card.getChildren())
    want = len(content_lines(text))
    if len(children) != want:
        return "%d properties read, %d content lines written" % (len(children), want)
    if "fn" not in card.contents:
        return "no FN read"
    for child in children:
        child.value  # decodes by the property's behaviour
    if card.version.value == "3.0":
        card.serialize()
    return None


def main(paths):
    failed = 0
    for path in paths:
        try:
            why = check(path)
        except Exception as e:  # any refusal of the reader
            why = "%s: %s" % (type(e).__name__, e)
        if why:
            failed += 1
            print("%s: %s" % (path, why))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
