/*
 * Builds, checks and prints the binary blobs of an Apple code signature. For writing,
 * requirements, entitlements and code directories are made as separate byte strings, and
 * MakeSuperBlob joins blobs behind an index. For reading, ParseSuperBlob proves the index sound
 * before BlobAt slices by it, and RequirementText turns a compiled requirement back into text.
 * RequirementContext::Initialize must succeed before the requirement builders run, since they use
 * the leaf names it stores. Numbers are big-endian, and a parsed code directory points into the
 * caller's buffer, which has to outlive it.
 */
#include "talvex/macho/blobs.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/hex.h"
#include "common/strings.h"
#include "talvex/formats/utils/pkcs7.h"
#include "talvex/formats/utils/utils.h"

namespace macho {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;

// Returns raw digest bytes, not hexadecimal text; the string may hold NUL bytes, so its size
// counts, not a terminator.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string MakeBlob(uint32_t magic, std::string_view data) {
  std::string out;
  out.reserve(8 + data.size());
  common::AppendBe32(out, magic);
  // The length field counts its own 8-byte header: 5 bytes of data give 13.
  common::AppendBe32(out, static_cast<uint32_t>(8 + data.size()));
  out.append(data);
  return out;
}

uint64_t SuperBlobSize(const std::vector<std::pair<uint32_t, std::string_view>>& entries) {
  // 12 header bytes and 8 per index entry: blobs of 20 and 30 bytes give 12 + 16 + 50 = 78.
  uint64_t size = 12 + 8 * entries.size();
  for (const auto& e : entries) size += e.second.size();
  return size;
}

std::string MakeSuperBlob(uint32_t magic, const std::vector<std::pair<uint32_t, std::string_view>>& entries) {
  // One allocation and one copy of each blob: a code directory can be several MiB.
  const uint64_t size = SuperBlobSize(entries);
  std::string out;
  out.reserve(size);
  common::AppendBe32(out, magic);
  common::AppendBe32(out, static_cast<uint32_t>(size));
  common::AppendBe32(out, static_cast<uint32_t>(entries.size()));
  // Offsets count from the start of the super blob. With two entries the first blob lies at 12 +
  // 16 = 28 and, if it has 20 bytes, the second at 48. The blobs must be appended in index order,
  // or these offsets point at the wrong ones.
  uint64_t offset = 12 + 8 * entries.size();
  for (const auto& [type, blob] : entries) {
    common::AppendBe32(out, type);
    common::AppendBe32(out, static_cast<uint32_t>(offset));
    offset += blob.size();
  }
  for (const auto& e : entries) out += e.second;
  return out;
}

// On success each index entry names a blob of at least 8 bytes that ends within the declared
// length. BlobAt depends on that. Without a wanted magic, whatever magic is found is accepted and
// reported in the header.
Result<SuperBlobHeader> ParseSuperBlob(ByteSpan data, std::optional<uint32_t> magic) {
  ByteReader r(data, "signature data out of range");
  SuperBlobHeader h;
  auto m = r.BE32();
  auto len = r.BE32();
  auto count = r.BE32();
  if (!m || !len || !count) return Fail("signature data shorter than its header");
  if (magic && *m != *magic) return common::Failf("unexpected blob magic {:#x}, want {:#x}", *m, *magic);
  // The data may be longer than the length field says; bytes behind that length are ignored, and
  // blobs may not reach into them.
  if (*len < 12 || *len > data.size()) return Fail("signature length field outside the data");
  if (*count > kMaxIndexEntries) return common::Failf("signature index of {} entries", *count);
  h.magic = *m;
  h.length = *len;
  // Computed in 64 bits so that a large count cannot wrap to a small index.
  const uint64_t index_end = 12 + 8ull * *count;
  if (index_end > *len) return Fail("signature index runs past the signature");
  ByteReader body(data.first(*len), "signature data out of range");
  for (uint32_t i = 0; i < *count; ++i) {
    SuperBlobIndex e;
    // Read without a bounds check because index_end was shown to lie inside the data. Entry 1 has
    // its type at byte 20 and its offset at byte 24.
    e.type = common::Be32(data.data() + 12 + 8 * i);
    e.offset = common::Be32(data.data() + 16 + 8 * i);
    if (e.offset < index_end) return common::Failf("blob {} starts inside the index", i);
    // A blob's length sits 4 bytes behind its start. The offset is widened before adding, so one
    // near the 32-bit limit cannot wrap round to the front.
    auto blen = body.BE32At(uint64_t{e.offset} + 4);
    if (!blen) return common::Failf("blob {} lies outside the signature", i);
    if (*blen < 8 || !body.InRange(e.offset, *blen)) return common::Failf("blob {} runs past the signature", i);
    h.index.push_back(e);
  }
  return h;
}

// Does no checking of its own: the offset must come from an index that ParseSuperBlob accepted for
// the same data.
ByteSpan BlobAt(ByteSpan data, uint32_t offset) {
  return data.subspan(offset, common::Be32(data.data() + offset + 4));
}

// --- code directory ---

