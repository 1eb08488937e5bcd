/*
 * Builds the digest record of a subject file and collects such records into catalogs that are
 * written out as one encoded list. The record path runs from a file through a form-specific digest
 * to DER, which is split into parts, kept per thread and laid out in the caller's buffer;
 * verification runs the same path and compares digests. The catalog path takes a filled record
 * back, encodes it again and keeps it in a member of an open catalog. Open catalogs sit in one
 * process-wide table under a mutex, keyed by the address that serves as the handle. A catalog must
 * be opened before members are put, a member before its attributes, and everything must be
 * persisted before the close, which drops it.
 */
#include "platform/cryptcat.h"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "common/asn1/asn1.h"
#include "common/atomic_file.h"
#include "common/cab/cab.h"
#include "common/catalog/members.h"
#include "common/hex.h"
#include "common/msi/msi.h"
#include "common/pe/pe.h"
#include "common/tsp/tsp.h"
#include "platform/trust.h"

namespace winplat {

namespace {

namespace fs = std::filesystem;
namespace a = common::asn1;

// Inverts SubjectGuid by trying each listed form in turn, so a form missing from this list is
// unknown to every caller even if it has a GUID.
std::optional<SubjectForm> FormOfGuid(const GUID& g) {
  for (auto f : {SubjectForm::kPe, SubjectForm::kCabinet, SubjectForm::kInstaller, SubjectForm::kCatalog,
                 SubjectForm::kFlat})
    if (SubjectGuid(f) == g) return f;
  return std::nullopt;
}

std::u16string GuidText(const GUID& g) {
  // The text takes 38 characters (32 digits, 4 hyphens, 2 braces) and the terminator makes 39, so
  // 40 bytes are enough.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return Wide(buf);
}

// The parts of an SpcIndirectDataContent, as SIP_INDIRECT_DATA points at them.
struct IndirectParts {
  std::string type_oid;   // dotted
  std::string value;      // DER of the value
  std::string digest_oid;
  std::string digest;
};

// Copies every part into strings of its own, so the result does not depend on the lifetime of
// `der`.
common::Result<IndirectParts> Split(const std::string& der) {
  a::Reader top(a::View(der));
  auto ind = common::pe::ReadIndirectData(top);
  if (!ind) return std::unexpected(ind.error());
  a::Reader data(ind->data.content);
  auto type = data.ReadOid();
  if (!type) return std::unexpected(type.error());
  IndirectParts p;
  p.type_oid = type->ToString();
  // The value after the type identifier is optional; when absent, `value` stays empty. When
  // present, its full encoding is kept, tag and length included, because Encode later appends it
  // unchanged.
  if (!data.Empty()) {
    auto v = data.Next();
    if (!v) return std::unexpected(v.error());
    p.value.assign(v->full.begin(), v->full.end());
  }
  p.digest_oid = ind->digest_oid.ToString();
  p.digest.assign(ind->digest.begin(), ind->digest.end());
  return p;
}

// The reverse of Split: type and value in one sequence, then algorithm and digest in another, both
// wrapped in an outer one. The algorithm's parameters are written as NULL whatever the record
// holds. Both identifier strings must have passed ValidOid, since a null pointer cannot become a
// string_view.
std::string Encode(const SIP_INDIRECT_DATA& d) {
  auto view = [](const BYTE* p, DWORD n) { return a::ByteView(p, n); };
  a::Bytes data = a::Concat(a::Oid(std::string_view(d.Data.pszObjId)).Encode(), view(d.Data.Value.pbData, d.Data.Value.cbData));
  a::Bytes alg = a::Sequence(a::Concat(a::Oid(std::string_view(d.DigestAlgorithm.pszObjId)).Encode(), a::Null()));
  a::Bytes whole = a::Sequence(
      a::Concat(a::Sequence(data), a::Sequence(a::Concat(alg, a::OctetString(view(d.Digest.pbData, d.Digest.cbData))))));
  return std::string(whole.begin(), whole.end());
}

// The null test has to come before the string_view is made; text that does not parse gives an
// empty identifier and is refused as well.
bool ValidOid(const char* s) {
  if (!s || !*s) return false;
  a::Oid o{std::string_view(s)};
  return !o.Empty();
}

// 1.3.6.1.4.1.311.2.1.25 SPC_CAB_DATA: the indirect data of a flat file, as catalogs name flat members.
constexpr std::string_view kCabDataOidDer("\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x19", 12);

// The indirect data of a subject: its form's kind, over its digest with `md`.
// An installer package is listed by the hash of the whole file (see CatalogSubjectDigest).
common::Result<std::string> IndirectFor(const fs::path& path, SubjectForm form, const EVP_MD* md) {
  auto digest = form == SubjectForm::kInstaller ? FlatDigest(path, md) : SubjectDigest(path, form, md);
  if (!digest) return std::unexpected(digest.error());
  const auto d = a::View(*digest);
  switch (form) {
    case SubjectForm::kPe: return common::pe::PeIndirectData(md, d);
    case SubjectForm::kCabinet: return common::cab::IndirectData(md, d);
    case SubjectForm::kInstaller: return common::msi::IndirectData(md, d);
    // Catalog files share this branch with flat files: both are recorded under the cabinet data
    // type with the obsolete file link as value.
    default: return common::pe::IndirectData(kCabDataOidDer, common::pe::ObsoleteFileLink(), md, d);
  }
}

// The catalog tool asks twice (size, then contents): the second call reuses the first's work when the file
// is unchanged.
struct LastIndirect {
  // Path, digest identifier, form and file identity joined with "|"; a difference in one of them
  // forces a new computation.
  std::string key;
  IndirectParts parts;
};
// One entry per thread, so it needs no lock; a size call on one thread does not help a contents
// call on another.
thread_local LastIndirect t_last;

// Device and inode catch a file replaced by a rename, size and modification time one rewritten in
// place. An empty result means the file could not be examined, and the caller then must not reuse
// earlier work.
std::string FileIdentity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// --- catalogs being written ---

struct AttrObj {
  // Handed to the caller by address, with pointers into the strings below, so the object must not
  // be moved or copied once `rec` is filled.
  CRYPTCATATTRIBUTE rec{};
  std::u16string name;
  std::string value;
};

// The std::list containers keep members and attributes at fixed addresses while more are added; a
// vector would move them and leave the callers' record pointers dangling.
struct MemberObj {
  CRYPTCATMEMBER rec{};
  std::u16string tag, name;
  std::string indirect;
  std::list<AttrObj> attrs;
};

// The address of `store` is the public handle, so the object lives on the heap and stays in place
// until the close.
struct CatalogObj {
  CRYPTCATSTORE store{};
  std::u16string path16;
  fs::path path;
  std::list<MemberObj> members;
};

// `mu` guards the table and everything in the catalogs. Callers of Find must hold it for as long
// as they use the returned pointer, because a close on another thread destroys the object.
struct Catalogs {
  std::mutex mu;
  std::map<const void*, std::unique_ptr<CatalogObj>> open;
  // The open catalog behind `h`; none, with last error ERROR_INVALID_HANDLE, for an unknown handle.
  CatalogObj* Find(HANDLE h) {
    auto it = open.find(h);
    if (it != open.end()) return it->second.get();
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
};
Catalogs& TheCatalogs() {
  // Allocated once and never deleted, so the table is still usable while other static objects are
  // being destroyed at exit.
  static auto* c = new Catalogs;
  return *c;
}

// A 40-digit hexadecimal tag is the digest itself; any other tag is kept as UTF-16LE text.
std::string Identifier(const std::u16string& tag) {
  std::string narrow = Narrow(tag);
  // The digit check also guarantees that std::stoi below never throws. A tag beginning "A90F"
  // yields the bytes A9 0F, and upper and lower case give the same result.
  if (narrow.size() == 40 && narrow.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    std::string out;
    for (size_t i = 0; i < 40; i += 2) out.push_back(static_cast<char>(std::stoi(narrow.substr(i, 2), nullptr, 16)));
    return out;
  }
  std::string out;
  // Low byte first: "A" (0x0041) becomes 41 00. No terminator is added.
  for (char16_t ch : tag) {
    out.push_back(static_cast<char>(ch & 0xFF));
    out.push_back(static_cast<char>(ch >> 8));
  }
  return out;
}

}  // namespace

BOOL CryptSIPCreateIndirectData(SIP_SUBJECTINFO* subject, DWORD* size, SIP_INDIRECT_DATA* data) {
  if (!subject || !size || !subject->pwsFileName || !ValidOid(subject->DigestAlgorithm.pszObjId))
    return Refuse(ERROR_INVALID_PARAMETER);
  const EVP_MD* md = common::tsp::PkixDigestToHash(a::Oid(std::string_view(subject->DigestAlgorithm.pszObjId)));
  // MD5 is refused along with identifiers that map to no known hash.
  if (!md || EVP_MD_get_type(md) == NID_md5) return Refuse(NTE_BAD_ALGID);
  fs::path path(Narrow(subject->pwsFileName));
  std::optional<SubjectForm> form;
  // A subject type given by the caller is taken as it is, without looking at the file's content;
  // only without one is the form detected.
  if (subject->pgSubjectType) {
    form = FormOfGuid(*subject->pgSubjectType);
    if (!form) return Refuse(TRUST_E_SUBJECT_FORM_UNKNOWN);
  } else {
    auto f = IdentifySubject(path, true);
    if (!f) return Refuse(f.error().Code() ? static_cast<DWORD>(f.error().Code()) : TRUST_E_SUBJECT_FORM_UNKNOWN);
    form = *f;
  }
  // Taken before the file is hashed: if the file changes during the hashing, the next call sees a
  // different identity and computes again.
  const std::string identity = FileIdentity(path);
  const std::string key = path.string() + "|" + subject->DigestAlgorithm.pszObjId + "|" +
                          std::to_string(static_cast<int>(*form)) + "|" + identity;
  // With an empty identity the key could match although nothing is known about the file, so that
  // case always computes.
  if (identity.empty() || t_last.key != key) {
    auto ind = IndirectFor(path, *form, md);
    if (!ind) return Refuse(ind.error().Code() ? static_cast<DWORD>(ind.error().Code()) : CRYPT_E_FILE_ERROR);
    auto parts = Split(*ind);
    if (!parts) return Refuse(NTE_FAIL);
    // Stored only after both steps succeeded, so a failure leaves the previous entry intact and
    // still matching its own key.
    t_last = {key, std::move(*parts)};
  }
  const IndirectParts& p = t_last.parts;
  // The two identifiers are C strings and need a terminator each; value and digest carry their
  // lengths. For SHA-256, the 22 characters of "2.16.840.1.101.3.4.2.1" take 23 bytes and the
  // digest 32. This sum must match the `put` calls below, or they would run past the buffer.
  const size_t need = sizeof(SIP_INDIRECT_DATA) + p.type_oid.size() + 1 + p.value.size() + p.digest_oid.size() + 1 +
                      p.digest.size();
  subject->dwIntVersion = 1;
  if (!data) {
    *size = static_cast<DWORD>(need);
    SetLastError(0);
    return TRUE;
  }
  if (*size < need) {
    *size = static_cast<DWORD>(need);
    return Refuse(ERROR_INSUFFICIENT_BUFFER);
  }
  // The record first, then what it points to, all in the caller's buffer.
  BYTE* cursor = reinterpret_cast<BYTE*>(data) + sizeof(SIP_INDIRECT_DATA);
  // Appends the bytes at the cursor and returns where they start. The resulting pointers refer to
  // this very buffer, so a caller that copies the record elsewhere must keep the original buffer
  // alive.
  auto put = [&](const std::string& s, bool nul) {
    BYTE* at = cursor;
    std::memcpy(at, s.data(), s.size());
    cursor += s.size();
    if (nul) *cursor++ = 0;
    return at;
  };
  *data = SIP_INDIRECT_DATA{};
  data->Data.pszObjId = reinterpret_cast<LPSTR>(put(p.type_oid, true));
  data->Data.Value.cbData = static_cast<DWORD>(p.value.size());
  data->Data.Value.pbData = put(p.value, false);
  data->DigestAlgorithm.pszObjId = reinterpret_cast<LPSTR>(put(p.digest_oid, true));
  data->Digest.cbData = static_cast<DWORD>(p.digest.size());
  data->Digest.pbData = put(p.digest, false);
  *size = static_cast<DWORD>(need);
  SetLastError(0);
  return TRUE;
}

BOOL CryptSIPVerifyIndirectData(SIP_SUBJECTINFO* subject, SIP_INDIRECT_DATA* data) {
  if (!subject || !data || !data->Digest.pbData || !ValidOid(data->DigestAlgorithm.pszObjId))
    return Refuse(ERROR_INVALID_PARAMETER);
  // Works on a copy because the digest algorithm is replaced by the record's own and the builder
  // sets the version field; the caller's description stays unchanged.
  SIP_SUBJECTINFO s = *subject;
  s.DigestAlgorithm.pszObjId = data->DigestAlgorithm.pszObjId;
  DWORD size = 0;
  if (!CryptSIPCreateIndirectData(&s, &size, nullptr)) return FALSE;
  std::vector<BYTE> buf(size);
  auto* mine = reinterpret_cast<SIP_INDIRECT_DATA*>(buf.data());
  // On an unchanged file this call is served from the thread's last result, so the file is hashed
  // once.
  if (!CryptSIPCreateIndirectData(&s, &size, mine)) return FALSE;
  // The lengths are compared first, which keeps memcmp within both buffers. Only the digest
  // decides; the type and value in `Data` are not compared.
  if (mine->Digest.cbData != data->Digest.cbData ||
      std::memcmp(mine->Digest.pbData, data->Digest.pbData, data->Digest.cbData) != 0)
    return Refuse(TRUST_E_BAD_DIGEST);
  SetLastError(0);
  return TRUE;
}

// All known forms get the same five functions, as these work out the form from the subject they
// are given. `cbSize` is left as the caller set it.
BOOL CryptSIPLoad(const GUID* subject, DWORD flags, SIP_DISPATCH_INFO* dispatch) {
  if (!subject || !dispatch || flags != 0) return Refuse(ERROR_INVALID_PARAMETER);
  if (!FormOfGuid(*subject)) return Refuse(TRUST_E_SUBJECT_FORM_UNKNOWN);
  dispatch->hSIP = nullptr;
  dispatch->pfGet = &CryptSIPGetSignedDataMsg;
  dispatch->pfPut = &CryptSIPPutSignedDataMsg;
  dispatch->pfCreate = &CryptSIPCreateIndirectData;
  dispatch->pfVerify = &CryptSIPVerifyIndirectData;
  dispatch->pfRemove = &CryptSIPRemoveSignedDataMsg;
  SetLastError(0);
  return TRUE;
}

// Failure is reported as INVALID_HANDLE_VALUE, not null, so callers must test for that value.
HANDLE CryptCATOpen(LPWSTR file_name, DWORD open_flags, HCRYPTPROV prov, DWORD public_version, DWORD encoding) {
  if (!file_name || !*file_name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (open_flags != CRYPTCAT_OPEN_CREATENEW) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  auto cat = std::make_unique<CatalogObj>();
  cat->path16 = file_name;
  cat->path = fs::path(Narrow(file_name));
  // The file exists from the open; an existing one is replaced only when the store is persisted.
  std::error_code ec;
  if (!fs::exists(cat->path, ec)) {
    auto f = common::AtomicFile::Create(cat->path, 0644, false);
    if (!f || !f->Commit(common::AtomicFile::Flush::kWhenReplacing)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
  } else if (!fs::is_regular_file(cat->path, ec)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  cat->store.cbStruct = sizeof(CRYPTCATSTORE);
  cat->store.dwPublicVersion = public_version ? public_version : CRYPTCAT_VERSION_1;
  // Points into the catalog's own string, not at the caller's argument, so it stays valid until
  // the close.
  cat->store.pwszP7File = cat->path16.data();
  cat->store.hProv = prov;
  cat->store.dwEncodingType = encoding ? encoding : (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
  // Taken before `cat` is moved into the table; the move passes on ownership only, and the object
  // keeps its address.
  HANDLE h = &cat->store;
  auto& all = TheCatalogs();
  std::lock_guard lock(all.mu);
  all.open[h] = std::move(cat);
  SetLastError(0);
  return h;
}

CRYPTCATMEMBER* CryptCATPutMemberInfo(HANDLE catalog, LPWSTR file_name, LPWSTR reference_tag, GUID* subject_type,
                                      DWORD cert_version, DWORD indirect_size, BYTE* indirect_data) {
  auto& all = TheCatalogs();
  std::lock_guard lock(all.mu);
  CatalogObj* cat = all.Find(catalog);
  if (!cat) return nullptr;
  // The size can only vouch for the fixed record; the pointers inside it are checked one by one
  // below before Encode follows them.
  if (!reference_tag || !*reference_tag || !subject_type || !indirect_data ||
      indirect_size < sizeof(SIP_INDIRECT_DATA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto* sip = reinterpret_cast<const SIP_INDIRECT_DATA*>(indirect_data);
  if (!ValidOid(sip->Data.pszObjId) || !ValidOid(sip->DigestAlgorithm.pszObjId) || !sip->Digest.pbData ||
      sip->Digest.cbData == 0 || (sip->Data.Value.cbData && !sip->Data.Value.pbData)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string tag = reference_tag;
  // Tags are compared exactly, case included, and a repeated one is refused before anything is
  // added.
  for (const auto& m : cat->members) {
    if (m.tag == tag) {
      SetLastError(CRYPT_E_EXISTS);
      return nullptr;
    }
  }
  // The strings are set in their final place before the record takes their addresses; short
  // strings hold their text inside the object, so a later move would invalidate those pointers.
  MemberObj& m = cat->members.emplace_back();
  m.tag = std::move(tag);
  m.name = file_name ? std::u16string(file_name) : std::u16string();
  m.indirect = Encode(*sip);
  m.rec.cbStruct = sizeof(CRYPTCATMEMBER);
  m.rec.pwszReferenceTag = m.tag.data();
  m.rec.pwszFileName = m.name.data();
  m.rec.gSubjectType = *subject_type;
  m.rec.dwCertVersion = cert_version;
  m.rec.sEncodedIndirectData = {static_cast<DWORD>(m.indirect.size()), reinterpret_cast<BYTE*>(m.indirect.data())};
  SetLastError(0);
  return &m.rec;
}

CRYPTCATATTRIBUTE* CryptCATPutAttrInfo(HANDLE catalog, CRYPTCATMEMBER* member, LPWSTR reference_tag,
                                       DWORD attr_type_and_action, DWORD size, BYTE* data) {
  auto& all = TheCatalogs();
  std::lock_guard lock(all.mu);
  CatalogObj* cat = all.Find(catalog);
  if (!cat) return nullptr;
  MemberObj* m = nullptr;
  // Compares addresses without dereferencing `member`, so null, or a record of another catalog,
  // simply finds no match.
  for (auto& candidate : cat->members)
    if (&candidate.rec == member) m = &candidate;
  // At least one of the two kind bits must be set; the other bits are stored without a check.
  const DWORD kinds = CRYPTCAT_ATTR_AUTHENTICATED | CRYPTCAT_ATTR_UNAUTHENTICATED;
  if (!m || !reference_tag || !*reference_tag || (size && !data) || (attr_type_and_action & kinds) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  AttrObj& at = m->attrs.emplace_back();
  at.name = reference_tag;
  at.value.assign(reinterpret_cast<const char*>(data), size);
  at.rec.cbStruct = sizeof(CRYPTCATATTRIBUTE);
  at.rec.pwszReferenceTag = at.name.data();
  at.rec.dwAttrTypeAndAction = attr_type_and_action;
  at.rec.cbValue = size;
  at.rec.pbValue = reinterpret_cast<BYTE*>(at.value.data());
  SetLastError(0);
  return &at.rec;
}

BOOL CryptCATPersistStore(HANDLE catalog) {
  auto& all = TheCatalogs();
  std::lock_guard lock(all.mu);
  CatalogObj* cat = all.Find(catalog);
  if (!cat) return FALSE;
  std::vector<common::catalog::MemberEntry> entries;
  for (const auto& m : cat->members) {
    common::catalog::MemberEntry e;
    e.identifier = Identifier(m.tag);
    // Kind, subject type and version are read from the public records, so changes a caller made
    // there are written. Names, values and indirect data come from the owned strings, so pointers
    // replaced in a record have no effect.
    for (const auto& at : m.attrs) e.attributes.push_back({at.name, at.rec.dwAttrTypeAndAction, at.value});
    e.subject_guid = GuidText(m.rec.gSubjectType);
    e.version = m.rec.dwCertVersion;
    e.indirect_data = m.indirect;
    entries.push_back(std::move(e));
  }
  // Drawn anew on each call, so persisting the same catalog twice gives two files with different
  // list identifiers and possibly different times.
  uint8_t list_id[16];
  if (RAND_bytes(list_id, sizeof list_id) != 1) return Refuse(NTE_FAIL);
  auto bytes = common::catalog::BuildEntries(
      entries, list_id, std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  if (!bytes) return Refuse(CRYPT_E_BAD_ENCODE);
  // Replaces the file whole; its permission bits stay.
  auto out = common::AtomicFile::Create(cat->path, 0644, true);
  if (!out) return Refuse(CRYPT_E_FILE_ERROR);
  if (!out->Write(*bytes) || !out->Commit()) return Refuse(CRYPT_E_FILE_ERROR);
  SetLastError(0);
  return TRUE;
}

BOOL CryptCATClose(HANDLE catalog) {
  auto& all = TheCatalogs();
  std::lock_guard lock(all.mu);
  // Erasing destroys the catalog with the handle and all member and attribute records given out;
  // whatever was not persisted is lost. A second close finds no entry and fails.
  if (all.open.erase(catalog) != 1) return Refuse(ERROR_INVALID_HANDLE);
  SetLastError(0);
  return TRUE;
}

}  // namespace winplat
