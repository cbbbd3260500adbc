#!/usr/bin/python3
"""Signs a message with dkimpy (a second signer, for a foreign signature).

usage: dkim_sign.py MESSAGE KEY SELECTOR DOMAIN OUT
"""
import sys

import dkim

message = open(sys.argv[1], 'rb').read()
key = open(sys.argv[2], 'rb').read()
sig = dkim.sign(message, sys.argv[3].encode(), sys.argv[4].encode(), key,
                canonicalize=(b'relaxed', b'relaxed'), include_headers=[b'from', b'to', b'subject'])
open(sys.argv[5], 'wb').write(sig + message)
