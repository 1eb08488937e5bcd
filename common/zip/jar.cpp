/*
 * Digests a JAR's entries in one forward pass, merges the digests into its manifest, derives the
 * signature file from that manifest and builds the patch that puts the results into the archive.
 * DigestJarStream comes first, and its Digest carries the manifest text and the directory to the
 * later steps. DigestManifest hashes the raw manifest bytes, so it has to be given the same text
 * that InsertSignature then writes. KeepFile ties the two passes over the archive together: what
 * it rejects is neither digested nor kept. Attribute names are looked up through Canonical, so
 * letter case does not matter in a lookup.
 */
#include "common/zip/jar.h"

#include <openssl/x509.h>

#include <algorithm>

#include "common/digest.h"
#include "common/zip/tarzip.h"

namespace common::jar {

namespace {

// Blank, colon and bytes outside ASCII fail this test, and one such byte is enough for Canonical
// to leave the whole name alone.
bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string Base64(std::string_view raw) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends but does not count. A 32-byte hash gets 4 * 11 + 1 = 45 bytes and is
  // cut back to 44.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> HashOf(const EVP_MD* md, std::string_view data) {
  Digester d(md);
  if (auto s = d.Update(data); !s) return std::unexpected(s.error());
  return d.Final();
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  // Text that is blank throughout ends here; going on would hand npos to substr, which throws.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// A repeated name takes the later value but keeps its first position and spelling, so a section
// holds one value per canonical name.
void Set(Section& s, std::string name, std::string value) {
  for (auto& [n, v] : s) {
    if (Canonical(n) == Canonical(name)) {
      v = std::move(value);
      return;
    }
  }
  s.emplace_back(std::move(name), std::move(value));
}

// Puts `first` at the head wherever it stood in the section. The loop skips it by exact spelling,
// which works because both callers pass names already in canonical form. When its value is empty
// the attribute is left out altogether.
void WriteSection(std::string& out, const Section& a, std::string_view first) {
  const std::string* f = Find(a, first);
  if (f && !f->empty()) WriteAttribute(out, first, *f);
  for (const auto& [n, v] : a) {
    if (n != first) WriteAttribute(out, n, v);
  }
  out += "\r\n";
}

// Reads an entry's decompressed contents whole, refusing more than `cap` bytes.
Result<std::string> ReadAll(zip::File& f, uint64_t cap) {
  // Tests the size declared in the archive, so an entry that admits to being too large fails
  // before it is opened or buffered.
  if (f.UncompressedSize > cap) return Failf("{} is too large ({} bytes)", f.Name, f.UncompressedSize);
  auto r = zip::OpenAndTeeRaw(f);
  if (!r) return std::unexpected(r.error());
  std::string out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

// Hashes the decompressed contents through a fixed 1 MiB buffer, so memory use does not grow with
// the entry. The hash is handed out only after Close has succeeded; a failure reported there
// discards it.
Result<std::string> HashEntry(zip::File& f, const EVP_MD* md) {
  auto r = zip::OpenAndTeeRaw(f);
  if (!r) return std::unexpected(r.error());
  Digester d(md);
  std::vector<uint8_t> buf(1u << 20);
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto s = d.Update(std::span<const uint8_t>(buf.data(), *n)); !s) return std::unexpected(s.error());
  }
  if (auto s = (*r)->Close(); !s) return std::unexpected(s.error());
  auto h = d.Final();
  if (!h) return h;
  return Base64(*h);
}

}  // namespace

std::string Canonical(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) return std::string(name);
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && up) c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z' && !up) c = static_cast<char>(c - 'A' + 'a');
    // A letter is raised at the start and after a hyphen and lowered elsewhere; a digit also ends
    // the raised state. "SHA1-digest" therefore becomes "Sha1-Digest".
    up = c == '-';
  }
  return out;
}

// The result points into the section's vector: adding an attribute or moving the section away can
// leave it dangling, so copy the value before doing either.
const std::string* Find(const Section& s, std::string_view name) {
  const std::string want = Canonical(name);
  for (const auto& [n, v] : s) {
    if (Canonical(n) == want) return &v;
  }
  return nullptr;
}

