#!/usr/bin/env python3
"""Writes a large PDF for bench/pdf-read: OBJECTS objects, half of them page dictionaries and half image streams of
pseudo-random (incompressible) grey samples sized so the file comes to about SIZE_MIB MiB; a classic table.

usage: make_pdf.py OUT SIZE_MIB OBJECTS
"""
import random, sys

out, size_mib, objects = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pages = objects // 2
stream_len = max(1, (size_mib << 20) // max(1, objects - pages))
rnd = random.Random(7)
block = bytes(rnd.getrandbits(8) for _ in range(1 << 16))
offsets = []
with open(out, "wb") as f:
    pos = 0
    def w(b):
        global pos
        f.write(b)
        pos += len(b)
    w(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    # 1 catalog, 2 pages root, then pairs: page 2k+1, content stream 2k+2 (k from 1).
    offsets.append(pos); w(b"1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n")
    kids = b" ".join(b"%d 0 R" % (3 + 2 * i) for i in range(pages))
    offsets.append(pos); w(b"2 0 obj\n<< /Type /Pages /Count %d /Kids [%s] >>\nendobj\n" % (pages, kids))
    for i in range(pages):
        n = 3 + 2 * i
        offsets.append(pos)
        w(b"%d 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
          b"/Resources << /XObject << /Im0 %d 0 R >> >> >>\nendobj\n" % (n, n + 1))
        offsets.append(pos)
        start = (i * 7919) % len(block)
        data = (block[start:] + block)[:stream_len] if stream_len <= len(block) else (block * (stream_len // len(block) + 1))[:stream_len]
        w(b"%d 0 obj\n<< /Type /XObject /Subtype /Image /Width %d /Height 1 /ColorSpace /DeviceGray "
          b"/BitsPerComponent 8 /Length %d >>\nstream\n" % (n + 1, len(data), len(data)))
        w(data)
        w(b"\nendstream\nendobj\n")
    xref = pos
    w(b"xref\n0 %d\n0000000000 65535 f \n" % (len(offsets) + 1))
    w(b"".join(b"%010d 00000 n \n" % o for o in offsets))
    w(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(offsets) + 1, xref))
