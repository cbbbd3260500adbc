#!/usr/bin/env python3
"""Reads a catalog reply with Python's email package and zipfile.

Usage: read_catalog_reply.py MESSAGE OUTDIR. Prints tab-separated lines:
  header<TAB>name<TAB>value          (To, From, Subject, MIME-Version)
  defects<TAB>n                      (defects of every part together)
  text<TAB>hex                       (the decoded text part)
  attachment<TAB>name<TAB>path       (each attachment, written to OUTDIR)
  zipentry<TAB>attachment<TAB>entry<TAB>hex   (each file of a ZIP attachment)
  ziptest<TAB>attachment<TAB>result  ("ok" or the first bad entry)
"""

import email
import email.policy
import os
import sys
import zipfile


def main():
    with open(sys.argv[1], "rb") as f:
        raw = f.read()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    for name in ("To", "From", "Subject", "MIME-Version"):
        print("header\t%s\t%s" % (name, msg.get(name, "")))
    defects = len(msg.defects)
    index = 0
    for part in msg.walk():
        defects += len(part.defects)
        if part.is_multipart():
            continue
        if part.get_content_type() == "text/plain":
            print("text\t" + part.get_payload(decode=True).hex())
            continue
        name = part.get_filename() or part.get_param("name")
        data = part.get_payload(decode=True)
        index += 1
        path = os.path.join(sys.argv[2], "%d_%s" % (index, name))
        with open(path, "wb") as f:
            f.write(data)
        print("attachment\t%s\t%s" % (name, path))
        if name.endswith(".zip"):
            with zipfile.ZipFile(path) as z:
                bad = z.testzip()
                print("ziptest\t%s\t%s" % (name, "ok" if bad is None else bad))
                for info in z.infolist():
                    if not info.is_dir():
                        print("zipentry\t%s\t%s\t%s" % (name, info.filename, z.read(info).hex()))
    print("defects\t%d" % defects)


if __name__ == "__main__":
    main()