void WriteAttribute(std::string& out, std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + 2 + value.size());
  line.append(name).append(": ").append(value);
  std::string_view rest(line);
  bool first = true;
  // Cuts by bytes, so a multi-byte character may be split across two lines; ParseSection puts it
  // together again. A name "Name" with a 100-byte value makes 106 bytes: a line of 70, then a
  // blank and the other 36. Exactly 70 bytes give one line and no empty continuation.
  while (first || !rest.empty()) {
    if (!first) out += ' ';
    out.append(rest.substr(0, 70));
    out += "\r\n";
    rest.remove_prefix(std::min<size_t>(70, rest.size()));
    first = false;
  }
}

// The pieces are views into `m`, which has to outlive them. Empty input yields an empty list
// rather than an error, and the callers turn that into their own message.
Result<std::vector<std::string_view>> SplitManifest(std::string_view m) {
  std::vector<std::string_view> out;
  while (!m.empty()) {
    size_t cut = m.find("\r\n\r\n");
    size_t len = 4;
    if (cut == std::string_view::npos) {
      // The bare LF form is tried only when the rest holds no CR LF pair of line ends.
      cut = m.find("\n\n");
      len = 2;
    }
    if (cut == std::string_view::npos) return Fail("trailing bytes after last newline");
    // The closing empty line stays in the piece because DigestManifest hashes sections as they
    // stand, separator included. For "A: 1\r\n\r\n" cut is 4 and len is 4, so the piece is all 8
    // bytes.
    out.push_back(m.substr(0, cut + len));
    m.remove_prefix(cut + len);
  }
  return out;
}

// Works in three steps that depend on their order: CR LF becomes LF, continuation lines are
// joined, and then the text is split into attributes. Joining looks for LF plus blank, so it
// relies on the first step.
Result<Section> ParseSection(std::string_view s) {
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    t.push_back(s[i]);
  }
  std::string joined;
  joined.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\n' && i + 1 < t.size() && t[i + 1] == ' ') {
      // Drops the line end and the one blank after it, nothing more: "Name: ab\n cd" becomes
      // "Name: abcd".
      ++i;
      continue;
    }
    joined.push_back(t[i]);
  }
  Section out;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t nl = joined.find('\n', start);
    // A last line without a line end runs to the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (nl == std::string::npos) nl = joined.size();
    std::string_view line(joined.data() + start, nl - start);
    start = nl + 1;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail("jar manifest is malformed");
    // Splitting at the first colon lets values contain colons themselves. Storing the canonical
    // name is what allows WriteSection to compare names exactly.
    Set(out, Canonical(Trim(line.substr(0, colon))), Trim(line.substr(colon + 1)));
  }
  return out;
}

// The first section becomes Main and needs no Name; the others are keyed by theirs. When two
// sections share a name the later one replaces the earlier whole, without merging attributes, and
// keeps the earlier one's place in Order.
Result<FilesMap> ParseManifest(std::string_view m) {
  auto sections = SplitManifest(m);
  if (!sections) return std::unexpected(sections.error());
  if (sections->empty()) return Fail("jar manifest is empty");
  FilesMap fm;
  auto main = ParseSection(sections->front());
  if (!main) return std::unexpected(main.error());
  fm.Main = std::move(*main);
  for (size_t i = 1; i < sections->size(); ++i) {
    auto s = ParseSection((*sections)[i]);
    if (!s) return std::unexpected(s.error());
    const std::string* name = Find(*s, "Name");
    if (!name || name->empty()) return Fail("manifest has section with no \"Name\" attribute");
    // A copy, because `name` points into the section that is moved from two lines below.
    const std::string n = *name;
    // Has to come before the assignment, since operator[] creates the key and the test would then
    // find it.
    if (!fm.Files.count(n)) fm.Order.push_back(n);
    fm.Files[n] = std::move(*s);
  }
  return fm;
}

