/*
 * Tells a file's kind from its first bytes, and that choice picks the calls that read or replace
 * its signature. A read asks for the subject-type GUID, fetches the signed message in two calls
 * (size, then bytes) and runs it through the message decoder; a catalog skips the first two stages
 * and goes to the decoder whole. A rewrite locks and copies the file, merges both signatures in
 * memory, puts the result on the copy and commits the copy over the target. The kind is sniffed
 * from disk again in each of these operations, so no classification is carried over between them.
 */
#include "dastrin/wincrypt/embedded.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "common/byteio.h"
#include "dastrin/foundation/message.h"
#include "dastrin/wincrypt/binding.h"
#include "dastrin/wincrypt/myerr.h"
#include "dastrin/wincrypt/nesting/p7sign.h"
#include "platform/message.h"
#include "platform/signer.h"
#include "platform/sip.h"
#include "platform/system.h"

// The result has two layers: the outer one fails when the procedure could not be called at all,
// the inner value is what the procedure itself returned. That is why call sites test first `!r`
// and then `!*r`, and read GetLastError only for the second.
#define WINCALL(fn, ...) proc##fn.Call<decltype(winplat::fn)>(__VA_ARGS__)
#define TR(id) ::dastrin::message::Message(id).Tr()

namespace dastrin::mscrypt {

using namespace winplat;

namespace {

constexpr std::array<uint8_t, 11> oidCertTrustList = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x04,
                                                      0x01, 0x82, 0x37, 0x0A, 0x01};
constexpr std::array<uint8_t, 12> oidCatalogList = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04,
                                                    0x01, 0x82, 0x37, 0x0C, 0x01, 0x01};
constexpr std::array<uint8_t, 8> kCompoundDocument = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Both catalog markers must lie wholly inside this window, so its size is part of the test in
// IsCATFile, not just a read size.
constexpr size_t kSniffWindow = 128;
constexpr DWORD kDecodeEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Catalogs are read whole; real ones are far smaller.
constexpr uint64_t kMaxCatalog = 64ull << 20;

// The first bytes of a file; empty when it cannot be read.
std::vector<uint8_t> Sniff(const std::string& path) {
  std::vector<uint8_t> head(kSniffWindow);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // A failed read ends as size 0, so callers cannot tell it from an empty file. A 20-byte file
  // gives a 20-byte head, which is why callers check the length before indexing.
  auto n = common::PReadUpTo(fd, head.data(), head.size(), 0);
  ::close(fd);
  head.resize(n ? *n : 0);
  return head;
}

template <size_t N>
bool Contains(const std::vector<uint8_t>& hay, const std::array<uint8_t, N>& needle) {
  // A needle cut off by the end of the window does not match, and an empty window matches nothing.
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Reads the last error at the moment it is called, so it has to come directly after the failing
// call, before another system call can replace the code.
common::Error LastPlain(const char* msg) { return myerr::PlainWrapSys(GetLastError(), msg); }

// The record borrows both arguments: it keeps the GUID pointer and the name's buffer. Both must
// outlive it, and the name must not be changed meanwhile, so callers keep them in named locals.
SIP_SUBJECTINFO SubjectInfo(GUID* guid, const std::u16string& name) {
  SIP_SUBJECTINFO si{};
  si.cbSize = 80;
  si.pgSubjectType = guid;
  si.pwsFileName = name.c_str();
  return si;
}

// The subject-type GUID from the procedure the file's kind calls for: installer packages ask msisip's
// form, every other file the catalog-file form. False (last error set) when the system refuses.
common::Result<bool> RetrieveGuid(bool msi, const std::u16string& name, GUID* guid) {
  auto got = msi ? WINCALL(CryptSIPRetrieveSubjectGuid, name.c_str(), nullptr, guid)
                 : WINCALL(CryptSIPRetrieveSubjectGuidForCatalogFile, name.c_str(), nullptr, guid);
  // An outer failure travels as an error and a refusal as false, which leaves the callers free to
  // word the refusal their own way from the last error.
  if (!got) return std::unexpected(got.error());
  return *got != FALSE;
}

}  // namespace

bool IsCATFile(const std::string& path) {
  auto head = Sniff(path);
  // The emptiness test must come first, because head[0] is read next. 0x30 alone opens many DER
  // structures, such as a certificate or a plain PKCS#7 message, so both markers are required too.
  return !head.empty() && head[0] == 0x30 && Contains(head, oidCertTrustList) && Contains(head, oidCatalogList);
}

bool IsMsiFile(const std::string& path) {
  auto head = Sniff(path);
  // std::equal reads eight bytes of the head, so the length is checked first; a 5-byte file is
  // simply not a match.
  return head.size() >= kCompoundDocument.size() &&
         std::equal(kCompoundDocument.begin(), kCompoundDocument.end(), head.begin());
}