std::string MakeCodeDirectory(const CodeDirectorySpec& s) {
  const uint32_t h = static_cast<uint32_t>(EVP_MD_get_size(s.md));
  const uint8_t type = EVP_MD_get_type(s.md) == NID_sha1 ? 1 : 2;
  std::string team = s.team_id.empty() ? std::string() : s.team_id + std::string(1, '\0');
  const uint32_t ident_len = static_cast<uint32_t>(s.identifier.size() + 1);
  // special_slots is one string of digests laid end to end, so its size must be a multiple of h.
  const uint32_t n_special = static_cast<uint32_t>(s.special_slots.size() / h);
  // Points at code slot 0, with the special slots just in front of it. An identifier of 5
  // characters, no team and 5 special slots of 32 bytes give 52 + 6 + 0 + 160 = 218.
  const uint32_t hash_offset = 52 + ident_len + static_cast<uint32_t>(team.size()) + h * n_special;
  const uint64_t code_len = uint64_t{s.n_code_slots} * h;
  // Built in place: the code slots of a large file are several MiB.
  std::string d;
  d.reserve(hash_offset + code_len);
  common::AppendBe32(d, kMagicCodeDirectory);
  common::AppendBe32(d, static_cast<uint32_t>(hash_offset + code_len));
  common::AppendBe32(d, kCodeDirectoryVersion);
  common::AppendBe32(d, 0);  // flags
  common::AppendBe32(d, hash_offset);
  common::AppendBe32(d, 52);  // identifier offset
  common::AppendBe32(d, n_special);
  common::AppendBe32(d, s.n_code_slots);
  common::AppendBe32(d, s.code_limit);
  d.push_back(static_cast<char>(h));
  d.push_back(static_cast<char>(type));
  d.push_back(0);  // spare1
  d.push_back(static_cast<char>(s.page_shift));
  common::AppendBe32(d, 0);  // spare2
  common::AppendBe32(d, 0);  // scatter offset
  common::AppendBe32(d, 52 + ident_len);  // team identifier offset, also when there is none
  d += s.identifier;
  d.push_back('\0');
  d += team;
  d += s.special_slots;
  // Without code slots their room is zero-filled, so the blob already has its final size and the
  // hashes can be put in place later. Slots that are given must total n_code_slots * h bytes, as
  // the length field written above assumes.
  if (s.code_slots.empty()) d.resize(d.size() + code_len, '\0');
  else d += s.code_slots;
  return d;
}

// Special slots count backwards from hash_offset, starting at 1: with an offset of 218 and 32-byte
// hashes, slot 2 starts at 154. k must lie in 1..n_special, the range whose bytes
// ParseCodeDirectory has checked.
std::string_view CodeDirectoryInfo::Special(uint32_t k) const {
  return AsText(blob.subspan(hash_offset - uint64_t{k} * hash_size, hash_size));
}
// Code slots count forwards from 0, and i must be below n_code.
std::string_view CodeDirectoryInfo::Code(uint32_t i) const {
  return AsText(blob.subspan(hash_offset + uint64_t{i} * hash_size, hash_size));
}

namespace {
Result<std::string> CString(ByteSpan blob, uint32_t offset) {
  if (offset >= blob.size()) return Fail("code directory string offset out of range");
  auto rest = AsText(blob.subspan(offset));
  auto nul = rest.find('\0');
  // The terminator must lie inside the blob, so an unterminated string is an error rather than a
  // read past the end.
  if (nul == std::string_view::npos) return Fail("code directory string without terminator");
  return std::string(rest.substr(0, nul));
}
}  // namespace

Result<CodeDirectoryInfo> ParseCodeDirectory(ByteSpan blob) {
  ByteReader r(blob, "code directory shorter than its header");
  CodeDirectoryInfo cd;
  auto magic = r.BE32();
  auto len = r.BE32();
  if (!magic || !len || *magic != kMagicCodeDirectory) return Fail("not a code directory");
  // The blob must be exactly as long as it claims, unlike a super blob, which may have bytes
  // behind it.
  if (*len != blob.size() || *len < 44) return Fail("code directory length is incorrect");
  // The reader moves on with each call and the declarators run from left to right, so this order
  // is the field order in the header. Swapping two names would swap their values.
  auto version = r.BE32(), flags = r.BE32(), hash_offset = r.BE32(), ident_offset = r.BE32(), n_special = r.BE32(),
       n_code = r.BE32(), code_limit = r.BE32();
  auto hash_size = r.U8(), hash_type = r.U8(), spare = r.U8(), page = r.U8();
  if (!version || !flags || !hash_offset || !ident_offset || !n_special || !n_code || !code_limit || !hash_size ||
      !hash_type || !spare || !page)
    return Fail("code directory shorter than its header");
  cd.version = *version;
  cd.flags = *flags;
  cd.hash_offset = *hash_offset;
  cd.n_special = *n_special;
  cd.n_code = *n_code;
  cd.code_limit = *code_limit;
  cd.hash_size = *hash_size;
  cd.hash_type = *hash_type;
  cd.page_shift = *page;
  cd.blob = blob;
  if (cd.hash_size == 0 || cd.hash_size > 64) return Fail("code directory hash size out of range");
  // The special slots must fit between the start of the blob and hash_offset, and the code slots
  // must end inside it. Special and Code rely on this. The products are 64-bit so that huge counts
  // cannot wrap.
  if (uint64_t{cd.n_special} * cd.hash_size > cd.hash_offset ||
      uint64_t{cd.hash_offset} + uint64_t{cd.n_code} * cd.hash_size > blob.size())
    return Fail("code directory slots outside the blob");
  auto ident = CString(blob, *ident_offset);
  if (!ident) return std::unexpected(ident.error());
  cd.identifier = *ident;
  // The team offset is the word at byte 48, which is read only from version 0x20200 on and only if
  // the blob is long enough to hold it.
  if (cd.version >= 0x20200 && blob.size() >= 52) {
    uint32_t team_offset = common::Be32(blob.data() + 48);
    // MakeCodeDirectory writes this offset even without a team. It then equals the start of the
    // hash slots, which the comparison rejects, so hash bytes are not taken for a name. A string
    // that fails to read just leaves team_id empty.
    if (team_offset != 0 && team_offset < cd.hash_offset - uint64_t{cd.n_special} * cd.hash_size) {
      auto team = CString(blob, team_offset);
      if (team) cd.team_id = *team;
    }
  }
  return cd;
}

