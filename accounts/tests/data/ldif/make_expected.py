#!/usr/bin/python3
"""Writes <name>.expected for every .ldif file beside this script, as the
ldif module of python-ldap reads it (Debian: apt-get install python3-ldap);
run once when a file is added or changed, and commit the result (the tests
read the files, not Python).

"@FOLDER@" in a file stands for the folder photos/ beside this script: the
file is read with it replaced by that folder's absolute path, and file URLs
are read (the tests allow that folder likewise).

Each record of an .expected file is a line "record" followed by one line
"attr<TAB>type<TAB>value in hex" per value: first the dn, then each
attribute type as written, in the order of its first line, with its values
in order (the grouping of python-ldap's entry dictionaries).
"""
import io
import pathlib
import sys

import ldif


class Reader(ldif.LDIFParser):
    def __init__(self, data):
        super().__init__(io.BytesIO(data), process_url_schemes=["file"])
        self.out = []

    def handle(self, dn, entry):
        self.out.append("record")
        self.out.append("attr\tdn\t%s" % dn.encode("utf-8").hex())
        for attr_type, values in entry.items():
            for value in values:
                self.out.append("attr\t%s\t%s" % (attr_type, value.hex()))


def main():
    here = pathlib.Path(__file__).resolve().parent
    photos = str(here / "photos")
    for path in sorted(here.glob("*.ldif")):
        reader = Reader(path.read_bytes().replace(b"@FOLDER@", photos.encode()))
        reader.parse()
        path.with_suffix(".expected").write_text("\n".join(reader.out) + "\n")
        print("wrote", path.with_suffix(".expected").name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
