#!/usr/bin/env python3
"""Reads every message file of a mailbox folder tree with Python's email
package, as a second reading for the mailbox tests.

Usage: read_mailbox.py FOLDER

Walks FOLDER without following symbolic links. Every regular file ending in
".imap" (plain form) or ".tmp" (POP form: a line that starts with "." has a
second "." in front, which is taken off first) is parsed, and one line is
printed for it, tab-separated: the folder relative to FOLDER ("" for FOLDER
itself), the form ("imap" or "pop"), the Message-ID, the decoded Subject and
the SHA-256 of the decoded body. Lines are sorted.
"""
import email
import email.policy
import hashlib
import os
import sys


def unstuff(data):
    lines = data.split(b"\n")
    out = [lines[0]] + [l[1:] if l.startswith(b".") else l for l in lines[1:]]
    return b"\n".join(out)


def main():
    root = sys.argv[1]
    rows = []
    for folder, dirs, files in os.walk(root, followlinks=False):
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                continue
            if name.endswith(".imap"):
                form = "imap"
            elif name.endswith(".tmp"):
                form = "pop"
            else:
                continue
            with open(path, "rb") as f:
                data = f.read()
            if form == "pop":
                data = unstuff(data)
            msg = email.message_from_bytes(data, policy=email.policy.default)
            body = msg.get_body(preferencelist=("plain", "html"))
            payload = body.get_payload(decode=True) if body is not None else b""
            rel = os.path.relpath(folder, root)
            rows.append("\t".join([
                "" if rel == "." else rel, form,
                str(msg.get("Message-ID", "")), str(msg.get("Subject", "")),
                hashlib.sha256(payload or b"").hexdigest()]))
    for r in sorted(rows):
        print(r)


if __name__ == "__main__":
    main()
