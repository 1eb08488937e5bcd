#!/usr/bin/env python3
"""Puts a Mach-O file signed in place back as it was before, so each timed run signs an unsigned file
without copying 512 MiB: in-place signing changes only the first pages (header and load commands) and appends
the signature. usage: macho_restore.py save|restore FILE STATE"""
import os, sys

HEAD = 64 * 1024
mode, path, state = sys.argv[1:4]
if mode == "save":
    with open(path, "rb") as f, open(state, "wb") as s:
        size = os.fstat(f.fileno()).st_size
        s.write(size.to_bytes(8, "little") + f.read(HEAD))
else:
    with open(state, "rb") as s:
        data = s.read()
    with open(path, "r+b") as f:
        f.write(data[8:])
        f.truncate(int.from_bytes(data[:8], "little"))
