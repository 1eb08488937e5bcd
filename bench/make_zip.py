#!/usr/bin/env python3
"""Writes a large archive for bench/zip_run: COUNT stored entries of MIB MiB of pseudo-random bytes.

usage: make_zip.py apk|jar PATH [COUNT [MIB]]
An APK starts with an empty binary AndroidManifest.xml; a JAR with META-INF/MANIFEST.MF.
"""
import random, sys, zipfile

kind, path = sys.argv[1], sys.argv[2]
count = int(sys.argv[3]) if len(sys.argv) > 3 else 64
mib = int(sys.argv[4]) if len(sys.argv) > 4 else 4
rnd = random.Random(14)
with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
    if kind == "apk":
        z.writestr("AndroidManifest.xml", bytes([3, 0, 8, 0, 8, 0, 0, 0]))
    else:
        z.writestr("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nCreated-By: bench\r\n\r\n")
    for i in range(count):
        z.writestr("assets/blob%02d.bin" % i, rnd.randbytes(mib << 20))
