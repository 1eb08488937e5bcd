#pragma once
// A test timestamp authority on OpenSSL's TS API: RFC 3161 replies and legacy Authenticode
// counter-signature replies, in memory or over HTTP on 127.0.0.1.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "tests/support/testpki.h"

namespace testtsa {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

struct Options {
  std::string policy = "1.3.6.1.4.1.32473.2.1";
  const EVP_MD* signer_md = nullptr;  // digest of the token signature; nullptr = SHA-256
  std::vector<X509*> extra_certs;     // put in the token beside the TSA certificate
  std::optional<std::chrono::sys_seconds> time;  // genTime; default now
  bool legacy_ber = false;  // legacy replies streamed by OpenSSL: BER with indefinite lengths
};

// DER TimeStampReq for a digest algorithm and message imprint (the hash of the data).
Bytes MakeRequest(const EVP_MD* md, ByteView imprint, std::optional<uint64_t> nonce = std::nullopt,
                  bool cert_req = true);

// TimeStampResp DER for a DER TimeStampReq. A request OpenSSL cannot read gets a rejection reply
// (status 2), as a real TSA would answer; an error only when no reply can be made at all.
common::Result<Bytes> Respond(ByteView request_der, const testpki::Identity& tsa, const Options& opts = {});

// `response_der` (a granted TimeStampResp) with its token's TSTInfo signed again, by `signer`, through CMS:
// a token OpenSSL's responder would not make, as it takes only certificates RFC 3161 allows.
common::Result<Bytes> Resign(ByteView response_der, const testpki::Identity& signer);

// MakeRequest + Respond.
common::Result<Bytes> Stamp(const EVP_MD* md, ByteView imprint, std::optional<uint64_t> nonce,
                            const testpki::Identity& tsa, const Options& opts = {});

// The TimeStampToken (a ContentInfo) of a TimeStampResp, as its exact bytes.
common::Result<Bytes> TokenOf(ByteView response_der);

// Legacy Authenticode timestamp: the DER request (1.3.6.1.4.1.311.3.2.1 with the signature to stamp)
// gives a PKCS#7 SignedData (DER, not base64) whose signer counter-signs that signature.
common::Result<Bytes> LegacyRespond(ByteView request_der, const testpki::Identity& tsa, const Options& opts = {});
// The request body for a signature value (its encrypted digest).
Bytes MakeLegacyRequest(ByteView encrypted_digest);

// An HTTP timestamp server on 127.0.0.1 with an ephemeral port. "application/timestamp-query" posts get
// RFC 3161 replies; any other post is a base64 legacy request and gets a base64 legacy reply.
class Server {
 public:
  explicit Server(testpki::Identity tsa, Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t Requests() const { return requests_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<size_t> requests_{0};
};

}  // namespace testtsa
