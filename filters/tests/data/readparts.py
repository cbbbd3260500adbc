#!/usr/bin/env python3
# Reads a message file with Python's email parser and prints every leaf
# part as "PART <content type>|<file name or empty>", followed by its text
# lines for text parts ("TEXT <line>").
import sys
from email import policy
from email.parser import BytesParser

with open(sys.argv[1], "rb") as f:
    msg = BytesParser(policy=policy.default).parse(f)
for part in msg.walk():
    if part.is_multipart():
        continue
    sys.stdout.write("PART %s|%s\n" % (part.get_content_type(), part.get_filename() or ""))
    if part.get_content_maintype() == "text":
        for line in part.get_content().splitlines():
            sys.stdout.write("TEXT %s\n" % line)