std::string Base64(std::string_view data) {
  // EVP_EncodeBlock also writes a NUL, hence the extra byte that the resize drops: 20 bytes need 4
  // * 7 = 28 characters plus 1.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n);
  return out;
}

// A code directory hash is cut to its first 20 bytes, although SHA-256 gives 32.
std::string CdHash(std::string_view code_directory) { return Digest(EVP_sha256(), code_directory).substr(0, 20); }

std::string CdHashText(std::string_view sha256_code_directory) {
  // Cuts the text, not the digest: 32 bytes encode to 44 characters, and the first 27 with "="
  // make 28, the length that 20 encoded bytes have.
  return Base64(Digest(EVP_sha256(), sha256_code_directory)).substr(0, 27) + "=";
}

// --- requirements ---

namespace {

// The same numbers are the cases of RequirementDumper::Expr, so a change here needs one there for
// the text to stay right.
constexpr uint32_t kOpIdent = 2, kOpAnd = 6, kOpAnchorGeneric = 15, kOpCertField = 11, kOpCertGeneric = 14;
constexpr uint32_t kMatchExists = 0, kMatchEqual = 1;
const std::string kOidAppleWwdrIntermediate("\x2A\x86\x48\x86\xF7\x63\x64\x06\x02\x01", 10);
const std::string kOidDeveloperIdIntermediate("\x2A\x86\x48\x86\xF7\x63\x64\x06\x02\x06", 10);
const std::string kOidDeveloperIdLeaf("\x2A\x86\x48\x86\xF7\x63\x64\x06\x01\x0D", 10);

class RequirementMaker {
 public:
  void Put(uint32_t w) { common::AppendBe32(buf_, w); }
  // The length word counts the data alone, then zeros fill up to a multiple of 4. "subject.CN" is
  // written as length 10, 10 bytes and 2 zeros. The outer % 4 keeps data that already fits, such
  // as 8 bytes, from getting 4 more.
  void PutData(std::string_view d) {
    Put(static_cast<uint32_t>(d.size()));
    buf_ += d;
    buf_.append((4 - d.size() % 4) % 4, '\0');
  }
  const std::string& Bytes() const { return buf_; }

