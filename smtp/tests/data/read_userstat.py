#!/usr/bin/env python3
"""Prints the records of userstat.dat files: one line per record, the date
as yyyy-mm-dd and the six counters, tab-separated. A file whose size is not
a whole number of 32-byte records prints "torn"."""
import datetime
import struct
import sys

for path in sys.argv[1:]:
    data = open(path, "rb").read()
    if len(data) % 32:
        print("torn")
        continue
    for off in range(0, len(data), 32):
        date, *counts = struct.unpack_from("<d6I", data, off)
        day = datetime.date(1899, 12, 30) + datetime.timedelta(days=date)
        print("\t".join([day.isoformat()] + [str(c) for c in counts]))
