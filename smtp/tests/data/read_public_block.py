#!/usr/bin/env python3
"""Reads a stored message-record line (zlib stream in Base64) and prints
some of its fields, one "name=value" line each.

Usage: read_public_block.py FILE SECRET_TEXT
Each line of FILE: SECRET_OFFSET SECRET_SIZE STORED_LINE, SECRET_OFFSET
counted from the start of the account record; the fields of each stored
line are printed after a line "case=<number>"."""
import base64
import struct
import sys
import zlib

LOCAL_USER = 327
USER_SIZE = 2848


def short_string(block, offset, size):
    n = min(block[offset], size)
    return block[offset + 1:offset + 1 + n].decode("latin-1")


def read(number, secret_offset, secret_size, line, secret_text):
    block = zlib.decompress(base64.b64decode(line))
    secret_offset += LOCAL_USER
    user = block[LOCAL_USER:LOCAL_USER + USER_SIZE]
    print("case=%d" % number)
    print("length=%d" % len(block))
    print("host=%s" % short_string(block, 1, 63))
    print("from=%s" % short_string(block, 65, 255))
    print("size=%d" % struct.unpack_from("<i", block, 3175)[0])
    print("flags=%d" % struct.unpack_from("<i", block, 3186)[0])
    print("msgid=%s" % short_string(block, 3254, 31))
    print("recipients=%d" % struct.unpack_from("<H", block, 3435)[0])
    print("recursecount=%d" % struct.unpack_from("<H", block, 3437)[0])
    print("localuseremail=%s" % short_string(block, 3471, 255))
    print("datetime=%.6f" % struct.unpack_from("<d", block, 4266)[0])
    print("sendermailboxforwardto=%s" % short_string(block, 4532, 255))
    print("attribute=%d" % user[0])
    print("secretzero=%d" % (block[secret_offset:secret_offset + secret_size] == bytes(secret_size)))
    print("secretfound=%d" % (secret_text in block))


def main():
    secret_text = sys.argv[2].encode("latin-1")
    with open(sys.argv[1], "rb") as f:
        for number, row in enumerate(f):
            offset, size, line = row.split()
            read(number, int(offset), int(size), line, secret_text)


main()