 private:
  std::string buf_;
};

std::optional<std::string> NameEntry(X509_NAME* name, int nid) {
  // Takes the first entry of this kind if the name has several.
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return std::nullopt;
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  // The entry may be in one of several ASN.1 string types; this brings it to UTF-8 in a buffer
  // that OpenSSL allocates and that is freed after copying.
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(utf8), n);
  OPENSSL_free(utf8);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Escaping keeps a quote inside a name from ending the quoted text early: a"b becomes "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

// Refills the context from a PEM chain that must begin with the leaf, because the first
// certificate supplies the names. The old certificates are dropped first, so the context can be
// used again for another chain.
Status RequirementContext::Initialize(std::string_view pem) {
  certs.clear();
  for (auto& der : talvex::utils::CertPemToDer(pem)) certs.emplace_back(der.begin(), der.end());
  if (certs.empty()) return Fail("no certificate in the chain");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(certs[0].data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(certs[0].size()));
  if (!x) return Fail("the leaf certificate does not parse");
  // From here leaf owns the certificate and x is only borrowed, as is the subject name taken from
  // it.
  leaf.reset(x, CertFree());
  X509_NAME* subject = X509_get_subject_name(x);
  common_name = NameEntry(subject, NID_commonName).value_or("");
  // Kept optional, so that a missing unit can be told from an empty one.
  org_unit = NameEntry(subject, NID_organizationalUnitName);
  // The prefix of the common name picks which of the two requirement forms is built, both in text
  // and in binary.
  developer_id = common_name.starts_with("Developer ID Application");
  return {};
}

// Empty before Initialize has loaded a leaf, "unknown" when the leaf has no organizational unit.
std::string RequirementContext::TeamId() const {
  if (!leaf) return {};
  return org_unit.value_or("unknown");
}

// Gives the source text of the conditions that MakeDesignatedRequirement compiles. The two are
// written out separately, so a condition changed in one has to be changed in the other.
std::string RequirementContext::GetRequirements(std::string_view identifier) const {
  if (developer_id)
    return fmt::format(
        "identifier {} and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ and "
        "certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = {}",
        Quote(identifier), Quote(org_unit.value_or("")));
  return fmt::format(
      "identifier {} and anchor apple generic and certificate leaf[subject.CN] = {} and certificate "
      "1[field.1.2.840.113635.100.6.2.1] /* exists */",
      Quote(identifier), Quote(common_name));
}

// The expression is in prefix form: an "and" comes before its two operands. Four conditions
// therefore need three of them, nested to the right as and(identifier, and(anchor, and(x, y))).
// Adding a condition takes one more kOpAnd in front of it and its neighbour.
Result<std::string> MakeDesignatedRequirement(const RequirementContext& ctx, std::string_view identifier) {
  RequirementMaker m;
  m.Put(kOpAnd);
  m.Put(kOpIdent);
  m.PutData(identifier);
  m.Put(kOpAnd);
  m.Put(kOpAnchorGeneric);
  m.Put(kOpAnd);
  if (!ctx.developer_id) {
    m.Put(kOpCertField);
    // Certificate slot 0 is the leaf; slot 1, used further down, is the certificate that issued
    // it.
    m.Put(0);
    m.PutData("subject.CN");
    m.Put(kMatchEqual);
    m.PutData(ctx.common_name);
    m.Put(kOpCertGeneric);
    m.Put(1);
    m.PutData(kOidAppleWwdrIntermediate);
    m.Put(kMatchExists);
  } else {
    // A Developer ID requirement without the team would accept any developer's code.
    if (!ctx.org_unit || ctx.org_unit->empty())
      return Fail("the Developer ID certificate has no organizational unit (team identifier)");
    m.Put(kOpCertGeneric);
    m.Put(1);
    m.PutData(kOidDeveloperIdIntermediate);
    m.Put(kMatchExists);
    // This branch has five conditions instead of four, hence a fourth "and".
    m.Put(kOpAnd);
    m.Put(kOpCertGeneric);
    m.Put(0);
    m.PutData(kOidDeveloperIdLeaf);
    m.Put(kMatchExists);
    m.Put(kOpCertField);
    m.Put(0);
    m.PutData("subject.OU");
    m.Put(kMatchEqual);
    m.PutData(*ctx.org_unit);
  }
  std::string blob;
  common::AppendBe32(blob, kMagicRequirement);
  // The 12 bytes are the magic, this length and the word 1, which RequirementText demands before
  // it reads the expression.
  common::AppendBe32(blob, static_cast<uint32_t>(m.Bytes().size() + 12));
  common::AppendBe32(blob, 1);
  return blob + m.Bytes();
}

Result<std::string> MakeLibraryRequirement(ByteSpan drs) {
  auto h = ParseSuperBlob(drs, std::nullopt);
  if (!h) return Fail(h.error(), "library requirement data");
  if (h->index.empty()) return Fail("library requirement data without requirements");
  std::string expr;
  for (size_t i = 0; i < h->index.size(); ++i) {
    ByteSpan req = BlobAt(drs, h->index[i].offset);
    // ParseSuperBlob guarantees only 8 bytes per blob, but dropping the requirement header below
    // takes 12.
    if (req.size() < 12) return Fail("library requirement shorter than its header");
    // Written before all but the last requirement. Three of them give "or A or B C" in prefix
    // form, which reads as A or (B or C); a single one gets no "or".
    if (i + 1 < h->index.size()) common::AppendBe32(expr, 7);  // or
    expr += AsText(req.subspan(12));
  }
  std::string blob;
  common::AppendBe32(blob, kMagicRequirement);
  common::AppendBe32(blob, static_cast<uint32_t>(expr.size() + 12));
  common::AppendBe32(blob, 1);
  return blob + expr;
}

Result<std::string> MakeRequirements(const RequirementContext& ctx, std::string_view identifier, ByteSpan drs) {
  auto dr = MakeDesignatedRequirement(ctx, identifier);
  if (!dr) return dr;
  std::vector<std::pair<uint32_t, std::string_view>> entries{{3, *dr}};
  // Declared outside the if because entries holds only a view of its text, which has to live until
  // MakeSuperBlob has copied it. The same goes for dr.
  Result<std::string> lr;
  if (!drs.empty()) {
    lr = MakeLibraryRequirement(drs);
    if (!lr) return lr;
    entries.emplace_back(4, *lr);
  }
  return MakeSuperBlob(kMagicRequirements, entries);
}

// --- requirement reader ---

Result<std::string> ObjectIdentifierText(ByteSpan c) {
  if (c.empty()) return Fail("zero length OBJECT IDENTIFIER");
  std::vector<uint64_t> subs;
  size_t i = 0;
  while (i < c.size()) {
    uint64_t v = 0;
    size_t start = i;
    for (;;) {
      if (i >= c.size()) return Fail("truncated base 128 integer");
      // Five bytes carry 35 bits, already more than the 31 allowed below, so a sixth is refused
      // and v cannot overflow.
      if (i - start >= 5) return Fail("base 128 integer too large");
      // Each byte adds 7 bits and its top bit says whether more follow: 0x86 0x48 gives 6 * 128 +
      // 72 = 840.
      v = (v << 7) | (c[i] & 0x7f);
      if (!(c[i++] & 0x80)) break;
    }
    if (v > 2147483647) return Fail("base 128 integer too large");
    subs.push_back(v);
  }
  // The first value packs two arcs as 40 * a + b: 42 gives "1.2". From 80 on the first arc is 2,
  // whose second arc may exceed 39, so 99 gives "2.19".
  std::string out = subs[0] < 80 ? fmt::format("{}.{}", subs[0] / 40, subs[0] % 40) : fmt::format("2.{}", subs[0] - 80);
  for (size_t k = 1; k < subs.size(); ++k) out += fmt::format(".{}", subs[k]);
  return out;
}

namespace {

// Prints a compiled requirement by recursive descent. All helpers read from the one reader r_ and
// move it on, so the order of calls in a case must be the order of the operands in the bytes.
class RequirementDumper {
 public:
  explicit RequirementDumper(ByteSpan expr) : r_(expr, "designated requirement out of index") {}

