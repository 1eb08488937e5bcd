// A driver for compilers without libFuzzer (g++): random mutations of seed inputs, for a number of runs
// or seconds. With -fsanitize=address,undefined it finds the same class of faults, without coverage
// guidance. Seeds: files named on the command line, or generated here (signed messages, certificates).
#include <openssl/pkcs7.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/testpki.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Signed(const testpki::Identity& id, bool ber) {
  const std::string data = "fuzz seed";
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  PKCS7* p7 = PKCS7_sign(id.cert.get(), id.key.get(), nullptr, in, PKCS7_BINARY | (ber ? PKCS7_STREAM : 0));
  BIO* out = BIO_new(BIO_s_mem());
  if (ber) {
    BIO* in2 = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    i2d_PKCS7_bio_stream(out, p7, in2, PKCS7_BINARY | PKCS7_STREAM);
    BIO_free(in2);
  } else {
    i2d_PKCS7_bio(out, p7);
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(out, &p);
  Bytes b(p, p + n);
  BIO_free(out);
  BIO_free(in);
  PKCS7_free(p7);
  return b;
}

std::vector<Bytes> MakeSeeds() {
  auto pki = testpki::Make();
  std::vector<Bytes> seeds = {Signed(pki.leaf_rsa, false), Signed(pki.leaf_ec, false), Signed(pki.leaf_rsa, true)};
  std::string cert = testpki::CertDer(pki.tsa.cert.get());
  seeds.emplace_back(cert.begin(), cert.end());
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 100000;
  double seconds = 0;
  std::string write_dir;
  std::vector<Bytes> seeds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-runs=", 0) == 0) runs = std::stol(a.substr(6));
    else if (a.rfind("-max_total_time=", 0) == 0) seconds = std::stod(a.substr(16)), runs = -1;
    else if (a.rfind("-write_seeds=", 0) == 0) write_dir = a.substr(13);
    else {
      std::ifstream f(a, std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  if (seeds.empty()) seeds = MakeSeeds();
  if (!write_dir.empty()) {
    std::filesystem::create_directories(write_dir);
    for (size_t i = 0; i < seeds.size(); ++i)
      std::ofstream(std::filesystem::path(write_dir) / ("seed" + std::to_string(i)), std::ios::binary)
          .write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
    return 0;
  }
  std::mt19937_64 rng(12345);
  auto start = std::chrono::steady_clock::now();
  long done = 0;
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  while (runs < 0 ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds
                  : done < runs) {
    Bytes b = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      size_t pos = rng() % b.size();
      switch (rng() % 5) {
        case 0: b[pos] = static_cast<uint8_t>(rng()); break;
        case 1: b[pos] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 2: b.resize(pos); break;
        case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<uint8_t>(rng())); break;
        case 4: b[pos] = (rng() & 1) ? 0x80 : 0xff; break;
      }
    }
    LLVMFuzzerTestOneInput(b.data(), b.size());
    ++done;
  }
  std::printf("fuzz_decoders: %ld runs done\n", done);
  return 0;
}
