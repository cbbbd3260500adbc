#!/usr/bin/env python3
"""Three participants' mu-law frames and what each must hear: the others'
decoded samples summed, clipped to +-32767 and encoded again, all by audioop.
Also the conference proof of a Call-ID under a secret (HMAC-SHA256, hex).
Lines: "in P K HEX", "out P K HEX", "proof HEX"."""
import hmac, hashlib, math, sys, warnings
warnings.filterwarnings("ignore", category=DeprecationWarning)
import audioop

FRAMES = 6
tones = [(300, 6000), (700, 9000), (1100, 12000)]
pcm = []
for p, (freq, amp) in enumerate(tones):
    frames = []
    for k in range(FRAMES):
        samples = [int(round(amp * math.sin(2 * math.pi * freq * (k * 160 + i) / 8000))) for i in range(160)]
        lin = b"".join(s.to_bytes(2, "little", signed=True) for s in samples)
        frames.append(audioop.lin2ulaw(lin, 2))
    pcm.append(frames)
for p in range(3):
    for k in range(FRAMES):
        print("in", p, k, pcm[p][k].hex())
for p in range(3):
    for k in range(FRAMES):
        total = [0] * 160
        for q in range(3):
            if q == p:
                continue
            lin = audioop.ulaw2lin(pcm[q][k], 2)
            for i in range(160):
                total[i] += int.from_bytes(lin[2 * i:2 * i + 2], "little", signed=True)
        mixed = b"".join(max(-32767, min(32767, s)).to_bytes(2, "little", signed=True) for s in total)
        print("out", p, k, audioop.lin2ulaw(mixed, 2).hex())
print("proof", hmac.new(sys.argv[1].encode(), sys.argv[2].encode(), hashlib.sha256).hexdigest())
