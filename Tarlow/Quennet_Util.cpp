/*
 * Reads, decodes and extends the PKCS #7 messages that carry the signatures of files and catalogs.
 * GetSignedBytes lets IsCatFile choose between reading a catalog whole and asking the file
 * format's own subject package, then may pass the bytes through Decode. The signer functions work
 * on signer 0 of a message, and the last two functions are table lookups on identifiers. Results
 * of variable length are fetched with two calls, the first giving the size to allocate. Errors are
 * raised with the system's code, but GetSignedBytes turns them into a log line and an empty
 * string.
 */
#include "Tarlow/Quennet_Util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "Tarlow/Func_u.h"
#include "Tarlow/Rtl.h"
#include "common/atomic_file.h"
#include "platform/sip.h"

namespace tarlow {

namespace {

using namespace winplat;

// The DER content of 1.3.6.1.4.1.311.12.1.1 (catalog list).
constexpr unsigned char kCatalogListMarker[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x0C, 0x01, 0x01};

// Catalogs are read whole; the catalog reader refuses more than this too.
constexpr uint64_t kMaxCatalog = 64ull << 20;

struct MsgCloser {
  void operator()(void* m) const { CryptMsgClose(m); }
};
using MsgPtr = std::unique_ptr<void, MsgCloser>;

// Message type 0 lets the decoder take the type from the data, and TRUE marks the block as the
// last, so the whole message must come in this one call. On failure the error code is read before
// unwinding closes the message.
MsgPtr Decode(const void* data, uint32_t length) {
  MsgPtr msg(CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr));
  if (!msg || !CryptMsgUpdate(msg.get(), static_cast<const BYTE*>(data), length, TRUE)) RaiseLastOSError(GetLastError());
  return msg;
}

}  // namespace

bool TQuennetUtil::IsCatFile(int Handle) {
  unsigned char buf[1024];
  ssize_t n = 0;
  while (static_cast<size_t>(n) < sizeof buf) {
    // pread leaves the handle's file position alone, and the loop gathers short reads. An error or
    // the end of the file just ends it, so a 300-byte file is judged on its 300 bytes.
    ssize_t r = ::pread(Handle, buf + n, sizeof buf - static_cast<size_t>(n), n);
    if (r <= 0) break;
    n += r;
  }
  if (n < 13 || buf[0] != 0x30 || buf[1] != 0x82) return false;
  // The last start, n - 11, keeps the ten-byte comparison inside what was read: with n = 13 only
  // offset 2 is tried, covering bytes 2 to 11.
  for (ssize_t at = 2; at <= n - 11; ++at)
    if (std::memcmp(buf + at, kCatalogListMarker, sizeof kCatalogListMarker) == 0) return true;
  return false;
}

std::string TQuennetUtil::GetSignedBytes(const std::string& FileName, bool DecodeMsg) {
  try {
    std::string bytes;
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer.
    const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) RaiseErrno("Cannot open " + FileName, errno);
    const bool catalog = IsCatFile(fd);
    ::close(fd);
    if (catalog) {
      auto all = common::ReadFile(FileName, kMaxCatalog);
      if (!all) throw EInOutError(all.error().Message());
      bytes = std::move(*all);
    } else {
      const std::u16string name = Wide(FileName);
      GUID subject{};
      if (!CryptSIPRetrieveSubjectGuidForCatalogFile(name.c_str(), nullptr, &subject)) RaiseLastOSError(GetLastError());
      SIP_SUBJECTINFO info{};
      info.cbSize = sizeof info;
      info.pgSubjectType = &subject;
      info.pwsFileName = name.c_str();
      DWORD encoding = 0, size = 0;
      CryptSIPGetSignedDataMsg(&info, &encoding, 0, &size, nullptr);
      std::vector<BYTE> buf(size);
      if (!CryptSIPGetSignedDataMsg(&info, &encoding, 0, &size, buf.data())) RaiseLastOSError(GetLastError());
      bytes.assign(reinterpret_cast<const char*>(buf.data()), size);
    }
    if (!DecodeMsg) return bytes;
    MsgPtr msg = Decode(bytes.data(), static_cast<uint32_t>(bytes.size()));
    DWORD size = 0;
    if (!CryptMsgGetParam(msg.get(), CMSG_ENCODED_MESSAGE, 0, nullptr, &size)) RaiseLastOSError(GetLastError());
    std::string encoded(size, '\0');
    if (!CryptMsgGetParam(msg.get(), CMSG_ENCODED_MESSAGE, 0, encoded.data(), &size)) RaiseLastOSError(GetLastError());
    // The second call sets size to the bytes really written, which may be fewer than first
    // announced, so the unused tail is cut.
    encoded.resize(size);
    return encoded;
  } catch (const Exception& e) {
    if (Logger) Logger->Log("GetSignedBytes Error: %s", {Arg(e.Message())});
    return {};
  }
}

