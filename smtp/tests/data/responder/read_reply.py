#!/usr/bin/env python3
"""Reads one message file with Python's email package and prints what it
found: the lines of read_headers.py (every header decoded, the addresses of
the address fields, the defects, the body's length), then
    type    CONTENT-TYPE         the message's content type
    content TEXT                 the body decoded by its charset and transfer
                                 encoding, line ends as LF
(fields separated by tabs; backslash, tab, CR and LF escaped as \\\\, \\t,
\\r, \\n).

Usage: read_reply.py FILE"""
import email
import email.policy
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from read_headers import esc, read  # noqa: E402


def main():
    path = sys.argv[1]
    msg = email.message_from_bytes(open(path, "rb").read(), policy=email.policy.default)
    sys.stdout.write(read(path))
    sys.stdout.write("type\t%s\n" % esc(msg.get_content_type()))
    sys.stdout.write("content\t%s\n" % esc(msg.get_content().replace("\r\n", "\n")))


if __name__ == "__main__":
    main()
