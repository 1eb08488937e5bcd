// Fuzz entry point for the message functions that read a signature's parts (outside bytes: a file's stored
// signature): decode, then every parameter and the signer look-up. Any input must give values or errors; a
// signer information handed out must lie inside its own block, and a size query must announce what the
// second call writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/message.h"

namespace {

using namespace winplat;

bool Inside(const void* p, size_t n, const std::vector<uint64_t>& block) {
  if (!p) return n == 0;
  const auto* b = reinterpret_cast<const uint8_t*>(block.data());
  const auto* q = static_cast<const uint8_t*>(p);
  return q >= b && q + n <= b + block.size() * 8;
}

void CheckAttributes(const CRYPT_ATTRIBUTES& attrs, const std::vector<uint64_t>& block) {
  fuzz::Check(Inside(attrs.rgAttr, attrs.cAttr * sizeof(CRYPT_ATTRIBUTE), block));
  for (DWORD i = 0; i < attrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = attrs.rgAttr[i];
    fuzz::Check(Inside(a.pszObjId, 1, block));
    fuzz::Check(Inside(a.rgValue, a.cValue * sizeof(CRYPT_ATTR_BLOB), block));
    for (DWORD k = 0; k < a.cValue; ++k) fuzz::Check(Inside(a.rgValue[k].pbData, a.rgValue[k].cbData, block));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HCRYPTMSG msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  if (!msg) std::abort();
  if (CryptMsgUpdate(msg, data, static_cast<DWORD>(size), TRUE)) {
    for (DWORD param : {CMSG_TYPE_PARAM, CMSG_CONTENT_PARAM, CMSG_INNER_CONTENT_TYPE_PARAM, CMSG_SIGNER_COUNT_PARAM,
                        CMSG_SIGNER_INFO_PARAM, CMSG_CERT_COUNT_PARAM, CMSG_CERT_PARAM, CMSG_ENCODED_MESSAGE,
                        CMSG_CMS_SIGNER_INFO_PARAM}) {
      DWORD need = 0;
      if (!CryptMsgGetParam(msg, param, 0, nullptr, &need)) continue;
      std::vector<uint64_t> block(need / 8 + 1);
      DWORD got = need;
      fuzz::Check(CryptMsgGetParam(msg, param, 0, block.data(), &got) && got == need);
      if (param == CMSG_CMS_SIGNER_INFO_PARAM) {
        const auto* info = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(block.data());
        fuzz::Check(Inside(info->HashAlgorithm.pszObjId, 1, block));
        fuzz::Check(Inside(info->EncryptedHash.pbData, info->EncryptedHash.cbData, block));
        CheckAttributes(info->AuthAttrs, block);
        CheckAttributes(info->UnauthAttrs, block);
      }
    }
    for (DWORD flags : {DWORD{0}, CMSG_SIGNER_ONLY_FLAG}) {
      PCCERT_CONTEXT signer = nullptr;
      if (CryptMsgGetAndVerifySigner(msg, 0, nullptr, flags, &signer, nullptr)) CertFreeCertificateContext(signer);
    }
  }
  CryptMsgClose(msg);
  return 0;
}
