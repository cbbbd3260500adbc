#!/usr/bin/env python3
"""Reads message files with Python's email package and writes what it
found, so that the tests can compare it without running Python.

Usage: read_headers.py FOLDER
For every FOLDER/*.eml and *.msg it writes FOLDER/<file>.reading, one item a line,
fields separated by tabs (backslash, tab, CR and LF escaped as \\\\, \\t,
\\r, \\n):
    header  NAME  VALUE          every header field in order, decoded
    address NAME  DISPLAY  ADDR  every address of the address fields
    defects N                    defects the parser reported
    body    N                    byte length of the body
Run it once after the fixture files were made; the readings are committed."""
import email
import email.policy
import glob
import os
import sys

ADDRESS_FIELDS = ("from", "to", "cc", "bcc", "reply-to", "sender")


def esc(s):
    return (str(s).replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\r", "\\r").replace("\n", "\\n"))


def read(path):
    data = open(path, "rb").read()
    msg = email.message_from_bytes(data, policy=email.policy.default)
    out = []
    defects = len(msg.defects)
    for name, value in msg.items():
        out.append("header\t%s\t%s" % (esc(name), esc(value)))
        defects += len(getattr(value, "defects", ()))
        if name.lower() in ADDRESS_FIELDS:
            for a in value.addresses:
                out.append("address\t%s\t%s\t%s" % (esc(name), esc(a.display_name), esc(a.addr_spec)))
    out.append("defects\t%d" % defects)
    ends = [(i, len(m)) for m in (b"\r\n\r\n", b"\n\n") for i in [data.find(m)] if i >= 0]
    if data.startswith(b"\r\n") or data.startswith(b"\n"):
        ends.append((0, 2 if data.startswith(b"\r\n") else 1))
    body = 0
    if ends:
        at, size = min(ends)
        body = len(data) - at - size
    out.append("body\t%d" % body)
    return "\n".join(out) + "\n"


def main():
    paths = glob.glob(os.path.join(sys.argv[1], "*.eml")) + glob.glob(os.path.join(sys.argv[1], "*.msg"))
    for path in sorted(paths):
        with open(path + ".reading", "w", encoding="utf-8", newline="\n") as f:
            f.write(read(path))


if __name__ == "__main__":
    main()
