#!/usr/bin/env python3
"""Reads one message file with Python's email package and prints what it
found, one item a line, fields separated by tabs (backslash, tab, CR and LF
escaped as \\\\, \\t, \\r, \\n):
    header  NAME  VALUE          every header field in order, decoded
    address NAME  DISPLAY  ADDR  every address of the address fields
    defects N                    defects the parser reported
    type    CONTENT-TYPE         the message's content type
    content TEXT                 the body decoded by its charset and encoding

Usage: read_reply.py FILE"""
import email
import email.policy
import sys

ADDRESS_FIELDS = ("from", "to", "cc", "bcc", "reply-to", "sender")


def esc(s):
    return (str(s).replace("\\", "\\\\").replace("\t", "\\t")
            .replace("\r", "\\r").replace("\n", "\\n"))


def main():
    data = open(sys.argv[1], "rb").read()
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
    out.append("type\t%s" % esc(msg.get_content_type()))
    out.append("content\t%s" % esc(msg.get_content().replace("\r\n", "\n")))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
