#!/usr/bin/env python3
"""Writes the test messages of the attachment tests into the folder named on
the command line, built with Python's email package the way mail clients
shape them (CR LF line ends, as a mail store keeps them)."""
import binascii
import sys
from email.message import EmailMessage
from email.policy import SMTP

out = sys.argv[1]
PDF = b"%PDF-1.4\n% test report\n" + bytes(range(256)) * 4 + b"\n%%EOF\n"
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(255, -1, -1)) * 3


def head(m, subject):
    m["From"] = "Anna Berg <anna@remote.test>"
    m["To"] = "Alex <a@example.com>"
    m["Subject"] = subject
    m["Date"] = "Wed, 01 Jul 2026 12:29:58 +0200"
    m["Message-ID"] = "<%s@remote.test>" % subject.replace(" ", ".")


def save(name, m):
    with open("%s/%s" % (out, name), "wb") as f:
        f.write(m.as_bytes(policy=SMTP))


# A message as a desktop client writes it: alternative text and HTML with an
# inline image, a PDF with a non-ASCII (RFC 2231) name, a quoted-printable
# text file and a forwarded message that carries an attachment of its own.
m = EmailMessage()
head(m, "quarterly report")
m.set_content("Hello all,\nthe report is attached.\n..a line that began with a dot\n")
m.add_alternative('<p>Hello all,<br><img src="cid:logo@remote.test"></p>', subtype="html")
m.get_payload()[1].add_related(PNG, "image", "png", cid="<logo@remote.test>", filename="logo.png")
m.add_attachment(PDF, maintype="application", subtype="pdf", filename="Grüße Bericht.pdf")
m.add_attachment("Zeile eins = 1\nÄnderung: ja\n" + "x" * 300 + "\n", subtype="plain",
                 filename="notes.txt", cte="quoted-printable")
inner = EmailMessage()
head(inner, "inner")
inner.set_content("The forwarded text.\n")
inner.add_attachment(b"inner bytes\x00\x01\x02", maintype="application", subtype="octet-stream",
                     filename="inner.bin")
m.add_attachment(inner, filename="forwarded.eml")
save("client.eml", m)

# An old-style message: plain text with two uuencoded blocks in its body,
# the second without its "end" line.
def uu(data):
    lines = []
    for i in range(0, len(data), 45):
        lines.append(binascii.b2a_uu(data[i:i + 45]).decode().rstrip("\n"))
    return lines


body = ["Two files follow.", "", "begin 644 first.bin"] + uu(PDF) + ["`", "end", "",
        "begin 600 second.png"] + uu(PNG)
text = ("From: Old Client <old@remote.test>\r\nTo: a@example.com\r\nSubject: files\r\n"
        "Date: Wed, 01 Jul 2026 12:29:58 +0200\r\n\r\n" + "\r\n".join(body) + "\r\n")
with open("%s/uuencoded.eml" % out, "wb") as f:
    f.write(text.encode())

# 210 small attachments.
m = EmailMessage()
head(m, "many")
m.set_content("Many files.\n")
for i in range(210):
    m.add_attachment(b"file %d\n" % i, maintype="application", subtype="octet-stream",
                     filename="f%03d.dat" % i)
save("many.eml", m)
