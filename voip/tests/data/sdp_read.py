#!/usr/bin/env python3
"""Reads a SIP message with an SDP body (RFC 4566 line syntax) and prints
what a receiving party would use: the length check, the origin address, and
for each media line its type, port and effective connection address, with
its rtcp attribute. Lines: "length ok|bad", "origin <addr>",
"media <type> <port> <addr>", "rtcp <value>", "line <type>=<value>" for
every line that is not v/o/s/t/c/m."""
import sys

raw = open(sys.argv[1], 'rb').read()
head, _, body = raw.partition(b'\r\n\r\n')
length = None
for h in head.split(b'\r\n')[1:]:
    name, _, value = h.partition(b':')
    if name.strip().lower() in (b'content-length', b'l'):
        length = int(value.strip())
print('length', 'ok' if length == len(body) else 'bad')
session_c = None
media = []
for line in body.decode('utf-8').split('\r\n'):
    if not line:
        continue
    t, _, v = line.partition('=')
    if t == 'o':
        print('origin', v.split()[5])
    elif t == 'c':
        addr = v.split()[2].split('/')[0]
        if media:
            media[-1]['c'] = addr
        else:
            session_c = addr
    elif t == 'm':
        w = v.split()
        media.append({'type': w[0], 'port': w[1].split('/')[0], 'c': None, 'rtcp': None})
    elif t == 'a' and (v == 'rtcp' or v.startswith('rtcp:')) and media:
        media[-1]['rtcp'] = v
    elif t not in ('v', 's', 't'):
        print('line', line)
for m in media:
    print('media', m['type'], m['port'], m['c'] or session_c)
    if m['rtcp']:
        print('rtcp', m['rtcp'])
