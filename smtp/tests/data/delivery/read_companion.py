#!/usr/bin/env python3
"""Reads a queue record companion file: prints name=value lines.

The first line is Base64 of a zlib stream of the record's 4,788-byte public
block; the fields are read at their offsets with struct.
"""
import base64
import struct
import sys
import zlib

data = open(sys.argv[1], "rb").read()
assert data.endswith(b"\r\n")
lines = data.split(b"\r\n")[:-1]
print("lines=%d" % len(lines))
block = zlib.decompress(base64.b64decode(lines[0], validate=True))
print("blocksize=%d" % len(block))


def short(offset):
    return block[offset + 1:offset + 1 + block[offset]].decode("latin-1")


print("host=" + short(1))
print("from=" + short(65))
print("size=%d" % struct.unpack_from("<i", block, 3175)[0])
print("recipients=%d" % struct.unpack_from("<H", block, 3435)[0])
print("recursecount=%d" % struct.unpack_from("<H", block, 3437)[0])
print("localuseremail=" + short(3471))
for i, name in enumerate(["remote", "recipient", "attributes", "dedupe", "dynamichost"], 1):
    print(name + "=" + lines[i].decode("latin-1"))
