/*
 * Computes the Authenticode digests of an installer package and puts its signature streams in,
 * reads them or takes them out. Both digests walk the storage tree from the root by recursion,
 * with a Walk that sorts the children and stops cycles; one walk hashes directory fields, the
 * other stream contents. Digest ties them together: the metadata digest, when extended, enters the
 * hash before any content does. A signer then wraps the result with IndirectData and stores the
 * finished signature with EmbedSignature, which also closes the document.
 */
#include "common/msi/msi.h"

#include <algorithm>
#include <cstring>

#include "common/byteio.h"
#include "common/digest.h"
#include "common/pe/pe.h"

namespace common::msi {

namespace {

// Bounds the recursion of MetadataOf and ContentOf. The root is depth 0, so storages 128 levels
// below it still pass and the next level fails.
constexpr int kMaxDepth = 128;
constexpr uint64_t kMaxSignatureSize = 64ull << 20;

Error Malformed(std::string text) { return Error(std::move(text)).WithKind(cfb::kMalformed); }

// The names must match exactly, and a storage with such a name does not count as a signature.
bool IsSignatureStream(const cfb::DirEnt& e) {
  const auto n = e.Name16();
  return e.type == cfb::kTypeStream && (n == kDigitalSignature || n == kMsiDigitalSignatureEx);
}

bool SameIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (cfb::UpperUnit(a[i]) != cfb::UpperUnit(b[i])) return false;
  return true;
}

// A root entry named like a signature stream in other letter case would be digested, and then replaced
// when the signature is written (names of a storage's children are unique ignoring case).
Status CheckRootNames(const cfb::ComDoc& doc, const std::vector<int32_t>& kids) {
  for (int32_t k : kids) {
    const cfb::DirEnt& e = doc.Files()[static_cast<size_t>(k)];
    // A storage with the exact name of a signature stream gets past this test and is refused
    // below, like a name that differs in case.
    if (IsSignatureStream(e)) continue;
    for (auto sig : {kDigitalSignature, kMsiDigitalSignatureEx}) {
      if (SameIgnoringCase(e.Name16(), sig)) {
        return std::unexpected(Malformed("the entry \"" + e.Name() + "\" is named like a signature stream"));
      }
    }
  }
  return {};
}

// Visits the storages of the tree once each, however the links are drawn.
struct Walk {
  // One Walk serves one traversal: `seen` has a flag per directory entry and is not reset, so a
  // second pass with the same object would report a cycle. This is why Digest makes its own after
  // MetadataDigest has used another.
  const cfb::ComDoc& doc;
  std::vector<uint8_t> seen;

  explicit Walk(const cfb::ComDoc& d) : doc(d), seen(d.Files().size(), 0) {}

