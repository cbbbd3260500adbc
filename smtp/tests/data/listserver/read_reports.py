#!/usr/bin/env python3
"""Reads list-server reports with Python's email package for the tests.

Usage: read_reports.py FILE...
Writes for every FILE, one item a line, fields separated by tabs (backslash,
tab, CR and LF escaped as \\\\, \\t, \\r, \\n):
    file    PATH
    header  NAME  VALUE          every header field in order, decoded
    address NAME  DISPLAY  ADDR  every address of From and To
    defects N                    defects the parser reported
    type    CONTENT-TYPE  CHARSET
    body    TEXT                 the decoded body text
"""
import email
import email.policy
import sys


def esc(s):
    return (str(s).replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\r", "\\r").replace("\n", "\\n"))


def read(path):
    msg = email.message_from_bytes(open(path, "rb").read(), policy=email.policy.default)
    out = ["file\t%s" % esc(path)]
    defects = len(msg.defects)
    for name, value in msg.items():
        out.append("header\t%s\t%s" % (esc(name), esc(value)))
        defects += len(getattr(value, "defects", ()))
        if name.lower() in ("from", "to"):
            for a in value.addresses:
                out.append("address\t%s\t%s\t%s" % (esc(name.lower()), esc(a.display_name), esc(a.addr_spec)))
    out.append("defects\t%d" % defects)
    out.append("type\t%s\t%s" % (esc(msg.get_content_type()), esc(msg.get_content_charset())))
    out.append("body\t%s" % esc(msg.get_content().replace("\r\n", "\n")))
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    sys.stdout.write("".join(read(p) for p in sys.argv[1:]))
