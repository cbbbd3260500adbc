#!/usr/bin/env python3
"""Prints what Python's email package reads from a message: one line per
leaf part, "leaf<TAB>content type<TAB>file name<TAB>hex of the decoded
payload", then "defects<TAB>count" over all parts."""
import sys
from email import message_from_binary_file
from email.policy import default

with open(sys.argv[1], "rb") as f:
    msg = message_from_binary_file(f, policy=default)
defects = 0
for part in msg.walk():
    defects += len(part.defects)
    if part.is_multipart() or part.get_content_type() == "message/rfc822":
        continue
    payload = part.get_payload(decode=True) or b""
    print("leaf\t%s\t%s\t%s" % (part.get_content_type(), part.get_filename() or "", payload.hex()))
print("defects\t%d" % defects)