  // level tells how loosely the surroundings bind: 0 under "!", 1 under "and", 2 under "or", 3 at
  // the top. depth counts the nesting and stops input made of nothing but operators from
  // exhausting the stack.
  Result<std::string> Expr(int level, int depth = 0) {
    if (depth > kMaxRequirementDepth) return Fail("designated requirement nested too deeply");
    auto word = r_.BE32();
    if (!word) return std::unexpected(word.error());
    // The top byte holds flags, not part of the opcode; the default case tests them on the full
    // word.
    const uint32_t op = *word & 0x00ffffff;
    switch (op) {
      case 0: return std::string("never");
      case 1: return std::string("always");
      case 2: { auto d = Quoted(); if (!d) return d; return "identifier " + *d; }
      case 3: return std::string("anchor apple");
      case 4: {
        auto s = Slot(); if (!s) return s;
        auto h = Hash(); if (!h) return h;
        return "certificate" + *s + " = " + *h;
      }
      case 5: {
        auto k = Key(); if (!k) return k;
        auto v = Quoted(); if (!v) return v;
        return "info[" + *k + "] = " + *v;
      }
      case 6:
      case 7: {
        const bool is_and = op == 6;
        auto a = Expr(is_and ? 1 : 2, depth + 1); if (!a) return a;
        auto b = Expr(is_and ? 1 : 2, depth + 1); if (!b) return b;
        std::string t = *a + (is_and ? " and " : " or ") + *b;
        // Parentheses appear only where the text would otherwise read differently. An "or" inside
        // an "and" arrives with level 1 and prints as "(A or B) and C", while an "and" inside an
        // "or" stays bare.
        if ((is_and && level < 1) || (!is_and && level < 2)) t = "(" + t + ")";
        return t;
      }
      case 8: { auto h = Hash(); if (!h) return h; return "cdhash " + *h; }
      // Level 0 makes both operators add parentheses, as in "! (A and B)".
      case 9: { auto e = Expr(0, depth + 1); if (!e) return e; return "! " + *e; }
      case 10: {
        auto k = Key(); if (!k) return k;
        auto m = Match(); if (!m) return m;
        return "info[" + *k + "]" + *m;
      }
      case 11: {
        auto s = Slot(); if (!s) return s;
        auto k = Key(); if (!k) return k;
        auto m = Match(); if (!m) return m;
        return "certificate" + *s + "[" + *k + "]" + *m;
      }
      case 12: { auto s = Slot(); if (!s) return s; return "certificate" + *s + " trusted"; }
      case 13: return std::string("anchor trusted");
      case 14:
      case 17: {
        auto s = Slot(); if (!s) return s;
        auto o = Oid(); if (!o) return o;
        auto m = Match(); if (!m) return m;
        return "certificate" + *s + "[" + (op == 14 ? "field." : "policy.") + *o + "]" + *m;
      }
      case 15: return std::string("anchor apple generic");
      case 16: {
        auto k = Key(); if (!k) return k;
        auto m = Match(); if (!m) return m;
        return "entitlement[" + *k + "]" + *m;
      }
      case 18: { auto d = Quoted(); if (!d) return d; return "anchor apple " + *d; }
      case 19: { auto d = Quoted(); if (!d) return d; return "(" + *d + ")"; }
      case 20: { auto v = r_.BE32(); if (!v) return std::unexpected(v.error()); return fmt::format("platform = {}", *v); }
      case 21: return std::string("notarized");
      default:
        // An unknown opcode does not fail the dump; the two highest bits choose how it is worded.
        if (*word & 0x80000000) return fmt::format(" false /* opcode {} */", op);
        if (*word & 0x40000000) return fmt::format(" /* opcode {} */", op);
        return fmt::format("OPCODE {} NOT UNDERSTOOD (ending print)", *word);
    }
  }