// Order decides the sequence, as the map alone would sort by name. A section present in Files but
// not in Order is not written, so code that adds one must update both.
std::string FilesMap::Dump() const {
  std::string out;
  WriteSection(out, Main, "Manifest-Version");
  for (const auto& n : Order) {
    auto it = Files.find(n);
    if (it != Files.end()) WriteSection(out, it->second, "Name");
  }
  return out;
}

// An empty result means the hash has no manifest name, and callers must test for it before
// building "<name>-Digest". A null `md` is accepted and gives the same result.
std::string_view HashName(const EVP_MD* md) {
  if (!md) return {};
  switch (EVP_MD_get_type(md)) {
    case NID_md5: return "MD5";
    case NID_sha1: return "SHA1";
    case NID_sha224: return "SHA-224";
    case NID_sha256: return "SHA-256";
    case NID_sha384: return "SHA-384";
    case NID_sha512: return "SHA-512";
    default: return {};
  }
}

// The manifest may sit anywhere in the archive, so digests are collected during the walk and
// compared with it afterwards. The source moves forward only, hence one entry is read and finished
// before the next is opened.
Result<Digest> DigestJarStream(std::shared_ptr<zip::Reader> source, const EVP_MD* md,
                               std::optional<std::string> new_manifest) {
  auto dir = zip::ReadZipTar(std::move(source));
  if (!dir) return std::unexpected(dir.error());
  Digest d;
  d.Hash = md;
  bool have_manifest = false;
  const uint64_t dir_loc = static_cast<uint64_t>(dir->DirLoc);
  // End of the previous entry: CheckEnd returns it and the next CheckStart receives it, so both
  // checks have to run for skipped entries too.
  uint64_t pos = 0;
  for (zip::File& f : dir->Files) {
    if (auto s = zip::CheckStart(f, pos); !s) return std::unexpected(s.error());
    if (f.Name == kManifestName) {
      auto m = ReadAll(f, kMaxManifest);
      if (!m) return Fail(m.error(), "failed to read JAR manifest");
      d.Manifest = std::move(*m);
      have_manifest = true;
    } else if (!f.Name.ends_with('/') && KeepFile(f.Name)) {
      // Every entry but folders and the signature files directly in META-INF: verifiers require files in
      // its subfolders (services) and other files in it to be signed too.
      auto h = HashEntry(f, md);
      if (!h) return Fail(h.error(), fmt::format("failed to digest JAR file {}", f.Name));
      d.Digests.emplace_back(f.Name, std::move(*h));
    }
    auto end = zip::CheckEnd(f, dir_loc);
    if (!end) {
      if (end.error().Kind() == zip::kMalformed && end.error().Text().starts_with("zip entry")) return std::unexpected(end.error());
      return Fail(end.error(), "failed to read JAR manifest");
    }
    pos = *end;
  }
  d.inz = std::move(*dir);
  if (!have_manifest) {
    if (!new_manifest) return Fail("JAR did not contain a manifest");
    // The supplied text is parsed like a manifest from the archive, and the test of have_manifest
    // further down makes sure it is written out again through Dump.
    d.Manifest = std::move(*new_manifest);
  }
  auto fm = ParseManifest(d.Manifest);
  if (!fm) return std::unexpected(fm.error());
  const std::string_view hn = HashName(md);
  if (hn.empty()) return Fail("unsupported hash type");
  const std::string key = std::string(hn) + "-Digest";
  bool changed = false;
  for (const auto& [name, digest] : d.Digests) {
    // Three outcomes per digest: no section, so one is made; a section without this hash, so the
    // attribute is added beside those of other hashes; or a value already there, which must match.
    // An entry name occurring twice thus passes only if both contents have the same digest, unless
    // its section carries Magic.
    auto it = fm->Files.find(name);
    if (it == fm->Files.end()) {
      fm->Files[name] = Section{{"Name", name}, {key, digest}};
      fm->Order.push_back(name);
      changed = true;
      continue;
    }
    Section& s = it->second;
    // Sections with a Magic attribute are left as they are: their digest is neither compared nor
    // added.
    if (Find(s, "Magic")) continue;
    const std::string* have = Find(s, key);
    if (!have) {
      // Spelt like the parsed names around it, "Sha-256-Digest", while a new section above gets
      // "SHA-256-Digest". Find treats the two as equal.
      s.emplace_back(Canonical(key), digest);
      changed = true;
    } else if (*have != digest) {
      return Failf("{} mismatch for JAR file {}: manifest {} != calculated {}", key, name, *have, digest);
    }
  }
  // Dump changes name spelling and line breaks, so a manifest that was already complete keeps its
  // original bytes.
  if (changed || !have_manifest) d.Manifest = fm->Dump();
  return d;
}

