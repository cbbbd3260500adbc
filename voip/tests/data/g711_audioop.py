# Prints the G.711 tables of Python's audioop (the reference codec of the
# tests): line 1 lin2ulaw and line 2 lin2alaw of every 16-bit sample from
# -32768 to 32767, line 3 ulaw2lin and line 4 alaw2lin of every code 0..255
# (little-endian 16-bit samples), all in hex.
import struct
import sys
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
import audioop  # noqa: E402

samples = struct.pack("<65536h", *range(-32768, 32768))
codes = bytes(range(256))
for data in (audioop.lin2ulaw(samples, 2), audioop.lin2alaw(samples, 2),
             audioop.ulaw2lin(codes, 2), audioop.alaw2lin(codes, 2)):
    sys.stdout.write(data.hex() + "\n")
