#!/usr/bin/env python3
"""Independent check of a bundle seal, for the tests: reads ROOT/_CodeSignature/CodeResources with plistlib and
recomputes, from the files on disk, every hash of "files" and "files2", every symlink target, and every nested
cdhash (SHA-256 of the nested code's SHA-256 code directory, cut to 20 bytes, read with csreader). Prints JSON:
{"files": {key: kind}, "files2": {key: kind}, "errors": [...]}; kind is hash, optional, nested, symlink.

  sealcheck.py ROOT NESTED_KEY=EXECUTABLE ...   (the executable of each nested entry, relative to ROOT)
"""
import base64, hashlib, json, os, plistlib, struct, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import csreader  # noqa: E402


def cdhash(path):
    data = open(path, "rb").read()
    off, size = csreader.slices(data)[0]
    sl = data[off:off + size]
    errors = []
    sig, _ = csreader.read_slice(sl, errors, "nested")
    dataoff, datasize = sig
    best = None
    for typ, magic, blob in csreader.blobs_of(sl[dataoff:dataoff + datasize], errors, "nested"):
        if magic == 0xFADE0C02 and blob[37] == 2:
            best = blob
    return hashlib.sha256(best).digest()[:20]


def main():
    root = sys.argv[1]
    nested = dict(a.split("=", 1) for a in sys.argv[2:])
    seal = plistlib.load(open(os.path.join(root, "_CodeSignature", "CodeResources"), "rb"))
    out = {"files": {}, "files2": {}, "errors": []}
    err = out["errors"].append
    for key, v in seal["files"].items():
        data = open(os.path.join(root, key), "rb").read()
        h = v["hash"] if isinstance(v, dict) else v
        out["files"][key] = "optional" if isinstance(v, dict) and v.get("optional") else "hash"
        if h != hashlib.sha1(data).digest():
            err("files: %s: hash differs" % key)
    for key, v in seal["files2"].items():
        p = os.path.join(root, key)
        if "symlink" in v:
            out["files2"][key] = "symlink"
            if os.readlink(p) != v["symlink"]:
                err("files2: %s: link target differs" % key)
        elif "cdhash" in v:
            out["files2"][key] = "nested"
            if key not in nested:
                err("files2: %s: nested entry not expected" % key)
            elif v["cdhash"] != cdhash(os.path.join(root, nested[key])):
                err("files2: %s: cdhash differs from the nested code's code directory" % key)
            if not v.get("requirement"):
                err("files2: %s: no requirement" % key)
        else:
            data = open(p, "rb").read()
            out["files2"][key] = "optional" if v.get("optional") else "hash"
            if v["hash"] != hashlib.sha1(data).digest() or v["hash2"] != hashlib.sha256(data).digest():
                err("files2: %s: hash differs" % key)
    print(json.dumps(out, indent=1, sort_keys=True))
    sys.exit(1 if out["errors"] else 0)


if __name__ == "__main__":
    main()