// Hashes are taken over the manifest's raw text: the first section, the whole text unless
// `sections_only` is set, and then the remaining sections one by one. Rewrapping or reordering the
// manifest afterwards would invalidate them.
Result<std::string> DigestManifest(std::string_view manifest, const EVP_MD* md, bool sections_only, bool apk_signed,
                                   std::string_view created_by) {
  auto sections = SplitManifest(manifest);
  if (!sections) return std::unexpected(sections.error());
  if (sections->empty()) return Fail("jar manifest is empty");
  const std::string_view hn = HashName(md);
  if (hn.empty()) return Fail("unsupported hash type");
  const std::string n(hn);
  auto b64 = [&](std::string_view data) -> Result<std::string> {
    auto h = HashOf(md, data);
    if (!h) return h;
    return Base64(*h);
  };
  std::string out;
  WriteAttribute(out, "Signature-Version", "1.0");
  auto main = b64(sections->front());
  if (!main) return std::unexpected(main.error());
  WriteAttribute(out, n + "-Digest-Manifest-Main-Attributes", *main);
  if (!sections_only) {
    auto whole = b64(manifest);
    if (!whole) return std::unexpected(whole.error());
    WriteAttribute(out, n + "-Digest-Manifest", *whole);
  }
  WriteAttribute(out, "Created-By", created_by);
  if (apk_signed) WriteAttribute(out, "X-Android-APK-Signed", "2");
  out += "\r\n";
  for (size_t i = 1; i < sections->size(); ++i) {
    // Parsed just to learn the name; the hash below covers the unparsed piece with its line breaks
    // and closing empty line.
    auto s = ParseSection((*sections)[i]);
    if (!s) return std::unexpected(s.error());
    const std::string* name = Find(*s, "Name");
    if (!name || name->empty()) return Fail("File section was missing Name attribute");
    auto h = b64((*sections)[i]);
    if (!h) return std::unexpected(h.error());
    WriteAttribute(out, "Name", *name);
    WriteAttribute(out, n + "-Digest", *h);
    out += "\r\n";
  }
  return out;
}

// A null key, or one that is neither RSA nor EC, takes the SIG- form. For an alias without a
// slash, KeepFile rejects both names once they are under META-INF/, so signing again replaces them
// when the alias stays the same and removes them when it changes.
std::pair<std::string, std::string> SigNames(EVP_PKEY* key, std::string_view alias) {
  std::string b(alias);
  for (char& c : b) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  switch (key ? EVP_PKEY_get_base_id(key) : 0) {
    case EVP_PKEY_RSA:
      return {b + ".SF", b + ".RSA"};
    case EVP_PKEY_EC:
      return {b + ".SF", b + ".EC"};
    default:
      return {"SIG-" + b + ".SF", "SIG-" + b + ".SIG"};
  }
}