common::Result<std::string> decodeSignDataMsg(std::string_view msg) {
  // Message type 0 lets the decoder take the type from the data itself.
  auto h = WINCALL(CryptMsgOpenToDecode, kDecodeEncoding, DWORD{0}, DWORD{0}, HCRYPTPROV{0}, nullptr, nullptr);
  if (!h) return std::unexpected(h.error());
  if (!*h) return std::unexpected(LastPlain("mscrypt: msg open to decode failed"));
  // Declared after the handle was checked, so it closes a real handle on each return below. A
  // returned error is built before this destructor runs, so the close cannot disturb the code
  // LastPlain reads.
  struct Closer {
    HCRYPTMSG m;
    ~Closer() { (void)WINCALL(CryptMsgClose, m); }
  } closer{*h};
  auto u = WINCALL(CryptMsgUpdate, *h, reinterpret_cast<const BYTE*>(msg.data()), static_cast<DWORD>(msg.size()),
                   BOOL{TRUE});
  if (!u) return std::unexpected(u.error());
  if (!*u) return std::unexpected(LastPlain("mscrypt: msg update failed"));
  // With a null buffer the first query only reports the size. In the second call `size` is the
  // capacity going in and the bytes written coming out, hence the final resize.
  DWORD size = 0;
  auto q = WINCALL(CryptMsgGetParam, *h, CMSG_ENCODED_MESSAGE, DWORD{0}, nullptr, &size);
  if (!q) return std::unexpected(q.error());
  if (!*q) return std::unexpected(LastPlain("mscrypt: msg get param size failed"));
  std::string out(size, '\0');
  auto g = WINCALL(CryptMsgGetParam, *h, CMSG_ENCODED_MESSAGE, DWORD{0}, static_cast<void*>(out.data()), &size);
  if (!g) return std::unexpected(g.error());
  if (!*g) return std::unexpected(LastPlain("mscrypt: msg get param failed"));
  out.resize(size);
  return out;
}

common::Result<std::string> GetSignedBytes(const std::string& path) {
  if (IsCATFile(path)) {
    auto whole = common::ReadFile(path, kMaxCatalog);
    if (!whole) return std::unexpected(whole.error());
    return decodeSignDataMsg(*whole);
  }
  const bool msi = IsMsiFile(path);
  // Has to stay a named local: the subject record built from it points into this string during
  // both calls of `get`.
  const std::u16string name = Wide(path);
  GUID guid{};
  auto got = RetrieveGuid(msi, name, &guid);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(LastPlain("mscrypt: retrieve subject guid failed"));
  spdlog::debug("pbSubject: {{{} {} {} [{}]}}", guid.Data1, guid.Data2, guid.Data3, fmt::join(guid.Data4, " "));
  SIP_SUBJECTINFO si = SubjectInfo(&guid, name);
  DWORD encoding = 0, size = 0;
  // Both passes share `size`: the null-buffer call fills it, the next one uses it as the buffer's
  // capacity. The fixed 0 asks for the first signature.
  auto get = [&](BYTE* buf) {
    return msi ? WINCALL(MsiSIPGetSignedDataMsg, &si, &encoding, DWORD{0}, &size, buf)
               : WINCALL(CryptSIPGetSignedDataMsg, &si, &encoding, DWORD{0}, &size, buf);
  };
  auto q = get(nullptr);
  if (!q) return std::unexpected(q.error());
  if (!*q) return std::unexpected(LastPlain("mscrypt: get signed data msg size"));
  // Success with zero bytes would otherwise go on as an empty message to the decoder, so it is
  // reported here as invalid signature data.
  if (size == 0) return std::unexpected(myerr::PlainWrapSys(GetLastError(), TR("无效的签名数据")));
  std::string buf(size, '\0');
  auto g = get(reinterpret_cast<BYTE*>(buf.data()));
  if (!g) return std::unexpected(g.error());
  if (!*g) return std::unexpected(LastPlain("mscrypt: get signed data msg failed"));
  buf.resize(size);
  // Re-encoding here gives this route the same output form as the catalog route above.
  return decodeSignDataMsg(buf);
}

common::Status RefuseSideBySideSignatures(const std::string& path) {
  auto entries = CertificateTableEntries(path);
  if (!entries) {
    spdlog::error("mscrypt: certificate table of {}: {}", path, entries.error().Message());
    return std::unexpected(myerr::New(TR("无效的签名数据")));
  }
  // Counts of 0 and 1 both pass; whether the file is signed at all is left to the caller.
  if (*entries > 1) return std::unexpected(myerr::New(TR("证书表中有多个签名，追加签名或修改时间戳会丢弃其他签名")));
  return {};
}

