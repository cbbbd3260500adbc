#!/usr/bin/env python3
# Writes each argument after the first to the file named by the first, one a
# line, with "\", CR and LF written as \\, \r and \n.
import os
import sys

with open(sys.argv[1], "wb") as out:
    for arg in sys.argv[2:]:
        raw = os.fsencode(arg)
        out.write(raw.replace(b"\\", b"\\\\").replace(b"\r", b"\\r").replace(b"\n", b"\\n") + b"\n")
