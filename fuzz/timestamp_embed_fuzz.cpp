// Fuzz entry point for the signature editors of the platform: a stored signature (outside bytes) is searched
// for the signer an index names, and a timestamp attribute is put into it; decoded as a message, it is given
// an unauthenticated attribute. Any input must give a value or an error; what comes out must again be a
// signature whose signer is found at the same index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/message.h"
#include "platform/signer.h"

namespace {

// SEQUENCE { 1.2.3.4, SET { NULL } }: any attribute will do.
const std::string kAttribute("\x30\x09\x06\x03\x2a\x03\x04\x31\x02\x05\x00", 11);

// The message decoder and the attribute control on the same bytes.
void AddAttribute(std::string_view der) {
  using namespace winplat;
  HCRYPTMSG m = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  if (CryptMsgUpdate(m, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()), TRUE)) {
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{sizeof para, 0,
                                               {static_cast<DWORD>(kAttribute.size()),
                                                reinterpret_cast<BYTE*>(const_cast<char*>(kAttribute.data()))}};
    if (CryptMsgControl(m, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para)) {
      DWORD n = 0;
      fuzz::Check(CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, nullptr, &n) != FALSE);
      std::string out(n, '\0');
      fuzz::Check(CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, out.data(), &n) != FALSE);
      auto before = FindTimestampTarget(der, 0);
      auto after = FindTimestampTarget(out, 0);
      fuzz::Check(after.has_value());
      if (before) fuzz::Check(after->encrypted_digest == before->encrypted_digest);
    }
  }
  CryptMsgClose(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const winplat::DWORD index = data[0] % 4;
  const std::string_view der(reinterpret_cast<const char*>(data + 1), size - 1);
  AddAttribute(der);
  auto target = winplat::FindTimestampTarget(der, index);
  if (!target) return 0;
  auto out = winplat::EmbedTimestamp(der, index, kAttribute, {});
  if (!out) return 0;
  auto again = winplat::FindTimestampTarget(*out, index);
  fuzz::Check(again.has_value());
  fuzz::Check(again->encrypted_digest == target->encrypted_digest);
  return 0;
}
