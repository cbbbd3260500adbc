#!/usr/bin/env python3
"""Writes the message fixtures of header and footer insertion (*.eml), as
mail clients write them, with Python's email package. Run once; the files
are committed."""
import email.policy
import pathlib
from email.message import EmailMessage

HERE = pathlib.Path(__file__).resolve().parent
POLICY = email.policy.SMTP  # CR LF lines


def base(subject):
    m = EmailMessage()
    m["From"] = "Anna Berg <anna.berg@example.com>"
    m["To"] = "team@example.org"
    m["Subject"] = subject
    m["Date"] = "Tue, 8 Dec 2026 09:14:02 +0100"
    m["Message-ID"] = "<%s@example.com>" % subject.replace(" ", "-")
    return m


def write(name, m):
    (HERE / (name + ".eml")).write_bytes(m.as_bytes(policy=POLICY))


m = base("plain")
m.set_content("Hello all,\nthe weekly call moves to Thursday.\n", cte="7bit")
write("plain", m)

m = base("base64")
m.set_content("Grüße aus Köln,\ndie Sitzung ist verschoben.\n", charset="utf-8", cte="base64")
write("base64", m)

m = base("quoted")
m.set_content("Prix réduits: 10 € seulement,\nà bientôt.\n", charset="iso-8859-15", cte="quoted-printable")
write("quoted", m)

m = base("alternative")
m.set_content("Plain text version.\n")
m.add_alternative("<html><body><p>HTML version.</p></body></html>\n", subtype="html")
write("alternative", m)

m = base("mixed")
m.set_content("See the attached files.\n")
m.add_attachment("name;value\nanna;1\n", filename="list.txt")
m.add_attachment(b"%PDF-1.4 fake", maintype="application", subtype="pdf", filename="doc.pdf")
write("mixed", m)

inner = base("inner")
inner.set_content("The forwarded text stays as it was.\n")
m = base("forward")
m.set_content("Forwarding the message below.\n")
m.add_attachment(inner)
write("forward", m)

m = base("unknown")
m.set_content(b"\x00\x01binary", maintype="application", subtype="octet-stream")
write("unknown", m)

# 200 nested multipart/mixed levels around one text part.
lines = ["From: deep@example.com", "To: team@example.org", "Subject: deep", "MIME-Version: 1.0",
         'Content-Type: multipart/mixed; boundary="b0"', ""]
for i in range(1, 200):
    lines += ["--b%d" % (i - 1), 'Content-Type: multipart/mixed; boundary="b%d"' % i, ""]
lines += ["--b199", "Content-Type: text/plain", "", "deep text"]
for i in range(199, -1, -1):
    lines += ["--b%d--" % i]
(HERE / "deep.eml").write_bytes(("\r\n".join(lines) + "\r\n").encode())