 private:
  // Reads what PutData writes: the length, the bytes, then the padding up to a multiple of 4.
  // Leaving the padding unread would shift every later operand.
  Result<ByteSpan> Data() {
    auto n = r_.BE32();
    if (!n) return std::unexpected(n.error());
    auto d = r_.Bytes(*n);
    if (!d) return d;
    if (auto s = r_.Skip((4 - *n % 4) % 4); !s) return std::unexpected(s.error());
    return d;
  }
  Result<std::string> Quoted() {
    auto d = Data();
    if (!d) return std::unexpected(d.error());
    return Quote(AsText(*d));
  }
  // Unlike Quoted, gives the text bare, because the callers put it between brackets.
  Result<std::string> Key() {
    auto d = Data();
    if (!d) return std::unexpected(d.error());
    return std::string(AsText(*d));
  }
  Result<std::string> Slot() {
    auto v = r_.BE32();
    if (!v) return std::unexpected(v.error());
    // Read as signed, so 0xFFFFFFFF prints as " -1", while 0 prints as " leaf".
    int32_t s = static_cast<int32_t>(*v);
    return s == 0 ? std::string(" leaf") : fmt::format(" {}", s);
  }
  Result<std::string> Hash() {
    auto d = Data();
    if (!d) return std::unexpected(d.error());
    return "H\"" + common::HexLower(*d) + "\"";
  }
  Result<std::string> Oid() {
    auto d = Data();
    if (!d) return std::unexpected(d.error());
    auto t = ObjectIdentifierText(*d);
    if (!t) return Fail("invalid cert identifier");
    return t;
  }
  Result<std::string> Match() {
    auto m = r_.BE32();
    if (!m) return std::unexpected(m.error());
    // Indexed by the match opcode. Opcode 0 returns before the lookup because it has no operand,
    // and values above 8 are turned away before they could index past the end.
    static const char* const kOps[] = {nullptr, " = ", " ~ ", " = ", " = *", " < ", " > ", " <= ", " >= "};
    if (*m == 0) return std::string(" /* exists */");
    if (*m > 8) return fmt::format("MATCH OPCODE {} NOT UNDERSTOOD", *m);
    auto q = Quoted();
    if (!q) return q;
    // Opcode 3 puts the star behind the value and opcode 4 in front of it: = "x"* and = *"x".
    return kOps[*m] + *q + (*m == 3 ? "*" : "");
  }

  ByteReader r_;
};

}  // namespace

Result<std::string> RequirementText(ByteSpan blob) {
  // The size test comes first because the three header words are read without bounds checks.
  if (blob.size() < 12 || common::Be32(blob.data()) != kMagicRequirement) return Fail("invalid designate requirement data");
  const uint32_t len = common::Be32(blob.data() + 4);
  if (common::Be32(blob.data() + 8) != 1) return Fail("unsupport designated requirement type");
  if (len != blob.size()) return Fail("designated requirement length is incorrect");
  RequirementDumper d(blob.subspan(12));
  // Level 3 lies above both operators' limits, so the outermost expression gets no parentheses.
  return d.Expr(3);
}

// --- entitlements ---

const std::string& ScriptEntitlements() {
  static const std::string blob = MakeBlob(kMagicEntitlements,
                                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                           "<plist version=\"1.0\">\n"
                                           "<dict>\n"
                                           "\t<key>com.apple.security.get-task-allow</key>\n"
                                           "\t<true/>\n"
                                           "</dict>\n"
                                           "</plist>\n");
  return blob;
}

Result<std::string> EntitlementsFromUser(const std::filesystem::path& path) {
  auto data = common::ReadFile(path, 16ull << 20);
  if (!data) return std::unexpected(data.error());
  // The file's bytes are wrapped as they are; whether they form a property list is not checked
  // here.
  return MakeBlob(kMagicEntitlements, *data);
}

std::string XmlEscape(std::string_view s) { return common::XmlEscape(s); }

namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using Plist = std::unique_ptr<void, PlistFree>;

Result<Plist> DecodePlist(std::string_view data) {
  if (data.size() > UINT32_MAX) return Fail("property list too large");
  plist_t p = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &p);
  if (!p) return Fail("not a property list");
  return Plist(p);
}

// Checks the type of a present key; absent keys are fine.
Status Typed(plist_t dict, const char* key, plist_type want, plist_type element = PLIST_NONE) {
  plist_t v = plist_dict_get_item(dict, key);
  if (!v) return {};
  if (plist_get_node_type(v) != want) return common::Failf("{}: wrong type", key);
  // Element types matter only for arrays. One element of another type fails the whole key, and
  // PLIST_NONE leaves the elements unchecked.
  if (want == PLIST_ARRAY && element != PLIST_NONE) {
    for (uint32_t i = 0; i < plist_array_get_size(v); ++i)
      if (plist_get_node_type(plist_array_get_item(v, i)) != element) return common::Failf("{}[{}]: wrong type", key, i);
  }
  return {};
}

