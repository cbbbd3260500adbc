#!/usr/bin/python3
"""Writes <message>.expected for every .eml file beside this script, as
Python's email package reads it; run once when a message is added or
changed, and commit the result (the tests read the files, not Python).

Each line of an .expected file is one entity of the message, in the order
email's walk() visits them:
    part<TAB>depth<TAB>content type            (every entity)
    leaf<TAB>content type<TAB>bytes in hex     (every entity that is not a
                                                container)
The bytes of a leaf are get_payload(decode=True); for a text leaf with a
charset they are then decoded with that charset and written as UTF-8, the
form the message reader hands out. Quoted-printable decoding in Python ends
its lines in LF; since a message's text lines end in CR LF, the LF of a
quoted-printable text leaf is written as CR LF.

Uses Debian's python3 (no extra package needed).
"""
import email
import email.policy
import pathlib
import sys


def leaf_bytes(part):
    data = part.get_payload(decode=True)
    if part.get_content_maintype() != "text":
        return data
    charset = part.get_content_charset()
    if charset:
        data = data.decode(charset).encode("utf-8")
    if part.get("Content-Transfer-Encoding", "").strip().lower() == "quoted-printable":
        data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    return data


def describe(path):
    msg = email.message_from_bytes(path.read_bytes(), policy=email.policy.compat32)
    lines = []

    def visit(part, depth):
        lines.append("part\t%d\t%s" % (depth, part.get_content_type()))
        if part.is_multipart():
            for sub in part.get_payload():
                visit(sub, depth + 1)
        else:
            lines.append("leaf\t%s\t%s" % (part.get_content_type(), leaf_bytes(part).hex()))

    visit(msg, 0)
    return "\n".join(lines) + "\n"


def main():
    here = pathlib.Path(__file__).resolve().parent
    for path in sorted(here.glob("*.eml")):
        path.with_suffix(".expected").write_text(describe(path))
        print("wrote", path.with_suffix(".expected").name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
