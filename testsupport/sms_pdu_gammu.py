#!/usr/bin/python3
"""A second PDU codec for the tests: python3-gammu.

Usage: sms_pdu_gammu.py REQUESTS  -- REQUESTS is a file of JSON lines; one
JSON line is printed per request, in order:
  {"op": "decode", "pdu": HEX}          (HEX with its service-centre part)
    -> {"ok": true, "type", "number", "text", "data" (hex of 8-bit user data),
        "texthex" (UTF-8 of text, hex), "coding", "udh" (hex), "smsc", "datetime" (ISO), "tz" (minutes or null)}
  {"op": "encode", "layout": "Submit"|"Deliver", "number", "text" | "texthex" (UTF-8 hex) | "data"
   (hex, 8-bit), "unicode": bool, "udh": hex, "smsc", "datetime" (ISO)}
    -> {"ok": true, "pdu": HEX}
  {"op": "encodelong", "layout", "number", "text", "unicode": bool, "smsc", "datetime"}
    -> {"ok": true, "pdus": [HEX, ...]}  (concatenated parts, gammu's own split)
Errors give {"ok": false, "error": text}.
"""
import binascii
import datetime
import json
import sys

import gammu

BASE = {
    'Folder': 0, 'InboxFolder': 0, 'Memory': '', 'Location': 0, 'Name': '', 'State': 'UnSent',
    'Class': -1, 'MessageReference': 0, 'ReplaceMessage': 0, 'RejectDuplicates': 0,
    'DeliveryStatus': 0, 'ReplyViaSameSMSC': 0,
}


EXTENSION = '\x0c^{}\\[~]|\u20ac'


def cut_septets(text, length):
    # gammu's text of a 7-bit message has one character per septet of the
    # length, an escape pair giving one: what follows the message is filler
    out, n = '', 0
    for ch in text:
        n += 2 if ch in EXTENSION else 1
        if n > length:
            break
        out += ch
    return out


def decode(req):
    sms = gammu.DecodePDU(binascii.unhexlify(req['pdu']), SMSC=True)
    text = sms.get('Text')
    out = {'ok': True, 'type': sms['Type'], 'number': sms['Number'], 'coding': sms['Coding'],
           'udh': binascii.hexlify(sms['UDH']['Text']).decode().upper(),
           'smsc': sms['SMSC']['Number'], 'datetime': None, 'tz': None}
    if isinstance(text, bytes):
        out['data'] = binascii.hexlify(text).decode().upper()
        out['text'] = ''
    else:
        out['text'] = text or ''
        if sms['Coding'].startswith('Default'):
            out['text'] = cut_septets(out['text'], sms['Length'])
    out['texthex'] = binascii.hexlify(out['text'].encode('utf-8')).decode().upper()
    dt = sms.get('DateTime')
    if isinstance(dt, datetime.datetime):
        out['datetime'] = dt.replace(tzinfo=None).isoformat()
        off = dt.utcoffset()
        if off is not None:
            out['tz'] = int(off.total_seconds() // 60)
    return out


def text_of(req):
    if 'texthex' in req:
        return binascii.unhexlify(req['texthex']).decode('utf-8')
    return req.get('text', '')


def message(req):
    sms = dict(BASE)
    sms['Number'] = req.get('number', '')
    sms['SMSC'] = {'Location': 0, 'Number': req.get('smsc', '')}
    sms['Type'] = req.get('layout', 'Submit')
    if req.get('datetime'):
        sms['DateTime'] = datetime.datetime.fromisoformat(req['datetime'])
        sms['SMSCDateTime'] = sms['DateTime']
    if 'data' in req:
        sms['Coding'] = '8bit'
        sms['Text'] = binascii.unhexlify(req['data'])
    else:
        sms['Coding'] = 'Unicode_No_Compression' if req.get('unicode') else 'Default_No_Compression'
        sms['Text'] = text_of(req)
    udh = binascii.unhexlify(req.get('udh', ''))
    sms['UDH'] = {'Type': 'UserUDH', 'Text': udh} if udh else {'Type': 'NoUDH', 'Text': b''}
    return sms


def encode(req):
    pdu = gammu.EncodePDU(message(req), Layout=req.get('layout', 'Submit'))
    return {'ok': True, 'pdu': binascii.hexlify(pdu).decode().upper()}


def encodelong(req):
    parts = gammu.EncodeSMS({'Class': -1, 'Unicode': bool(req.get('unicode')),
                             'Entries': [{'ID': 'ConcatenatedTextLong', 'Buffer': text_of(req)}]})
    pdus = []
    for p in parts:
        sms = message(req)
        sms.update({'Text': p['Text'], 'Coding': p['Coding'], 'UDH': p['UDH']})
        pdu = gammu.EncodePDU(sms, Layout=req.get('layout', 'Submit'))
        pdus.append(binascii.hexlify(pdu).decode().upper())
    return {'ok': True, 'pdus': pdus}


def main():
    ops = {'decode': decode, 'encode': encode, 'encodelong': encodelong}
    with open(sys.argv[1], encoding='utf-8') as f:
        for line in f:
            line = line.strip()
            if not line:
                continue
            try:
                req = json.loads(line)
                out = ops[req['op']](req)
            except Exception as e:  # every request answers, in order
                out = {'ok': False, 'error': '%s: %s' % (type(e).__name__, e)}
            print(json.dumps(out), flush=True)


if __name__ == '__main__':
    main()
