#!/usr/bin/env python3
"""Independent reader of Mach-O embedded code signatures, for the tests.

Written from the format description, not from the signer's code. For every slice of a thin or fat file it
finds LC_CODE_SIGNATURE, checks that the signature lies at the end of __LINKEDIT and of the slice, parses the
superblob, and for every code directory recomputes each code slot over the slice's bytes up to the code limit
(with the page size the directory declares) and the special slots of the blobs it can see (requirements,
entitlements). Prints one JSON document; exits 1 when anything does not match.

  csreader.py FILE [--extract DIR] [--info PLIST] [--resources CODERESOURCES]
  --extract writes sliceN_cd0 (slot-0 code directory) and sliceN_cms; --info and --resources also check that
  special slots -1 and -3 bind those files.
"""
import hashlib
import json
import struct
import sys

LC_SEGMENT, LC_SEGMENT_64, LC_CODE_SIGNATURE = 0x1, 0x19, 0x1D
HASHES = {1: hashlib.sha1, 2: hashlib.sha256}


def slices(data):
    magic = data[:4]
    if magic in (b"\xca\xfe\xba\xbe", b"\xbe\xba\xfe\xca"):
        e = ">" if magic == b"\xca\xfe\xba\xbe" else "<"
        (n,) = struct.unpack(e + "I", data[4:8])
        out = []
        for i in range(n):
            _cpu, _sub, off, size, align = struct.unpack(e + "5I", data[8 + 20 * i:28 + 20 * i])
            if off % (1 << align):
                raise ValueError("slice %d at %d is not aligned to 2^%d" % (i, off, align))
            out.append((off, size))
        return out
    return [(0, len(data))]


def read_slice(data, errors, tag):
    (magic,) = struct.unpack("<I", data[:4])
    is64 = magic == 0xFEEDFACF
    if magic not in (0xFEEDFACE, 0xFEEDFACF):
        raise ValueError("not a little-endian Mach-O slice")
    ncmds, sizeofcmds = struct.unpack("<II", data[16:24])
    pos = 32 if is64 else 28
    end = pos + sizeofcmds
    sig = None
    linkedit = None
    for i in range(ncmds):
        cmd, size = struct.unpack("<II", data[pos:pos + 8])
        if cmd == LC_CODE_SIGNATURE:
            sig = struct.unpack("<II", data[pos + 8:pos + 16])
            if i != ncmds - 1:
                errors.append(tag + ": LC_CODE_SIGNATURE is not the last command")
        if cmd in (LC_SEGMENT, LC_SEGMENT_64) and data[pos + 8:pos + 24].rstrip(b"\0") == b"__LINKEDIT":
            if cmd == LC_SEGMENT_64:
                linkedit = struct.unpack("<QQ", data[pos + 40:pos + 56])
            else:
                linkedit = struct.unpack("<II", data[pos + 32:pos + 40])
        pos += size
    if pos > end:
        errors.append(tag + ": load commands run past sizeofcmds")
    return sig, linkedit


def blobs_of(sig_data, errors, tag):
    magic, length, count = struct.unpack(">III", sig_data[:12])
    if magic != 0xFADE0CC0:
        errors.append(tag + ": superblob magic %#x" % magic)
        return []
    out = []
    for i in range(count):
        typ, off = struct.unpack(">II", sig_data[12 + 8 * i:20 + 8 * i])
        bmagic, blen = struct.unpack(">II", sig_data[off:off + 8])
        if off + blen > length:
            errors.append(tag + ": blob %d runs past the superblob" % i)
        out.append((typ, bmagic, sig_data[off:off + blen]))
    return out


EXTRA_SLOTS = {}  # special slot -> bytes it must bind (--info, --resources)


