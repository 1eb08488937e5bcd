#pragma once
// The two mirelle requests of Apple code signing: the signing certificate's chain (/api/get_cert_pem) and
// the CMS signature over one architecture's code directories (/api/sign_v2). Both are URL-encoded form
// posts with a deadline and a reply cap, following no redirect. Every signature is checked before use.
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http/client.h"
#include "talvex/formats/operator/authenticode.h"

namespace macho {

// The file type a sign request names: 18 macOS bundle, 19 iOS bundle, 20 single file.
inline constexpr int kTypeMacBundle = 18;
inline constexpr int kTypeIosBundle = 19;
inline constexpr int kTypeSingleFile = 20;

struct SignRequest {
  std::string sha1_hex;   // the architecture's SHA-1 text (`hash`)
  std::string cd1;        // first code directory (`dgst`)
  std::string cd2;        // second, or empty (`dgst2`)
  bool fake = false;      // the sizing pass
  std::string name;       // "File" or "File(arch)"
  uint32_t code_limit = 0;
  int type = kTypeSingleFile;
};

// The signing server as the signer sees it.
class Remote {
 public:
  virtual ~Remote() = default;
  // PEM text of the signing certificate's chain, leaf first.
  virtual common::Result<std::string> CertChain() = 0;
  // The CMS signature (DER or BER) over request.cd1.
  virtual common::Result<std::string> Sign(const SignRequest& request) = 0;
};

// The operator's proof over a payload (the installed operator credential by default).
using Authenticator = std::function<common::Result<talvex::authenticode::Signature>(std::string_view)>;

struct MirelleOptions {
  std::string base_url;    // GetAddr() form: scheme, host, port
  std::string cert_hash;
  common::http::Client client = common::http::DefaultClient();
  Authenticator auth = [](std::string_view p) { return talvex::authenticode::Sign(p); };
  std::chrono::seconds chain_deadline{60};
  std::chrono::seconds sign_deadline{300};
  uint64_t chain_cap = 1u << 20;
  uint64_t signature_cap = 16u << 20;
};

class MirelleRemote : public Remote {
 public:
  explicit MirelleRemote(MirelleOptions opts) : o_(std::move(opts)) {}
  common::Result<std::string> CertChain() override;
  common::Result<std::string> Sign(const SignRequest& request) override;

 private:
  common::Result<common::http::Response> Post(const std::string& path, const common::http::Form& form,
                                               std::chrono::seconds deadline, uint64_t cap);
  MirelleOptions o_;
};

// A detached CMS SignedData over `content` (DER, or BER with indefinite lengths; only zero bytes after it)
// whose messageDigest is the SHA-256 of `content`, whose signature verifies with the signer certificate it
// names by issuer and serial, that certificate being `cert_hash` (when given) and the chain's `leaf` (when
// given). Returns the bytes the signature takes (the zero bytes after it are not embedded).
common::Result<size_t> CheckDetachedSignature(std::string_view cms, std::string_view content,
                                              const std::string& cert_hash, X509* leaf);

}  // namespace macho
