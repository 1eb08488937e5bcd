/*
 * Builds an unsigned catalog by opening a new catalog store, adding one member per input file,
 * then persisting and closing the store. For each file the subject package's create function
 * yields a hash record, and its digest in hex becomes the member's tag while the whole record is
 * stored with the member. An .inf is rewritten before that step, since hashing it earlier would
 * record the old content. Once the store is open, failures up to and including the persist go
 * through one lambda that closes it and clears a newly created output.
 */
#include "dastrin/wincrypt/makecat.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/hex.h"
#include "common/strings.h"
#include "dastrin/foundation/message.h"
#include "dastrin/wincrypt/binding.h"
#include "dastrin/wincrypt/myerr.h"
#include "platform/trust.h"

#define WINCALL(fn, ...) proc##fn.Call<decltype(winplat::fn)>(__VA_ARGS__)

namespace dastrin::mscrypt {

using namespace winplat;
namespace fs = std::filesystem;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kSha1Oid[] = "1.3.14.3.2.26";

// A bound call that could not be made reports the binding's code as the last error.
template <typename R>
R Value(const common::Result<R>& r, R failed) {
  // Folds the two failure layers of a bound call into one: callers compare with `failed` (FALSE,
  // null or INVALID_HANDLE_VALUE) and read GetLastError either way. A binding error with code 0
  // becomes ERROR_PROC_NOT_FOUND, so that a failure does not read as "no error".
  if (r) return *r;
  SetLastError(r.error().Code() ? static_cast<DWORD>(r.error().Code()) : ERROR_PROC_NOT_FOUND);
  return failed;
}

std::string Base(const std::string& path) { return fs::path(path).filename().string(); }

// A path the wide-character calls can name: well-formed UTF-8 without NUL. Any other would reach the file
// system as another name (U+FFFD in place of the bad bytes).
common::Status Convertible(const std::string& path) {
  if (!common::IsValidUtf8(path) || path.find('\0') != std::string::npos) {
    return std::unexpected(myerr::Wrap(common::Error("invalid argument"), "UTF16PtrFromString fail"));
  }
  return {};
}

}  // namespace

std::vector<uint8_t> Extract(const void* address, size_t length) {
  std::vector<uint8_t> out(length);
  // With length 0 the address is not touched, so it may be null.
  if (length) std::memcpy(out.data(), address, length);
  return out;
}

common::Status setINFCatalogFileV2(const std::string& inf, const std::string& catalog) {
  auto text = common::ReadFile(inf);
  if (!text) return std::unexpected(myerr::Wrapf(text.error(), "load the inf {} fail", inf));
  // Takes the first match in the text, in exactly this letter case. With catalog "new.cat",
  // "CatalogFile=old.cat\r\n" becomes "CatalogFile = new.cat\r\n"; the tail starts at the CR LF,
  // which therefore stays.
  const size_t at = text->find("CatalogFile");
  // The guard keeps npos from being used as a start position. A line ended by a bare LF with no CR
  // LF after it gives npos as well, and the file is refused before anything is written.
  const size_t end = at == std::string::npos ? std::string::npos : text->find("\r\n", at);
  if (end == std::string::npos)
    return std::unexpected(myerr::New(message::Message("无效的'.INF'文件, 未找到'CatalogFile'字段").Tr()));
  std::string out = text->substr(0, at) + "CatalogFile = " + catalog + text->substr(end);
  // A new file beside it, renamed over it: an interrupted write never loses the .inf, and its mode stays.
  auto f = common::AtomicFile::Create(inf, 0644, true);
  if (!f) return std::unexpected(f.error());
  if (auto w = f->Write(out); !w) return std::unexpected(w.error());
  if (auto c = f->Commit(); !c) return std::unexpected(c.error());
  return {};
}

common::Result<IndirectData> calcIndirectData(HANDLE catalog, const GUID& subject, const std::u16string& path) {
  SIP_DISPATCH_INFO dispatch{};
  dispatch.cbSize = 28;
  // The calls take a non-const pointer, and `info` keeps this address through both pfCreate calls,
  // so the copy must live until the function returns.
  GUID guid = subject;
  if (!Value(WINCALL(CryptSIPLoad, &guid, DWORD{0}, &dispatch), FALSE))
    return std::unexpected(myerr::WrapSys(GetLastError(), "procCryptSIPLoad fail"));
  // The catalog handle is read as a store record to reuse its provider and encoding, so it must
  // come from a successful CryptCATOpen.
  const auto* store = static_cast<const CRYPTCATSTORE*>(catalog);
  SIP_SUBJECTINFO info{};
  info.cbSize = 80;
  info.pgSubjectType = &guid;
  info.pwsFileName = path.c_str();
  info.hProv = store->hProv;
  info.DigestAlgorithm.pszObjId = const_cast<LPSTR>(kSha1Oid);
  info.dwFlags = SPC_INC_PE_RESOURCES_FLAG | SPC_INC_PE_IMPORT_ADDR_TABLE_FLAG | MSSIP_FLAGS_PROHIBIT_RESIZE_ON_CREATE;
  info.dwEncodingType = store->dwEncodingType;
  IndirectData out;
  DWORD length = 0;
  // pfCreate is called directly, not through the binding, so its last error is its own. A length
  // of 0 is refused because the second call and record() need a real buffer.
  if (!dispatch.pfCreate(&info, &length, nullptr) || length < 1) {
    // Saved before logging, which may itself change the last error.
    const DWORD code = GetLastError();
    spdlog::error("syscall.Syscall.pfcreate: {}", myerr::SysError(code));
    return std::unexpected(myerr::WrapSys(code, "pfCreate first fail"));
  }
  // The record holds pointers into this buffer. Moving the vector keeps its block and those
  // pointers; copying the IndirectData would leave the copy pointing into the original's block.
  out.buffer.resize(length);
  if (!dispatch.pfCreate(&info, &length, reinterpret_cast<SIP_INDIRECT_DATA*>(out.buffer.data()))) {
    const DWORD code = GetLastError();
    spdlog::error("syscall.Syscall.pfcreate: {}", myerr::SysError(code));
    return std::unexpected(myerr::WrapSys(code, "pfCreate second fail"));
  }
  out.length = length;
  // pfCreate fills this field, so it is read after the calls.
  out.version = info.dwIntVersion;
  return out;
}