  Result<std::vector<int32_t>> Children(int32_t storage, int depth) {
    if (depth > kMaxDepth) return std::unexpected(Malformed("storages are nested too deeply"));
    auto kids = doc.ListDir(storage);
    if (!kids) return kids;
    for (int32_t k : *kids) {
      // An entry met twice, under one storage or two, fails here before anything descends into it,
      // so a looped tree cannot recurse without end.
      if (seen[static_cast<size_t>(k)]) return std::unexpected(Malformed("cycle in the directory tree"));
      seen[static_cast<size_t>(k)] = 1;
    }
    SortForDigest(doc, *kids);
    return kids;
  }
};

// Appends the fields of one entry in hashing order. The root gives neither name nor times, and a
// stream gives its size where other entries give their class identifier. A stream named "AB"
// yields 4 name bytes, 4 of size, 4 of flags and 16 of times: 28 in all.
void EntryMetadata(const cfb::DirEnt& e, bool root, std::string& out) {
  uint8_t b[8];
  if (!root) {
    for (char16_t c : e.Name16()) {
      PutLe16(b, c);
      out.append(reinterpret_cast<const char*>(b), 2);
    }
  }
  if (e.type != cfb::kTypeStream) out.append(reinterpret_cast<const char*>(e.uid.data()), e.uid.size());
  if (e.type == cfb::kTypeStream) {
    PutLe32(b, e.stream_size);
    out.append(reinterpret_cast<const char*>(b), 4);
  }
  PutLe32(b, e.user_flags);
  out.append(reinterpret_cast<const char*>(b), 4);
  if (!root) {
    PutLe64(b, e.create_time);
    out.append(reinterpret_cast<const char*>(b), 8);
    PutLe64(b, e.modify_time);
    out.append(reinterpret_cast<const char*>(b), 8);
  }
}

// Hashes the storage's own record before those of its children. A nested storage is left to the
// recursive call, which writes its record first, so it is not hashed here as well.
Status MetadataOf(Walk& w, int32_t storage, bool root, int depth, Digester& d) {
  auto kids = w.Children(storage, depth);
  if (!kids) return std::unexpected(kids.error());
  std::string meta;
  EntryMetadata(w.doc.Files()[static_cast<size_t>(storage)], root, meta);
  if (auto st = d.Update(meta); !st) return st;
  for (int32_t k : *kids) {
    const cfb::DirEnt& e = w.doc.Files()[static_cast<size_t>(k)];
    // Signature names have a meaning at the root alone; deeper streams with these names are hashed
    // like others.
    if (root && IsSignatureStream(e)) continue;
    if (e.type == cfb::kTypeStorage) {
      if (auto st = MetadataOf(w, k, false, depth + 1, d); !st) return st;
    } else {
      meta.clear();
      EntryMetadata(e, false, meta);
      if (auto st = d.Update(meta); !st) return st;
    }
  }
  return {};
}

// The caller's `buf` is shared by the whole recursion, so its size sets the read size and no level
// allocates its own.
Status ContentOf(Walk& w, int32_t storage, bool root, int depth, Digester& d, std::vector<uint8_t>& buf) {
  auto kids = w.Children(storage, depth);
  if (!kids) return std::unexpected(kids.error());
  for (int32_t k : *kids) {
    const cfb::DirEnt& e = w.doc.Files()[static_cast<size_t>(k)];
    if (root && IsSignatureStream(e)) continue;
    if (e.type == cfb::kTypeStorage) {
      if (auto st = ContentOf(w, k, false, depth + 1, d, buf); !st) return st;
      continue;
    }
    auto r = w.doc.ReadStream(k);
    if (!r) return Fail(r.error(), "stream \"" + e.Name() + "\"");
    while (r->Remaining() > 0) {
      auto n = r->Read(buf);
      if (!n) return Fail(n.error(), "stream \"" + e.Name() + "\"");
      if (*n == 0) break;
      if (auto st = d.Update(std::span<const uint8_t>(buf.data(), *n)); !st) return st;
    }
  }
  // The class identifier comes after the children here, the reverse of MetadataOf. An empty
  // storage therefore still changes the digest.
  const auto& uid = w.doc.Files()[static_cast<size_t>(storage)].uid;
  return d.Update(std::span<const uint8_t>(uid.data(), uid.size()));
}

}  // namespace

// Comparing whole 16-bit units would give another order: U+0100 is stored as 00 01 and sorts
// before "A", stored as 41 00. The order feeds both digests, so a change here alters their values.
void SortForDigest(const cfb::ComDoc& doc, std::vector<int32_t>& children) {
  std::stable_sort(children.begin(), children.end(), [&](int32_t a, int32_t b) {
    const auto na = doc.Files()[static_cast<size_t>(a)].Name16();
    const auto nb = doc.Files()[static_cast<size_t>(b)].Name16();
    for (size_t i = 0; i < std::min(na.size(), nb.size()); ++i) {
      if (na[i] == nb[i]) continue;
      // Little-endian bytes: the low byte decides first.
      const uint8_t la = static_cast<uint8_t>(na[i]), lb = static_cast<uint8_t>(nb[i]);
      if (la != lb) return la < lb;
      return (na[i] >> 8) < (nb[i] >> 8);
    }
    return na.size() < nb.size();
  });
}

Result<std::string> MetadataDigest(const cfb::ComDoc& doc, const EVP_MD* md) {
  Digester d(md);
  if (!d.ok()) return Fail("digest algorithm not available");
  Walk w(doc);
  if (auto st = MetadataOf(w, doc.RootStorage().index, true, 0, d); !st) return std::unexpected(st.error());
  return d.Final();
}

