#!/usr/bin/env python3
"""Makes the delivery fixtures and Python's readings of them, once.

message.eml          a spooled message as it came over SMTP (dot-stuffed)
expected_imap.eml    the same message in mailbox form (dot-stuffing undone)
plain.eml            a message without leading dots, joined into a report
expected_report.eml  a delivery report with plain.eml as its last part
companion.dat        a queue record companion file written by Python
readings.txt         what Python's email package reads from these files

Run from anywhere: python3 make_fixtures.py
"""
import base64
import email
import email.policy
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def crlf(lines):
    return b"".join(l + b"\r\n" for l in lines)


message = crlf([
    b"Return-Path: <anna.berg@other.org>",
    b"Received: from mail.other.org (mail.other.org [192.0.2.10])",
    b"\tby mx.example.com with ESMTP id 20240502101500.0001",
    b"\tfor <pop@example.com>; Thu, 02 May 2024 10:15:00 +0200",
    b"Message-ID: <20240502081459.4711@mail.other.org>",
    b"Date: Thu, 02 May 2024 10:14:59 +0200",
    b"From: Anna Berg <anna.berg@other.org>",
    b"To: pop@example.com, imap@example.com",
    b"Subject: =?utf-8?q?Quartalsbericht_f=C3=BCr_Mai?=",
    b"MIME-Version: 1.0",
    b"Content-Type: text/plain; charset=utf-8",
    b"Content-Transfer-Encoding: 8bit",
    b"",
    b"Hallo zusammen,",
    b"",
    "anbei die Zahlen f\u00fcr Mai.".encode("utf-8"),
    b"..punkt am Zeilenanfang",
    b"..",
    b"eine Zeile mit . in der Mitte",
    b"...drei",
    b"",
    b"Gr\xc3\xbc\xc3\x9fe, Anna",
])


def unstuff(data):
    out = bytearray()
    after_lf = False
    for i, b in enumerate(data):
        start = after_lf and i > 0
        after_lf = b == 0x0A
        if b == 0x2E and start:
            continue
        out.append(b)
    return bytes(out)


imap = unstuff(message)

plain = crlf([
    b"Message-ID: <r-77@example.com>",
    b"Date: Fri, 03 May 2024 09:00:00 +0200",
    b"From: imap@example.com",
    b"To: someone@remote.test",
    b"Subject: Report test",
    b"MIME-Version: 1.0",
    b"Content-Type: text/plain; charset=us-ascii",
    b"",
    b"First line of the returned message.",
    b"Second line.",
])

BOUNDARY = b"==report-boundary-42=="
report_head = crlf([
    b"From: Mail Delivery System <postmaster@example.com>",
    b"To: imap@example.com",
    b"Subject: Returned mail",
    b"MIME-Version: 1.0",
    b"Content-Type: multipart/mixed; boundary=\"" + BOUNDARY + b"\"",
    b"",
    b"--" + BOUNDARY,
    b"Content-Type: text/plain",
    b"",
    b"The message could not be delivered.",
    b"",
    b"--" + BOUNDARY,
    b"Content-Type: message/rfc822",
    b"",
])
# The join: every line of the message with CR LF, then the closing line.
report = report_head + plain + b"--" + BOUNDARY + b"--\r\n"


def block():
    b = bytearray(4788)

    def short(offset, size, text):
        b[offset] = len(text)
        b[offset + 1:offset + 1 + len(text)] = text
        assert len(text) <= size

    short(1, 63, b"mail.other.org")
    short(65, 255, b"<anna.berg@other.org>")
    b[324] = 1  # IsLocal
    struct.pack_into("<i", b, 3175, len(message))  # Size
    struct.pack_into("<H", b, 3435, 2)  # Recipients
    struct.pack_into("<H", b, 3437, 7)  # RecurseCount
    short(3471, 255, b"anna@example.com")  # LocalUserEmail
    return bytes(b)


companion = crlf([
    base64.b64encode(zlib.compress(block())),
    b"192.0.2.10",
    b"<pop@example.com>;<imap@example.com>;",
    b"SUCCESS%2CFAILURE,Projects%3BQ2,2,0;,,0,3;",
    b"sent=" + b"pop%40example.com" + b"&archived=",
    b"",
])


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


write("message.eml", message)
write("expected_imap.eml", imap)
write("plain.eml", plain)
write("report_head.eml", report_head)
write("expected_report.eml", report)
write("companion.dat", companion)

readings = []
m = email.message_from_bytes(imap, policy=email.policy.default)
readings.append("imap\tsubject\t" + str(m["subject"]))
readings.append("imap\tmessage-id\t" + str(m["message-id"]))
readings.append("imap\tbody\t" + m.get_payload(decode=True).hex())
r = email.message_from_bytes(report, policy=email.policy.compat32)
parts = r.get_payload()
inner = parts[1].get_payload()[0]
original = email.message_from_bytes(plain, policy=email.policy.compat32)
assert parts[1].get_content_type() == "message/rfc822"
assert inner.items() == original.items()
# The line end before the closing boundary belongs to the boundary.
assert inner.get_payload() == original.get_payload()[:-2]
readings.append("report\tparts\t" + str(len(parts)))
readings.append("report\tinner-subject\t" + inner["subject"])
readings.append("report\tinner-body\t" + inner.get_payload().encode().hex())
readings.append("report\tinner-headers\t" + str(len(inner.items())))
write("readings.txt", ("\n".join(readings) + "\n").encode("utf-8"))
