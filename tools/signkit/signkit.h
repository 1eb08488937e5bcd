#pragma once
// The signatures a signing platform answers with, made by the stand-in servers: Authenticode SignedData
// over a client's indirect data (or a catalog's trust list), the detached PKCS#7 of a JAR signature file,
// and the detached CMS of a PDF digest. Each takes the signer (whose key may be anyone's, see pellion-stub's
// remote key), the certificates to carry and an optional timestamper, so the stubs share one builder per kind.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tests/support/testpki.h"

namespace signkit {

// Lower-case hex and back.
std::string Hex(const std::string& bytes);
common::Result<std::string> Unhex(std::string_view hex);

// "sha1", "sha2"/"sha256", "sha384", "sha512" (any letter case); null for anything else.
const EVP_MD* MdOfName(const std::string& name);

// Gives the DER TimeStampToken (a ContentInfo) over `data`, the signature value to be stamped.
using Stamper = std::function<common::Result<std::string>(const std::string& data)>;

// RFC 3161 tokens (SHA-256 imprint, random nonce) from a test TSA.
Stamper TsaStamper(const testpki::Identity& tsa);

// What the indirect data the client sent says about itself.
struct IndirectDataInfo {
  std::string type_oid;     // dotted form of the SpcAttributeTypeAndOptionalValue type
  std::string digest_oid;   // dotted form of the DigestInfo algorithm
  std::string digest;       // the digest bytes
  const EVP_MD* md = nullptr;
};

// Parses a DER SpcIndirectDataContent; any structural fault is an error.
common::Result<IndirectDataInfo> ParseIndirectData(const std::string& der);

struct SignRequest {
  std::string indirect_data;  // DER SpcIndirectDataContent
  const EVP_MD* md = nullptr;  // digest of the signer info
  std::string description;     // SpcSpOpusInfo program name, may be empty
  std::string description_url; // SpcSpOpusInfo more-info URL, may be empty
  // Type of the signed content: Authenticode indirect data, or a catalog's trust list.
  std::string content_type = "1.3.6.1.4.1.311.2.1.4";
};

// Builds the DER PKCS#7 ContentInfo carrying the signer's certificate followed by `chain`. `nested`, when
// not empty, is put as a nested-signature attribute; `stamp`, when set, timestamps the signer.
common::Result<std::string> BuildSignedData(const SignRequest& req, const testpki::Identity& signer,
                                            const std::vector<X509*>& chain, const std::string& nested,
                                            const Stamper& stamp);

// BuildSignedData, and with `dual` a nested second signature over the same content made with the other of
// SHA-1 and SHA-256 (what a platform answers for a dual-signing request).
common::Result<std::string> AuthenticodeSignature(const SignRequest& req, bool dual, const testpki::Identity& signer,
                                                  const std::vector<X509*>& chain, const Stamper& stamp);

// A detached PKCS#7 over a JAR signature file, carrying exactly `certs` in that order, optionally
// timestamped (id-aa-timeStampToken). `corrupt` flips a byte of the signature value before stamping.
struct JarRequest {
  std::string signature_file;
  const EVP_MD* md = nullptr;
  std::vector<X509*> certs;
  bool corrupt = false;
  Stamper stamp;
};
common::Result<std::string> JarSignature(const JarRequest& req, const testpki::Identity& signer);

// A detached CMS (adbe.pkcs7.detached) whose signed messageDigest is `digest`: contentType id-data, the
// signer's certificate followed by `chain` (none at all with no_certs), an RFC 3161 token when stamped.
// `corrupt` flips a byte of the signature value; `filler` bytes of an unsigned attribute no verifier reads
// make the signature that much larger.
struct PdfRequest {
  std::string digest;
  const EVP_MD* md = nullptr;
  std::vector<X509*> chain;
  bool no_certs = false;
  bool corrupt = false;
  Stamper stamp;
  size_t filler = 0;
};
common::Result<std::string> PdfSignature(const PdfRequest& req, const testpki::Identity& signer);

}  // namespace signkit