Result<std::string> Digest(const cfb::ComDoc& doc, const EVP_MD* md, bool extended, std::string* metadata_digest) {
  Digester d(md);
  if (!d.ok()) return Fail("digest algorithm not available");
  if (extended || metadata_digest) {
    auto meta = MetadataDigest(doc, md);
    if (!meta) return meta;
    if (extended) {
      if (auto st = d.Update(*meta); !st) return std::unexpected(st.error());
    }
    // A caller can ask for the metadata digest without `extended`; the main digest is then
    // unaffected by it.
    if (metadata_digest) *metadata_digest = *meta;
  }
  Walk w(doc);
  if (auto st = CheckRootNames(doc, doc.RootFiles()); !st) return std::unexpected(st.error());
  std::vector<uint8_t> buf(1u << 20);
  if (auto st = ContentOf(w, doc.RootStorage().index, true, 0, d, buf); !st) return std::unexpected(st.error());
  return d.Final();
}

Result<std::string> IndirectData(const EVP_MD* md, std::span<const uint8_t> digest) {
  // 1.3.6.1.4.1.311.2.1.30 SPC_SIPINFO; SpcSipInfo { 1, {000C10F1-0000-0000-C000-000000000046}, 0, 0, 0, 0, 0 }.
  static constexpr std::string_view kSipInfo("\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x1e", 12);
  // The identifier's first group is stored low byte first, so 000C10F1 becomes f1 10 0c 00. The
  // sequence holds 0x24 = 36 bytes after its 2 header bytes, hence 38; the length is spelled out
  // because the literal contains NUL bytes.
  static constexpr std::string_view kValue(
      "\x30\x24\x02\x01\x01\x04\x10\xf1\x10\x0c\x00\x00\x00\x00\x00\xc0\x00\x00\x00\x00\x00\x00\x46"
      "\x02\x01\x00\x02\x01\x00\x02\x01\x00\x02\x01\x00\x02\x01\x00",
      38);
  return pe::IndirectData(kSipInfo, kValue, md, digest);
}

Result<std::string> ExtractSignature(const cfb::ComDoc& doc) {
  auto i = doc.FindRootStream(kDigitalSignature);
  if (!i) return std::unexpected(Error("the package carries no signature").WithKind(cfb::kUsage));
  return doc.ReadStreamAll(*i, kMaxSignatureSize);
}

// The first step to fail returns at once, before Close is reached.
Status EmbedSignature(cfb::ComDoc& doc, std::span<const uint8_t> pkcs7, std::string_view metadata_digest) {
  if (metadata_digest.empty()) {
    if (auto st = doc.DeleteFile(kMsiDigitalSignatureEx); !st) return st;
  } else {
    const auto* p = reinterpret_cast<const uint8_t*>(metadata_digest.data());
    if (auto st = doc.AddFile(kMsiDigitalSignatureEx, std::span<const uint8_t>(p, metadata_digest.size())); !st) {
      return st;
    }
  }
  if (auto st = doc.AddFile(kDigitalSignature, pkcs7); !st) return st;
  return doc.Close();
}

Status RemoveSignature(cfb::ComDoc& doc) {
  if (auto st = doc.DeleteFile(kMsiDigitalSignatureEx); !st) return st;
  if (auto st = doc.DeleteFile(kDigitalSignature); !st) return st;
  return doc.Close();
}

std::string DecodeName(std::u16string_view stored) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._";
  std::u16string out;
  for (char16_t c : stored) {
    // The low six bits give the first character and the next six the second: 0x3ACA is 0x3800 + 10
    // + 11 * 64, which decodes to "AB". A unit from 0x4800 up carries one character, so 0x480A is
    // "A".
    if (c >= 0x3800 && c < 0x4800) {
      out.push_back(static_cast<char16_t>(kAlphabet[(c - 0x3800) % 64]));
      out.push_back(static_cast<char16_t>(kAlphabet[(c - 0x3800) / 64]));
    } else if (c >= 0x4800 && c < 0x4840) {
      out.push_back(static_cast<char16_t>(kAlphabet[c - 0x4800]));
    } else if (c == 0x4840) {
      out += u"Table.";
    } else {
      out.push_back(c);
    }
  }
  return cfb::Utf16ToUtf8(out);
}

}  // namespace common::msi