// An absent key gives an empty text. The callers' keys have been through Typed, so a present value
// is a string here.
std::string StringOf(plist_t dict, const char* key) {
  plist_t v = plist_dict_get_item(dict, key);
  if (!v) return {};
  char* s = nullptr;
  plist_get_string_val(v, &s);
  std::string out = s ? s : "";
  free(s);
  return out;
}

bool BoolOf(plist_t dict, const char* key) {
  plist_t v = plist_dict_get_item(dict, key);
  uint8_t b = 0;
  if (v) plist_get_bool_val(v, &b);
  return b != 0;
}

// Fills a wildcard with the bundle's name: "TEAM.*" with "com.a.b" becomes "TEAM.com.a.b". Further
// stars stay.
std::string ReplaceFirstStar(std::string s, std::string_view with) {
  auto p = s.find('*');
  if (p != std::string::npos) s.replace(p, 1, with);
  return s;
}

}  // namespace

// Unwraps the signed profile down to its property list, checks the types of the known keys, and
// writes a new entitlements document from six chosen values. Errors up to the property list carry
// the "read" message, later ones the "parse" message.
Result<std::string> EntitlementsFromProfile(const std::filesystem::path& path, std::string_view bundle_id) {
  constexpr const char* kRead = "读取授权文件描述信息失败";
  constexpr const char* kParse = "解析授权文件描述信息失败";
  auto file = common::ReadFile(path, 16ull << 20);
  if (!file) return Fail(file.error(), kRead);
  auto der = common::asn1::View(*file);
  auto sd = talvex::utils::ParseSignedData(der);
  if (!sd) return Fail(sd.error(), kRead);
  if (!sd->ContentInfo.Content) return Fail(Error("signed data without content"), kRead);
  // The content field still wraps one element, which must be an OCTET STRING (universal tag 4)
  // holding the property list.
  auto octets = common::asn1::ParseOne(sd->ContentInfo.Content->content);
  if (!octets) return Fail(octets.error(), kRead);
  if (octets->cls != common::asn1::Class::kUniversal || octets->tag != 4)
    return Fail(Error("content is not an OCTET STRING"), kRead);
  auto plist = DecodePlist(AsText(octets->content));
  if (!plist) return Fail(plist.error(), kParse);
  plist_t root = plist->get();
  if (plist_get_node_type(root) != PLIST_DICT) return Fail(Error("profile is not a dictionary"), kParse);
  // Covers keys that are not used afterwards as well, so a profile with, say, a number as UUID is
  // refused even though only Entitlements is read further on.
  const std::pair<const char*, std::pair<plist_type, plist_type>> fields[] = {
      {"AppIDName", {PLIST_STRING, PLIST_NONE}},
      {"ApplicationIdentifierPrefix", {PLIST_ARRAY, PLIST_STRING}},
      {"CreationDate", {PLIST_DATE, PLIST_NONE}},
      {"Platform", {PLIST_ARRAY, PLIST_STRING}},
      {"IsXcodeManaged", {PLIST_BOOLEAN, PLIST_NONE}},
      {"DeveloperCertificates", {PLIST_ARRAY, PLIST_DATA}},
      {"Entitlements", {PLIST_DICT, PLIST_NONE}},
      {"ExpirationDate", {PLIST_DATE, PLIST_NONE}},
      {"Name", {PLIST_STRING, PLIST_NONE}},
      {"ProvisionedDevices", {PLIST_ARRAY, PLIST_STRING}},
      {"TeamIdentifier", {PLIST_ARRAY, PLIST_STRING}},
      {"TeamName", {PLIST_STRING, PLIST_NONE}},
      {"TimeToLive", {PLIST_UINT, PLIST_NONE}},
      {"UUID", {PLIST_STRING, PLIST_NONE}},
      {"Version", {PLIST_UINT, PLIST_NONE}},
  };
  for (const auto& [key, t] : fields)
    if (auto s = Typed(root, key, t.first, t.second); !s) return Fail(s.error(), kParse);
  plist_t ents = plist_dict_get_item(root, "Entitlements");
  std::vector<std::string> groups;
  std::string app_id, team;
  bool task_allow = false, unsigned_mem = false, no_lib_validation = false;
  // A profile without entitlements is no error: the document below then has empty texts, false
  // flags and an empty group list.
  if (ents) {
    const std::pair<const char*, std::pair<plist_type, plist_type>> efields[] = {
        {"keychain-access-groups", {PLIST_ARRAY, PLIST_STRING}},
        {"get-task-allow", {PLIST_BOOLEAN, PLIST_NONE}},
        {"application-identifier", {PLIST_STRING, PLIST_NONE}},
        {"com.apple.developer.team-identifier", {PLIST_STRING, PLIST_NONE}},
        {"com.apple.security.cs.allow-unsigned-executable-memory", {PLIST_BOOLEAN, PLIST_NONE}},
        {"com.apple.security.cs.disable-library-validation", {PLIST_BOOLEAN, PLIST_NONE}},
    };
    for (const auto& [key, t] : efields)
      if (auto s = Typed(ents, key, t.first, t.second); !s) return Fail(s.error(), kParse);
    if (plist_t g = plist_dict_get_item(ents, "keychain-access-groups")) {
      for (uint32_t i = 0; i < plist_array_get_size(g); ++i) {
        char* s = nullptr;
        plist_get_string_val(plist_array_get_item(g, i), &s);
        groups.push_back(ReplaceFirstStar(s ? s : "", bundle_id));
        free(s);
      }
    }
    task_allow = BoolOf(ents, "get-task-allow");
    app_id = ReplaceFirstStar(StringOf(ents, "application-identifier"), bundle_id);
    team = StringOf(ents, "com.apple.developer.team-identifier");
    unsigned_mem = BoolOf(ents, "com.apple.security.cs.allow-unsigned-executable-memory");
    no_lib_validation = BoolOf(ents, "com.apple.security.cs.disable-library-validation");
  }
  auto str = [](std::string_view v) {
    return v.empty() ? std::string("\t\t<string/>\n") : "\t\t<string>" + XmlEscape(v) + "</string>\n";
  };
  auto boolean = [](bool b) { return b ? std::string("\t\t<true/>\n") : std::string("\t\t<false/>\n"); };
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n\t<dict>\n";
  // All six keys are written whether or not the profile had them, in alphabetical order. Other
  // entitlements of the profile are not carried over.
  x += "\t\t<key>application-identifier</key>\n" + str(app_id);
  x += "\t\t<key>com.apple.developer.team-identifier</key>\n" + str(team);
  x += "\t\t<key>com.apple.security.cs.allow-unsigned-executable-memory</key>\n" + boolean(unsigned_mem);
  x += "\t\t<key>com.apple.security.cs.disable-library-validation</key>\n" + boolean(no_lib_validation);
  x += "\t\t<key>get-task-allow</key>\n" + boolean(task_allow);
  x += "\t\t<key>keychain-access-groups</key>\n\t\t<array>\n";
  for (const auto& g : groups) x += "\t\t\t<string>" + XmlEscape(g) + "</string>\n";
  x += "\t\t</array>\n\t</dict>\n</plist>";
  return MakeBlob(kMagicEntitlements, x);
}

