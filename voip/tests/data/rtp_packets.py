# Writes RTP packets (RFC 3550 section 5.1) with struct, independently of the
# code under test, one a line: the packet in hex, then its fields as the
# writer meant them: version padding extension cc marker pt seq ts ssrc
# csrc-list xprofile x-words payload-bytes (lists comma-separated, "-" for
# an empty list).
import struct
import sys


def packet(v=2, p=0, x=0, m=0, pt=0, seq=0, ts=0, ssrc=0, csrc=(), xprof=0,
           xwords=(), payload=b"", pad=0):
    b0 = (v << 6) | (p << 5) | (x << 4) | len(csrc)
    b1 = (m << 7) | pt
    out = struct.pack("!BBHII", b0, b1, seq, ts, ssrc)
    out += b"".join(struct.pack("!I", c) for c in csrc)
    if x:
        out += struct.pack("!HH", xprof, len(xwords))
        out += b"".join(struct.pack("!I", w) for w in xwords)
    out += payload
    if p:
        out += b"\0" * (pad - 1) + bytes([pad])
    lst = lambda l: ",".join(str(i) for i in l) or "-"
    sys.stdout.write("%s %d %d %d %d %d %d %d %d %d %s %d %s %d\n" % (
        out.hex(), v, p, x, len(csrc), m, pt, seq, ts, ssrc, lst(csrc), xprof,
        lst(xwords), len(payload)))


packet(pt=0, seq=1, ts=160, ssrc=0x11223344, payload=b"\xff" * 160)
packet(m=1, pt=8, seq=65535, ts=0xFFFFFFF0, ssrc=0xDEADBEEF, payload=b"\xd5" * 80)
packet(pt=0, seq=7, ts=1120, ssrc=1, csrc=(10, 20, 30), payload=b"\x7f" * 20)
packet(x=1, pt=0, seq=8, ts=1280, ssrc=2, xprof=0xBEDE, xwords=(0x10203040, 0x50607080), payload=b"\x01" * 4)
packet(x=1, pt=0, seq=9, ts=1440, ssrc=3, xprof=0x1000, payload=b"\x02" * 10)
packet(p=1, pad=4, pt=0, seq=10, ts=1600, ssrc=4, payload=b"\x03" * 12)
packet(p=1, x=1, pad=1, pt=101, seq=11, ts=1760, ssrc=5, csrc=(99,), xprof=7, xwords=(1,), payload=b"\x04\x05")
packet(m=1, pt=127, seq=0, ts=0, ssrc=0xFFFFFFFF, csrc=tuple(range(1, 16)))
