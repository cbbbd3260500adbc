#!/usr/bin/env python3
# Reads a message file with Python's email parser and prints every header
# as "name: value" (folded values unfolded), one a line, in order.
import sys
from email import policy
from email.parser import BytesParser

with open(sys.argv[1], "rb") as f:
    msg = BytesParser(policy=policy.compat32).parse(f)
for name, value in msg.items():
    sys.stdout.write("%s: %s\n" % (name, " ".join(str(value).split())))