std::unique_ptr<TSignerInfo> TQuennetUtil::GetPKCS7SignerInfo(HCRYPTMSG Msg) {
  DWORD size = 0;
  if (!CryptMsgGetParam(Msg, CMSG_CMS_SIGNER_INFO_PARAM, 0, nullptr, &size)) RaiseLastOSError(GetLastError());
  auto info = std::make_unique<TSignerInfo>(size);
  if (!CryptMsgGetParam(Msg, CMSG_CMS_SIGNER_INFO_PARAM, 0, info->Data(), &size)) RaiseLastOSError(GetLastError());
  return info;
}

// The message closes on return. The information stays usable because its pointers lead into its
// own block, not into the message.
std::unique_ptr<TSignerInfo> TQuennetUtil::GetPKCS7SignerInfo(const void* Data, uint32_t Length) {
  MsgPtr msg = Decode(Data, Length);
  return GetPKCS7SignerInfo(msg.get());
}

// Unauthenticated attributes lie outside what the signer's signature covers, so adding one leaves
// that signature valid.
void TQuennetUtil::AddUnauthAttrToMsg(HCRYPTMSG Msg, const std::string& OID, const std::vector<std::string>& Values) {
  std::vector<CRYPT_ATTR_BLOB> blobs;
  // The blobs borrow the bytes of Values, which must stay unchanged until the attribute is
  // encoded.
  for (const auto& v : Values)
    blobs.push_back({static_cast<DWORD>(v.size()), reinterpret_cast<BYTE*>(const_cast<char*>(v.data()))});
  std::string oid = OID;
  CRYPT_ATTRIBUTE attr{oid.data(), static_cast<DWORD>(blobs.size()), blobs.data()};
  DWORD size = 0;
  if (!CryptEncodeObject(X509_ASN_ENCODING, PKCS_ATTRIBUTE, &attr, nullptr, &size)) RaiseLastOSError(GetLastError());
  std::vector<BYTE> encoded(size);
  if (!CryptEncodeObject(X509_ASN_ENCODING, PKCS_ATTRIBUTE, &attr, encoded.data(), &size))
    RaiseLastOSError(GetLastError());
  CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{sizeof para, 0, {size, encoded.data()}};
  if (!CryptMsgControl(Msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para)) RaiseLastOSError(GetLastError());
}

std::string TQuennetUtil::HashOIDToStr(std::string_view OID) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"1.3.14.3.2.26", "sha1"},           {"2.16.840.1.101.3.4.2.1", "sha256"}, {"2.16.840.1.101.3.4.2.2", "sha384"},
      {"2.16.840.1.101.3.4.2.3", "sha512"}, {"1.3.14.7.2.2.1", "md2"},           {"1.3.14.3.2.3", "md5"},
  };
  for (const auto& [o, n] : kNames)
    if (OID == o) return n;
  return std::string(OID);
}

std::string TQuennetUtil::CertHashOIDToMsgSignOID(std::string_view OID) {
  static const std::pair<const char*, const char*> kDigests[] = {
      {"1.2.840.113549.1.1.4", "1.3.14.3.2.25"},
      {"1.2.840.113549.1.1.5", "1.3.14.3.2.26"},
      {"1.2.840.113549.1.1.11", "2.16.840.1.101.3.4.2.1"},
      {"1.2.840.113549.1.1.12", "2.16.840.1.101.3.4.2.2"},
      {"1.2.840.113549.1.1.13", "2.16.840.1.101.3.4.2.3"},
  };
  for (const auto& [o, d] : kDigests)
    if (OID == o) return d;
  // Identifiers outside the table, such as those of ECDSA signatures, get SHA-256.
  return "2.16.840.1.101.3.4.2.1";
}

}  // namespace tarlow
