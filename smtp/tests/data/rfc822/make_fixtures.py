#!/usr/bin/env python3
"""Writes the message fixtures of the line-structure repair and their
repaired forms, made by a second implementation of the repair rules, and
checks every repaired form with Python's email package (policy.strict, no
defects). Run once; the outputs are committed.

Inputs (*.eml): messages as clients and broken gateways leave them.
Outputs (*.fixed): the expected repair of each input."""
import email
import email.policy
import pathlib
import re

HERE = pathlib.Path(__file__).resolve().parent


def thunderbird_lf():
    # A Thunderbird message saved by a Unix tool: LF line ends only, a
    # multipart/alternative body whose plain part holds a lone "." line.
    body = "\n".join([
        "Return-Path: <anna.berg@example.com>",
        "Message-ID: <5f1c2a3e-8d21-4b7e-9a61-2c0f8e4b1d77@example.com>",
        "Date: Tue, 8 Dec 2026 09:14:02 +0100",
        "MIME-Version: 1.0",
        "User-Agent: Mozilla Thunderbird",
        "Content-Language: en-US",
        "To: team@example.org",
        "From: Anna Berg <anna.berg@example.com>",
        "Subject: Minutes of the weekly call",
        "Content-Type: multipart/alternative;",
        " boundary=\"------------m3Q0vJ8z2TnX7cY1pK4wR6bL\"",
        "",
        "This is a multi-part message in MIME format.",
        "--------------m3Q0vJ8z2TnX7cY1pK4wR6bL",
        "Content-Type: text/plain; charset=UTF-8; format=flowed",
        "Content-Transfer-Encoding: 7bit",
        "",
        "Hello all,",
        "",
        "the list of open points ends with a single dot:",
        ".",
        "and this line came after it.",
        "",
        "Anna",
        "",
        "--------------m3Q0vJ8z2TnX7cY1pK4wR6bL",
        "Content-Type: text/html; charset=UTF-8",
        "Content-Transfer-Encoding: 7bit",
        "",
        "<html><body><p>Hello all,</p><p>the list of open points.</p></body></html>",
        "",
        "--------------m3Q0vJ8z2TnX7cY1pK4wR6bL--",
        "",
    ])
    return body.encode("ascii")


def gateway_broken():
    # A message from an old fax gateway: CR LF mostly, but a bare CR inside
    # a line, a bare LF, a Ctrl-Z at the end of the text, lone dot lines
    # around the first 2,048-byte block edge and a final terminator.
    head = (b"Received: from fax.example.net (fax.example.net [192.0.2.7])\r\n"
            b"\tby mx.example.com; Tue, 8 Dec 2026 10:01:12 +0100\r\n"
            b"From: Fax Gateway <fax@example.net>\r\n"
            b"To: office@example.com\r\n"
            b"Subject: Fax from +49 30 1234567\r\n"
            b"Date: Tue, 8 Dec 2026 10:01:10 +0100\r\n"
            b"Message-ID: <fax.20261208100110.4711@fax.example.net>\r\n"
            b"MIME-Version: 1.0\r\n"
            b"Content-Type: text/plain; charset=us-ascii\r\n"
            b"\r\n")
    lines = b""
    n = 0
    while len(head) + len(lines) < 2040:
        n += 1
        lines += b"Page 1 line %04d: transmission ok\r\n" % n
    data = head + lines
    # pad so that the lone dot line straddles offset 2048
    data += b"x" * (2048 - len(data) - 3) + b"\r\n.\r\nafter\rthe edge\nbare LF above\r\n"
    data += b"end of text\x1a\r\n.\r\n"
    return data


def repair(data):
    data = re.sub(rb"\r(?!\n)", b"", data)
    data = re.sub(rb"(?<!\r)\n", b"\r\n", data)
    data = data.replace(b"\x1a", b" ")
    final = data.endswith(b"\r\n.\r\n")
    lines = data.split(b"\r\n")
    # lines[-1] is the empty text after the last CR LF; with a terminator
    # lines[-2] is its dot.
    last = len(lines) - 2 if final else -1
    for i in range(1, len(lines) - 1):
        if lines[i] == b"." and i != last:
            lines[i] = b".."
    return b"\r\n".join(lines)


def check(name, fixed):
    text = fixed
    if text.endswith(b"\r\n.\r\n"):
        text = text[:-3]
    msg = email.message_from_bytes(text, policy=email.policy.strict)
    for part in msg.walk():
        assert not part.defects, (name, part.defects)
        part.get_content() if not part.is_multipart() else None
    assert b"\n" not in fixed.replace(b"\r\n", b""), name
    assert b"\r" not in fixed.replace(b"\r\n", b""), name


for name, data in (("thunderbird_lf", thunderbird_lf()), ("gateway_broken", gateway_broken())):
    (HERE / (name + ".eml")).write_bytes(data)
    fixed = repair(data)
    check(name, fixed)
    (HERE / (name + ".fixed")).write_bytes(fixed)
    print(name, len(data), len(fixed))
