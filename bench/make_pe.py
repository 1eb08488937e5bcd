#!/usr/bin/env python3
"""Writes a PE32+ image with one code section of SIZE_MIB MiB of pseudo-random bytes."""
import hashlib, os, struct, sys

path, size_mib = sys.argv[1], int(sys.argv[2])
raw = size_mib << 20
lf, opt_size, falign, salign = 0x80, 0xF0, 0x200, 0x1000
headers = 0x400
h = bytearray(headers)
h[0:2] = b"MZ"
struct.pack_into("<I", h, 0x3C, lf)
h[lf:lf + 4] = b"PE\0\0"
struct.pack_into("<HHIIIHH", h, lf + 4, 0x8664, 1, 0x5F5E1000, 0, 0, opt_size, 0x22)
o = lf + 24
struct.pack_into("<HBBIII", h, o, 0x20B, 14, 0, raw, 0, 0)
struct.pack_into("<II", h, o + 16, salign, salign)
struct.pack_into("<Q", h, o + 24, 0x140000000)
struct.pack_into("<II", h, o + 32, salign, falign)
struct.pack_into("<HH", h, o + 40, 6, 0)
struct.pack_into("<HH", h, o + 48, 6, 0)
image = salign + (raw + salign - 1) // salign * salign
struct.pack_into("<II", h, o + 56, image, headers)
struct.pack_into("<HH", h, o + 68, 3, 0x8160)
struct.pack_into("<QQQQ", h, o + 72, 0x100000, 0x1000, 0x100000, 0x1000)
struct.pack_into("<I", h, o + 108, 16)
s = o + opt_size
h[s:s + 8] = b".text\0\0\0"
struct.pack_into("<IIII", h, s + 8, raw, salign, raw, headers)
struct.pack_into("<I", h, s + 36, 0x60000020)
with open(path, "wb") as f:
    f.write(h)
    block = bytearray()
    seed = b"talvex-bench"
    while len(block) < (8 << 20):
        seed = hashlib.sha512(seed).digest()
        block += seed * 64
    block = bytes(block[: 8 << 20])
    left = raw
    n = 0
    while left:
        chunk = block if left >= len(block) else block[:left]
        # vary each block a little so no two blocks are equal
        f.write(struct.pack("<Q", n) + chunk[8:])
        left -= len(chunk)
        n += 1
