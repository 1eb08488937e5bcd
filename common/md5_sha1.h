#pragma once
// The whole-file MD5 and SHA-1 a signing server is told about, made in the same read of the file as a
// format's own digest (one consumer each on that read).
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/fanout_read.h"

namespace common {

class Md5Sha1 {
 public:
  Md5Sha1() : md5_(EVP_md5()), sha1_(EVP_sha1()) {}
  Md5Sha1(const Md5Sha1&) = delete;
  Md5Sha1& operator=(const Md5Sha1&) = delete;

  // Adds the two consumers; the object must outlive the read.
  void AddTo(std::vector<ChunkConsumer>& consumers) {
    consumers.push_back([this](uint64_t, std::span<const uint8_t> c) { return md5_.Update(c); });
    consumers.push_back([this](uint64_t, std::span<const uint8_t> c) { return sha1_.Update(c); });
  }

  // Lower-case hex of both; the object is spent afterwards.
  Status Finish(std::string& md5_hex, std::string& sha1_hex) {
    auto m = md5_.HexFinal();
    if (!m) return std::unexpected(m.error());
    auto s = sha1_.HexFinal();
    if (!s) return std::unexpected(s.error());
    md5_hex = std::move(*m);
    sha1_hex = std::move(*s);
    return {};
  }

 private:
  Digester md5_, sha1_;
};

}  // namespace common
