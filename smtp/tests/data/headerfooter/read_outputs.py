#!/usr/bin/env python3
"""Reads every message of out/ with Python's email package (policy.strict:
a defect is an error) and writes out/readings.txt: one line per leaf part,
tab-separated: file, part number, content type, attachment file name (or
"-"), then how often the header text and the footer text occur in the
decoded part (in its own charset), and whether the part lies inside a
forwarded message. Run after the tests wrote out/ with SMTP_WRITE_FIXTURES
set; the readings are committed."""
import email
import email.policy
import pathlib

HERE = pathlib.Path(__file__).resolve().parent / "out"
MARKS = ("Company header", "Footer")


def walk(part, inside, rows):
    if part.get_content_type() == "message/rfc822":
        for sub in part.iter_parts():
            walk(sub, True, rows)
    elif part.is_multipart():
        for sub in part.iter_parts():
            walk(sub, inside, rows)
    else:
        assert not part.defects, part.defects
        content = part.get_content()
        if isinstance(content, bytes):
            text = content.decode("latin-1")
        else:
            text = content
        rows.append((part.get_content_type(), part.get_filename() or "-",
                     text.count(MARKS[0]), text.count(MARKS[1]), inside))


lines = []
for path in sorted(HERE.glob("*.eml")):
    msg = email.message_from_bytes(path.read_bytes(), policy=email.policy.strict)
    assert not msg.defects, (path.name, msg.defects)
    rows = []
    walk(msg, False, rows)
    for i, (ctype, name, h, f, inside) in enumerate(rows):
        lines.append("\t".join([path.name, str(i), ctype, name, str(h), str(f), "1" if inside else "0"]))
(HERE / "readings.txt").write_text("\n".join(lines) + "\n")
print("\n".join(lines))