namespace detail {

// The merge runs first and purely in memory, so signatures that cannot be merged leave the file
// untouched. The kind is then taken from the content, so the temporary name of a working copy does
// not matter.
common::Status MergeInto(const std::string& path, std::string_view oldSignture, std::string_view newSignture) {
  auto merged = p7sign::MergeSignature(common::asn1::View(oldSignture), common::asn1::View(newSignture));
  if (!merged) return std::unexpected(merged.error());
  if (IsCATFile(path)) {
    // The catalog is the signature: written whole, keeping the file's mode.
    if (auto w = common::WriteFileAtomic(path, std::span<const uint8_t>(*merged), 0644); !w)
      return std::unexpected(message::Message("文件写入失败").TrErr());
    return {};
  }
  const bool msi = IsMsiFile(path);
  const std::u16string name = Wide(path);
  GUID guid{};
  auto got = RetrieveGuid(msi, name, &guid);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::unexpected(myerr::WrapSys(GetLastError(), TR("文件读取失败")));
  SIP_SUBJECTINFO si = SubjectInfo(&guid, name);
  // The old signature comes off before the put. The removal's result is dropped, so a file with
  // nothing to remove still goes on to receive the new signature.
  DWORD index = 0;
  (void)WINCALL(CryptSIPRemoveSignedDataMsg, &si, index);
  auto* data = merged->data();
  const auto len = static_cast<DWORD>(merged->size());
  auto put = msi ? WINCALL(MsiSIPPutSignedDataMsg, &si, PKCS_7_ASN_ENCODING, &index, len, data)
                 : WINCALL(CryptSIPPutSignedDataMsg, &si, PKCS_7_ASN_ENCODING, &index, len, data);
  if (!put) return std::unexpected(put.error());
  if (!*put) return std::unexpected(myerr::WrapSys(GetLastError(), TR("签名写入失败")));
  return {};
}

}  // namespace detail

common::Status MergeSigntrueToFile(const std::string& path, std::string_view oldSignture,
                                   std::string_view newSignture) {
  auto copy = WorkingCopy::Make(path);
  if (!copy) return std::unexpected(copy.error());
  // All edits go to the copy's path. On failure the return comes before Commit, and the destroyed
  // copy leaves the target as it was.
  if (auto m = detail::MergeInto(copy->Path(), oldSignture, newSignture); !m) return m;
  if (auto c = copy->Commit(); !c) return std::unexpected(WorkingCopy::CommitFailure(c.error()));
  return {};
}

bool VersionIsWindows8OrGreater(DWORD version) {
  // For example 0x0206 splits into major 6 and minor 2. If the two constants are 6 and 1, that
  // passes, 0x0106 fails because the minor must be strictly greater, and 0x000A passes on its
  // major 10 alone.
  const DWORD major = version & 0xFF, minor = (version >> 8) & 0xFF;
  return major > static_cast<DWORD>(win7Major) ||
         (major == static_cast<DWORD>(win7Major) && minor > static_cast<DWORD>(win7Minor));
}

std::pair<bool, uint32_t> isWindows8OrGreater() {
  auto v = WINCALL(GetVersion);
  // Read straight after the query. If the query could not be made, the pair holds false and the
  // binding's code instead.
  const uint32_t last = GetLastError();
  return {v && VersionIsWindows8OrGreater(*v), v ? last : static_cast<uint32_t>(v.error().Code())};
}

common::Result<WorkingCopy> WorkingCopy::Make(const std::string& path) {
  auto lock = LockSubjectForWriting(path);
  if (!lock) return std::unexpected(lock.error());
  // The stamp is taken under the lock and before the first byte is copied, so a change made while
  // copying also differs from it when Commit compares.
  auto copied = common::StampOf(lock->fd());
  if (!copied) return std::unexpected(copied.error());
  auto size = common::RegularFileSize(lock->fd());
  if (!size) return std::unexpected(size.error());
  // A named copy: the platform calls take it by path.
  auto file = common::AtomicFile::Create(path, 0644, true, false);
  if (!file) return std::unexpected(file.error());
  file->ExpectTarget(*copied);
  if (auto c = common::PCopy(lock->fd(), 0, file->fd(), 0, *size); !c) return std::unexpected(c.error());
  // The lock member is declared before the file member, so destruction drops the temporary file
  // first and releases the lock last. The path is then read from w.file_, since `*file` has been
  // moved from.
  WorkingCopy w(std::move(*lock), std::move(*file));
  w.copy_ = w.file_.TempPath().string();
  return w;
}

common::Status WorkingCopy::Commit() { return file_.Commit(); }

common::Error WorkingCopy::CommitFailure(const common::Error& e) {
  // The changed-file case is rebuilt with its kind, so callers can still recognise it; other
  // causes are dropped in favour of the general text.
  if (common::IsFileChanged(e))
    return myerr::Wrap(common::Error(common::kFileChangedText).WithKind(common::kFileChangedKind), TR("文件写入失败"));
  return message::Message("文件写入失败").TrErr();
}

}  // namespace dastrin::mscrypt
