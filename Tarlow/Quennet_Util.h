#pragma once
// Signature utilities shared by the verifier and the sign run: recognising catalog files, reading a file's
// signature bytes, the signer information of a message, and the names of digest algorithms.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/message.h"

namespace tarlow {

// A CMS signer information in one block (its pointers point inside it).
class TSignerInfo {
 public:
  explicit TSignerInfo(size_t size) : FData(new uint64_t[(size + 7) / 8]) {}
  void* Data() { return FData.get(); }
  const winplat::CMSG_CMS_SIGNER_INFO* Info() const {
    return reinterpret_cast<const winplat::CMSG_CMS_SIGNER_INFO*>(FData.get());
  }

 private:
  std::unique_ptr<uint64_t[]> FData;
};

class TQuennetUtil {
 public:
  // A DER sequence with a two-byte length (256 bytes to 64 KiB) holding the catalog-list marker
  // 1.3.6.1.4.1.311.12.1.1 in its first 1024 bytes.
  static bool IsCatFile(int Handle);
  // The file's signature: a catalog's whole file, else signature 0 of its subject package; with DecodeMsg the
  // message decoded and encoded again. Never raises: an error is logged ("GetSignedBytes Error: %s") and
  // gives empty bytes.
  static std::string GetSignedBytes(const std::string& FileName, bool DecodeMsg);
  // The CMS signer information of signer 0; raises EOSError when the bytes do not decode.
  static std::unique_ptr<TSignerInfo> GetPKCS7SignerInfo(const void* Data, uint32_t Length);
  static std::unique_ptr<TSignerInfo> GetPKCS7SignerInfo(winplat::HCRYPTMSG Msg);
  // Adds an unauthenticated attribute of the identifier, one value per byte string in order, to signer 0 of an
  // open message; raises EOSError when the message refuses it.
  static void AddUnauthAttrToMsg(winplat::HCRYPTMSG Msg, const std::string& OID, const std::vector<std::string>& Values);
  // "sha1", "sha256", ... for a digest algorithm's identifier; any other identifier as it is.
  static std::string HashOIDToStr(std::string_view OID);
  // The digest an RFC 3161 request asks for, from a certificate's signature algorithm.
  static std::string CertHashOIDToMsgSignOID(std::string_view OID);
};

}  // namespace tarlow
