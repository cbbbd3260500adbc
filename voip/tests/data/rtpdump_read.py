# Reads an rtpdump file ("#!rtpplay1.0 address/port\n", then RD_hdr_t and
# the RD_packet_t records, network byte order) independently of the code
# under test and prints: the text line; "hdr <sec> <usec> <a.b.c.d> <port>
# <pad>"; one "pkt <length> <plen> <offset> <hex>" per packet; "end <n>"
# when the file ends exactly after the last packet, "bad <reason>" otherwise.
import socket
import struct
import sys

data = open(sys.argv[1], "rb").read()
nl = data.find(b"\n")
if nl < 0 or not data.startswith(b"#!rtpplay1.0 "):
    print("bad text line")
    sys.exit(0)
print(data[:nl].decode("ascii"))
pos = nl + 1
if len(data) < pos + 16:
    print("bad header")
    sys.exit(0)
sec, usec, src, port, pad = struct.unpack("!IIIHH", data[pos:pos + 16])
print("hdr %d %d %s %d %d" % (sec, usec, socket.inet_ntoa(struct.pack("!I", src)), port, pad))
pos += 16
n = 0
while pos < len(data):
    if len(data) < pos + 8:
        print("bad packet header")
        sys.exit(0)
    length, plen, offset = struct.unpack("!HHI", data[pos:pos + 8])
    if length != plen + 8 or len(data) < pos + length:
        print("bad packet")
        sys.exit(0)
    print("pkt %d %d %d %s" % (length, plen, offset, data[pos + 8:pos + length].hex()))
    pos += length
    n += 1
print("end %d" % n)