def code_directory(blob, code, blobs_by_type, errors, tag):
    (version, flags, hash_off, ident_off, nspecial, ncode, limit) = struct.unpack(">7I", blob[8:36])
    hsize, htype, _spare, pshift = struct.unpack(">4B", blob[36:40])
    team_off = struct.unpack(">I", blob[48:52])[0] if version >= 0x20200 else 0
    ident = blob[ident_off:blob.index(b"\0", ident_off)].decode("utf-8", "replace")
    team = blob[team_off:blob.index(b"\0", team_off)].decode() if team_off and team_off < hash_off - nspecial * hsize else ""
    h = HASHES[htype]
    page = (1 << pshift) if pshift else max(limit, 1)
    slots = [blob[hash_off + i * hsize:hash_off + (i + 1) * hsize] for i in range(ncode)]
    want_pages = (limit + page - 1) // page if limit else 0
    bad = []
    if ncode != want_pages:
        errors.append(tag + ": %d code slots for %d pages" % (ncode, want_pages))
    for i in range(min(ncode, want_pages)):
        if h(code[i * page:min((i + 1) * page, limit)]).digest() != slots[i]:
            bad.append(i)
    if bad:
        errors.append(tag + ": code slots %s do not match" % bad[:8])
    special = {}
    for k in range(1, nspecial + 1):
        special[k] = blob[hash_off - k * hsize:hash_off - (k - 1) * hsize]
    for k, typ in ((2, 2), (5, 5)):
        if typ in blobs_by_type:
            if k > nspecial:
                errors.append(tag + ": blob type %d present but special slot -%d missing" % (typ, k))
            elif h(blobs_by_type[typ]).digest() != special[k]:
                errors.append(tag + ": special slot -%d does not match blob type %d" % (k, typ))
        elif k <= nspecial and special[k] != b"\0" * hsize:
            errors.append(tag + ": special slot -%d set without blob type %d" % (k, typ))
    for k, data in EXTRA_SLOTS.items():
        if k > nspecial:
            errors.append(tag + ": special slot -%d missing" % k)
        elif h(data).digest() != special[k]:
            errors.append(tag + ": special slot -%d does not match the file given" % k)
    return {
        "version": version, "flags": flags, "identifier": ident, "team": team, "hash_type": htype,
        "page_shift": pshift, "code_limit": limit, "n_code_slots": ncode, "n_special_slots": nspecial,
        "code_slots": [s.hex() for s in slots], "sha256": hashlib.sha256(blob).hexdigest(),
    }


def main():
    path = sys.argv[1]
    extract = sys.argv[sys.argv.index("--extract") + 1] if "--extract" in sys.argv else None
    for flag, slot in (("--info", 1), ("--resources", 3)):
        if flag in sys.argv:
            EXTRA_SLOTS[slot] = open(sys.argv[sys.argv.index(flag) + 1], "rb").read()
    data = open(path, "rb").read()
    errors = []
    report = {"slices": []}
    for n, (off, size) in enumerate(slices(data)):
        tag = "slice %d" % n
        sl = data[off:off + size]
        if len(sl) != size:
            errors.append(tag + ": slice runs past the file")
            continue
        sig, linkedit = read_slice(sl, errors, tag)
        entry = {"offset": off, "size": size, "signed": sig is not None, "code_directories": [], "blob_types": []}
        report["slices"].append(entry)
        if sig is None:
            continue
        dataoff, datasize = sig
        entry["dataoff"], entry["datasize"] = dataoff, datasize
        if dataoff + datasize != size:
            errors.append(tag + ": the signature does not end the slice")
        if linkedit is None or linkedit[0] + linkedit[1] != dataoff + datasize:
            errors.append(tag + ": __LINKEDIT does not end at the signature's end")
        blobs = blobs_of(sl[dataoff:dataoff + datasize], errors, tag)
        by_type = {t: b for t, _m, b in blobs}
        entry["blob_types"] = [t for t, _m, _b in blobs]
        for typ, magic, blob in blobs:
            if magic == 0xFADE0C02:
                cd = code_directory(blob, sl, by_type, errors, "%s cd %#x" % (tag, typ))
                cd["type"] = typ
                entry["code_directories"].append(cd)
        if extract:
            if 0 in by_type:
                open("%s/slice%d_cd0" % (extract, n), "wb").write(by_type[0])
            if 0x10000 in by_type:
                open("%s/slice%d_cms" % (extract, n), "wb").write(by_type[0x10000][8:])
    report["errors"] = errors
    print(json.dumps(report, indent=1))
    sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
