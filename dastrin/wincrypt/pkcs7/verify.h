#pragma once
// Cryptographic verification of decoded PKCS#7 messages (no chain building, no time or usage checks)
// and the readable form of a signer's authenticated attributes.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/gotext.h"
#include "dastrin/wincrypt/pkcs7/pkcs7.h"

namespace pkcs7 {

struct Signature {
  SignerInfo signer;          // the signer verified last
  Cert Certificate;           // its certificate
  std::vector<Cert> Intermediates;  // every certificate of the message, in set order
};

// A message that carries its own content (a timestamp token): every signer is checked.
Result<Signature> Verify(const SignedData& sd);
// One signer over `content`. The certificate is set whenever it was found, also when the signature fails.
std::pair<Cert, Status> Verify(const SignerInfo& si, ByteView content, const std::vector<Cert>& certs);

std::string GetOIDName(const Oid& oid);

// Localizes a catalogue message id with its template data. The default is the message catalogue in its
// current language (SetLangLocalizer).
using Localizer = std::function<std::string(std::string_view id, const common::TemplateData& data)>;

struct ReadableAttribute {
  std::string Name;
  std::string Value;
  std::optional<common::Error> Err;
};

ReadableAttribute ReadableString(const Attribute& at, const Localizer& localize = nullptr);

// The signing time as the readable form shows it, in the machine's time zone:
// "2020-10-30 13:18:39 +0800 CST".
std::string FormatLocalTime(std::chrono::sys_seconds t);

}  // namespace pkcs7
