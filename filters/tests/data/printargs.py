#!/usr/bin/env python3
# Prints each argument on a line of its own, with "\", CR and LF written as
# \\, \r and \n, so that a test can read back exactly what a program got.
import os
import sys

for arg in sys.argv[1:]:
    raw = os.fsencode(arg)
    sys.stdout.buffer.write(raw.replace(b"\\", b"\\\\").replace(b"\r", b"\\r").replace(b"\n", b"\\n") + b"\n")