// --- reading and dumping an embedded signature ---

Result<EmbeddedSignature> ParseEmbeddedSignature(ByteSpan data) {
  auto h = ParseSuperBlob(data, kMagicEmbeddedSignature);
  if (!h) return std::unexpected(h.error());
  EmbeddedSignature sig;
  // Keyed by slot type: if a type occurs twice the later blob stays here, while the header still
  // lists both. The header is moved only after this loop has read its index.
  for (const auto& e : h->index) sig.blobs[e.type] = BlobAt(data, e.offset);
  sig.header = std::move(*h);
  return sig;
}

// Writes each blob of the index to a file beside the executable and returns the names. The first
// failure ends the dump, and files written before it stay on disk.
Result<std::vector<std::string>> DumpSignatureBlobs(const std::string& exec_path, const std::string& arch,
                                                    ByteSpan data) {
  auto sig = ParseSuperBlob(data, kMagicEmbeddedSignature);
  if (!sig) return std::unexpected(sig.error());
  std::vector<std::string> written;
  auto write = [&](const std::string& name, ByteSpan bytes) -> Status {
    // Never through a link: the dump lies beside an input that may come from elsewhere.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(common::SysError("open " + name, errno));
    auto s = common::WriteAll(fd, bytes.data(), bytes.size());
    ::close(fd);
    if (!s) return s;
    // Recorded only after all bytes went out, so the list holds no half-written file.
    written.push_back(name);
    return {};
  };
  for (const auto& e : sig->index) {
    ByteSpan blob = BlobAt(data, e.offset);
    const uint32_t magic = common::Be32(blob.data());
    const char* kind = magic == kMagicCodeDirectory   ? "codedirectory"
                       : magic == kMagicDylibs        ? "codesignDylibs"
                       : magic == kMagicEntitlements  ? "entitlements"
                       : magic == kMagicBlobWrapper   ? "blobwrapper"
                       : magic == kMagicRequirements  ? "requirments"
                                                      : "unknown";
    // For "/t/app", "arm64" and type 0 a code directory goes to "/t/app_arm64_0_codedirectory".
    // The type comes from the index, the last word from the blob's own magic.
    const std::string base = fmt::format("{}_{}_{}_", exec_path, arch, e.type);
    if (auto s = write(base + kind, blob); !s) return std::unexpected(s.error());
    // A wrapper is written a second time without its 8-byte header, which leaves the bare
    // signature for tools that do not know the blob format.
    if (magic == kMagicBlobWrapper)
      if (auto s = write(base + "signature", blob.subspan(8)); !s) return std::unexpected(s.error());
  }
  return written;
}

}  // namespace macho
