#!/usr/bin/python3
"""Verifies every DKIM-Signature of a message with dkimpy, the public keys
served from a file in place of DNS.

usage: dkim_verify.py MESSAGE KEYS
KEYS holds lines "<selector>._domainkey.<domain>. <TXT record text>".
Prints one line per signature, top first: "pass" or "fail <d=>".
"""
import sys

import dkim


def main():
    message = open(sys.argv[1], 'rb').read()
    records = {}
    for line in open(sys.argv[2], 'rb').read().splitlines():
        if line.strip():
            name, txt = line.split(b' ', 1)
            records[name.lower()] = txt

    def dnsfunc(name, timeout=5):
        return records.get(name.lower().rstrip(b'.') + b'.')

    d = dkim.DKIM(message)
    count = sum(1 for n, _ in d.headers if n.lower() == b'dkim-signature')
    for idx in range(count):
        ok = d.verify(idx=idx, dnsfunc=dnsfunc)
        print('pass' if ok else 'fail %s' % d.domain)


main()
