#!/usr/bin/env python3
"""Reads a delivery status notice with Python's email package and with
flufl.bounce, and prints what they found, one item a line:
  type <content type>; report-type <parameter>; defects <number>
  part <content type of each body part, depth first>
  text <each line of the text/plain part>
  message <field>: <value>     (per-message fields of the report)
  recipient <Final-Recipient>|<Action>|<Status>|<Remote-MTA>|<Diagnostic-Code>
  headers <field>: <value>     (the text/rfc822-headers part, parsed again)
  failed <address>             (flufl.bounce's RFC 3464 reader: failed, sorted)
  delayed <address>            (and delayed, sorted)
  permanent <address>          (flufl.bounce scan_message, all its readers, sorted)
With --parts first, prints instead each leaf part of any message:
  leaf <content type>|<file name>|<decoded text of a text part, lines joined by "/">
"""
import email
import email.header
import email.parser
import email.policy
import re
import sys

from flufl.bounce import scan_message
from flufl.bounce._detectors.dsn import DSN


def unfold(value):
    return re.sub(r'\r?\n[ \t]+', ' ', str(value))


def main(path):
    with open(path, 'rb') as f:
        data = f.read()
    msg = email.message_from_bytes(data)
    out = []
    out.append('type ' + msg.get_content_type())
    out.append('report-type ' + str(msg.get_param('report-type')))
    defects = len(msg.defects) + sum(len(p.defects) for p in msg.walk())
    out.append('defects %d' % defects)
    for field in ('From', 'To', 'Subject', 'MIME-Version'):
        out.append('field %s: %s' % (field, str(email.header.make_header(
            email.header.decode_header(msg.get(field, ''))))))
    for part in (msg.get_payload() if msg.is_multipart() else []):
        out.append('part ' + part.get_content_type())
        if part.get_content_type() == 'text/plain' and not part.get_filename():
            for line in part.get_payload(decode=True).decode('utf-8').splitlines():
                out.append('text ' + line)
        if part.get_content_type() == 'message/delivery-status':
            blocks = part.get_payload()
            for k, v in blocks[0].items():
                out.append('message %s: %s' % (k, unfold(v)))
            for b in blocks[1:]:
                out.append('recipient ' + '|'.join(
                    unfold(b.get(k, '')) for k in ('Final-Recipient', 'Action', 'Status', 'Remote-MTA',
                                                'Diagnostic-Code')))
        if part.get_content_type() == 'text/rfc822-headers':
            h = email.parser.HeaderParser().parsestr(part.get_payload())
            for k, v in h.items():
                out.append('headers %s: %s' % (k, v))
    delayed, failed = DSN().process(msg)
    for a in sorted(failed):
        out.append('failed ' + a.decode())
    for a in sorted(delayed):
        out.append('delayed ' + a.decode())
    for a in sorted(scan_message(msg)):
        out.append('permanent ' + a.decode())
    sys.stdout.write('\n'.join(out) + '\n')


def parts(path):
    with open(path, 'rb') as f:
        msg = email.message_from_bytes(f.read())
    out = ['defects %d' % sum(len(p.defects) for p in msg.walk())]
    for part in msg.walk():
        if part.is_multipart():
            continue
        text = ''
        if part.get_content_maintype() == 'text':
            text = '/'.join(part.get_payload(decode=True).decode('utf-8', 'replace').splitlines())
        out.append('leaf %s|%s|%s' % (part.get_content_type(), part.get_filename() or '', text))
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    if sys.argv[1] == '--parts':
        parts(sys.argv[2])
    else:
        main(sys.argv[1])
