#pragma once
// The timestamp client: asks the servers of a list in turn until one gives a checked token.
// RFC 3161 stamps the digest of a signature value; the legacy Authenticode protocol sends the signature
// value itself. Every exchange has a deadline and a reply cap; redirects are not followed.
#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/tsp/tsp.h"

namespace common::tsp {

struct Request {
  Bytes EncryptedDigest;        // the signature value of the signer to be stamped
  const EVP_MD* Hash = nullptr;  // the signer's digest algorithm
  bool Legacy = false;           // legacy Authenticode protocol instead of RFC 3161
};

class Timestamper {
 public:
  virtual ~Timestamper() = default;
  virtual Result<Token> Timestamp(const Request& req) = 0;
};

struct TimestampConfig {
  std::vector<std::string> URLs;    // RFC 3161 servers, tried in order
  std::vector<std::string> MsURLs;  // legacy Authenticode servers, tried in order
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};  // per exchange
  std::chrono::milliseconds ConnectTimeout{};  // zero: the HTTP client's default
  uint64_t MaxReply = kMaxReply;
  Trust TrustAnchors;
  // Told before each try after the first: "warning: timestamping failed: <error>\n  trying next server
  // <url>...\n". Unset: nothing is reported.
  std::function<void(std::string_view)> Warn;
};

class TsClient : public Timestamper {
 public:
  explicit TsClient(TimestampConfig conf) : conf_(std::move(conf)) {}
  // The first server's checked token; when all fail, "timestamping[[u1 u2], N] failed: <last error>". A stop
  // of the process (common/stop.h) ends the exchange under way and the call fails with kStoppedKind.
  Result<Token> Timestamp(const Request& req) override;
  // One exchange with one server; `data` is the imprint (RFC 3161) or the signature value (legacy).
  Result<Token> Do(const std::string& url, const Request& req, ByteView data) const;

 private:
  TimestampConfig conf_;
};

}  // namespace common::tsp
