#pragma once
// A running OpenSSL digest with value semantics, for the format libraries that hash what they read.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/hex.h"

namespace common {

class Digester {
 public:
  explicit Digester(const EVP_MD* md) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!md || !ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) ctx_.reset();
  }
  bool ok() const { return ctx_ != nullptr; }

  Status Update(std::span<const uint8_t> data) {
    if (!ctx_ || EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) return Fail("digest update failed");
    return {};
  }
  Status Update(std::string_view data) {
    return Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // The raw digest; the object is spent afterwards.
  Result<std::string> Final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) return Fail("digest final failed");
    ctx_.reset();
    return std::string(reinterpret_cast<char*>(out), len);
  }
  Result<std::string> HexFinal() {
    auto d = Final();
    if (!d) return d;
    return HexLower(*d);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

}  // namespace common