// DigestJarStream and InsertSignature must agree on this answer, or an entry could stay in the
// archive without a digest. "META-INF/" itself and the manifest are rejected as well, because
// InsertSignature writes new ones. "META-INF/services/x.SF" is kept, since its folder is not
// META-INF/ itself.
bool KeepFile(std::string_view name) {
  if (name == "META-INF/") return false;
  const size_t slash = name.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
  if (folder != "META-INF/") return true;
  const std::string_view base = name.substr(slash + 1);
  if (base.starts_with("SIG-")) return false;
  const size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return true;
  // Only the part from the last dot counts: "A.SF" is dropped, "A.SF.txt" stays.
  const std::string_view ext = base.substr(dot);
  for (std::string_view drop : {".EC", ".MF", ".SF", ".DSA", ".RSA", ".SIG"}) {
    if (ext == drop) return false;
  }
  return true;
}

// Moves the kept entries out of `d.inz`, so it can run once per Digest. The new entries go in at
// offset 0, rejected ones are cut out, and a fresh directory replaces the tail of the archive.
Result<binpatch::PatchSet> InsertSignature(Digest& d, std::string_view cert_der, std::string_view alias,
                                           std::string_view sf, std::string_view block, std::time_t mtime) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert_der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())), X509_free);
  if (!cert) return Fail("the signer's certificate does not parse");
  const auto [sf_name, block_name] = SigNames(X509_get0_pubkey(cert.get()), alias);
  // The new files follow the old manifest: compressed if it was, stored if it was stored or
  // absent.
  bool deflate = false;
  for (const zip::File& f : d.inz.Files) {
    if (f.Name == kManifestName) {
      deflate = f.Method != zip::kMethodStored;
      break;
    }
  }
  // The explicit length is needed because the literal contains NULs; without it the string would
  // end after two bytes.
  static const std::string kCafe("\xfe\xca\x00\x00", 4);
  zip::Directory out;
  zip::StringWriter w;
  struct Add {
    std::string name;
    // Views, not copies: the texts they refer to have to live until the loop below has written
    // them.
    std::string_view extra, contents;
    bool deflate;
  };
  // The order matters: stream readers such as JarInputStream look for the manifest at the very
  // front, allowing just the META-INF/ folder before it.
  for (const Add& a : {Add{"META-INF/", kCafe, {}, false}, Add{kManifestName, kCafe, d.Manifest, deflate},
                       Add{"META-INF/" + sf_name, {}, sf, deflate}, Add{"META-INF/" + block_name, {}, block, deflate}}) {
    if (auto f = out.NewFile(a.name, a.extra, a.contents, w, mtime, a.deflate, false); !f) return std::unexpected(f.error());
  }
  binpatch::PatchSet ps;
  ps.Add(0, 0, std::move(w.out));
  // Entries keep their order and the bytes between them; dropped ones are cut out, and whatever lies
  // between the last entry and the central directory (an APK signing block) goes with the old directory.
  uint64_t pos = 0;
  for (zip::File& f : d.inz.Files) {
    if (auto s = zip::CheckStart(f, pos); !s) return std::unexpected(s.error());
    auto size = f.GetTotalSize();
    if (!size) return std::unexpected(size.error());
    // The gap before an entry stays in the output even if the entry goes, so the new offsets must
    // include it. With the last entry ending at 100 and this one starting at 112, 12 is added.
    out.DirLoc += static_cast<int64_t>(f.Offset - pos);
    pos = f.Offset + *size;
    if (KeepFile(f.Name)) {
      if (auto a = out.AddFile(std::move(f)); !a) return std::unexpected(a.error());
    } else {
      if (*size > zip::kMax32) return Fail("signature file too big");
      // No replacement bytes are given, so this range is simply removed.
      ps.Add(static_cast<int64_t>(f.Offset), static_cast<int64_t>(*size));
    }
  }
  zip::StringWriter dir;
  if (auto s = out.WriteDirectory(dir, dir, zip::Zip64::kAuto); !s) return std::unexpected(s.error());
  // Checked before the subtraction below, which would otherwise give a negative length.
  if (pos > static_cast<uint64_t>(d.inz.Size)) return Fail("zip entries run past the end of the archive");
  ps.Add(static_cast<int64_t>(pos), d.inz.Size - static_cast<int64_t>(pos), std::move(dir.out));
  return ps;
}

}  // namespace common::jar
