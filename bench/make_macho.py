#!/usr/bin/env python3
"""Writes a thin 64-bit x86_64 Mach-O executable of about SIZE_MIB MiB: __TEXT with one large section,
then a 4 KiB __LINKEDIT at the end. usage: make_macho.py PATH SIZE_MIB"""
import os, struct, sys

path, mib = sys.argv[1], int(sys.argv[2])
text = max(mib * 1024 * 1024 - 4096, 8192) // 4096 * 4096
base = 0x100000000
cmds = struct.pack("<II16sQQQQiiII", 0x19, 152, b"__TEXT", base, text, 0, text, 5, 5, 1, 0)
cmds += struct.pack("<16s16sQQIIIIIIII", b"__text", b"__TEXT", base + 4096, text - 4096, 4096, 4, 0, 0,
                    0x80000400, 0, 0, 0)
cmds += struct.pack("<II16sQQQQiiII", 0x19, 72, b"__LINKEDIT", base + text, 4096, text, 4096, 1, 1, 0, 0)
header = struct.pack("<IIIIIIII", 0xFEEDFACF, 0x01000007, 3, 2, 2, len(cmds), 0, 0)
chunk = os.urandom(1 << 20)
with open(path, "wb") as f:
    f.write((header + cmds).ljust(4096, b"\0"))
    left = text - 4096
    while left > 0:
        n = min(left, len(chunk))
        f.write(chunk[:n])
        left -= n
    f.write(os.urandom(4096))