common::Status MakeCat(const std::vector<std::string>& files, const std::string& out) {
  if (auto s = Convertible(out); !s) return s;
  std::error_code ec;
  // Must be asked before the open below creates the file; afterwards a new output could not be
  // told from one that was there already, and `fail` relies on the difference.
  const bool existed = fs::exists(out, ec);
  std::u16string wout = Wide(out);
  HANDLE catalog = Value(WINCALL(CryptCATOpen, wout.data(), CRYPTCAT_OPEN_CREATENEW, HCRYPTPROV{0},
                                 CRYPTCAT_VERSION_1, kEncoding),
                         INVALID_HANDLE_VALUE);
  if (catalog == INVALID_HANDLE_VALUE || catalog == nullptr) {
    const DWORD code = GetLastError();
    spdlog::error("procCryptCATOpen fail: {}", myerr::SysError(code));
    return std::unexpected(myerr::WrapSys(code, "procCryptCATOpen fail"));
  }
  // Any failure below closes the catalog and leaves no half-made output behind.
  auto fail = [&](common::Error e) -> common::Status {
    (void)WINCALL(CryptCATClose, catalog);
    if (!existed) fs::remove(out, ec);
    return std::unexpected(std::move(e));
  };
  // The .inf names the catalog without its directory: "build/drv.cat" gives "drv.cat".
  const std::string catalog_name = Base(out);
  for (const std::string& file : files) {
    if (auto s = Convertible(file); !s) return fail(s.error());
    // Lower-casing is for the test alone, so "Setup.INF" is also rewritten, under its own name.
    if (common::AsciiLower(file).ends_with(".inf")) {
      if (auto s = setINFCatalogFileV2(file, catalog_name); !s) return fail(myerr::Wrap(s.error(), "setInfCatalogFile fail"));
    }
    std::u16string wfile = Wide(file);
    GUID guid{};
    // A file no subject package recognises is not an error: it is hashed as flat data.
    if (!Value(WINCALL(CryptSIPRetrieveSubjectGuid, wfile.c_str(), HANDLE{nullptr}, &guid), FALSE)) {
      spdlog::error("can't found the guid of {}", file);
      guid = kSubjectFlat;
    }
    auto indirect = calcIndirectData(catalog, guid, wfile);
    if (!indirect) return fail(myerr::Wrap(indirect.error(), "calcIndirectData fail"));
    std::u16string name = Wide(Base(file));
    const SIP_INDIRECT_DATA* rec = indirect->record();
    std::vector<uint8_t> digest = Extract(rec->Digest.pbData, rec->Digest.cbData);
    // A SHA-1 digest of 20 bytes gives a tag of 40 hex digits.
    std::u16string tag = Wide(common::HexLower(std::span<const uint8_t>(digest)));
    GUID flat = kSubjectFlat;
    CRYPTCATMEMBER* member = Value(WINCALL(CryptCATPutMemberInfo, catalog, name.data(), tag.data(), &flat,
                                           indirect->version, indirect->length, indirect->buffer.data()),
                                   static_cast<CRYPTCATMEMBER*>(nullptr));
    // The argument, with its GetLastError, is evaluated before `fail` closes the catalog, so the
    // close cannot replace the code.
    if (!member) return fail(myerr::WrapSys(GetLastError(), "procCryptCATPutMemberInfo fail"));
    std::u16string file_attr = u"File";
    // Counted in bytes with the terminating NUL: "a.sys" has 5 characters, so (5 + 1) * 2 = 12.
    const DWORD size = static_cast<DWORD>((name.size() + 1) * sizeof(char16_t));
    CRYPTCATATTRIBUTE* attr =
        Value(WINCALL(CryptCATPutAttrInfo, catalog, member, file_attr.data(),
                      CRYPTCAT_ATTR_AUTHENTICATED | CRYPTCAT_ATTR_DATAASCII | CRYPTCAT_ATTR_NAMEASCII, size,
                      reinterpret_cast<BYTE*>(name.data())),
              static_cast<CRYPTCATATTRIBUTE*>(nullptr));
    if (!attr) return fail(myerr::WrapSys(GetLastError(), "procCryptCATPutAttrInfo fail"));
  }
  if (!Value(WINCALL(CryptCATPersistStore, catalog), FALSE))
    return fail(myerr::WrapSys(GetLastError(), "procCryptCATPersistStore fail"));
  // Returns directly on failure: going through `fail` would close the same handle a second time.
  if (!Value(WINCALL(CryptCATClose, catalog), FALSE))
    return std::unexpected(myerr::WrapSys(GetLastError(), "procCryptCATClose fail"));
  return {};
}

}  // namespace dastrin::mscrypt
