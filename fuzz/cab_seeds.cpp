// Seeds for the cabinet target: a gcab cabinet, unsigned and with a signature embedded.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/cab/cab.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/tempdir.h"

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  testsupport::TempDir dir;
  testsupport::MakeCabinet(dir / "a.cab", {{"a.txt", "seed\n"}, {"b.bin", testsupport::Pattern(3000, 1)}});
  std::vector<std::vector<uint8_t>> seeds;
  // Read before signing, so the first seed exists even when a later step fails.
  const std::string plain = testsupport::ReadBytes(dir / "a.cab");
  seeds.emplace_back(plain.begin(), plain.end());
  int in = ::open((dir / "a.cab").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open((dir / "s.cab").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  auto l = common::cab::ReadHeader(in);
  // The order matters: the header guides the digest pass, which is given the output file, and the
  // embedding then works on that same file. Any failure drops only the signed seed. The 40 bytes
  // of 0x30 are filler, not a real signature.
  if (l && common::cab::DigestPass(in, *l, {.md = EVP_sha256(), .out_fd = out}) &&
      common::cab::EmbedSignature(out, *l, std::vector<uint8_t>(40, 0x30))) {
    const std::string s = testsupport::ReadBytes(dir / "s.cab");
    seeds.emplace_back(s.begin(), s.end());
  }
  ::close(in);
  ::close(out);
  return seeds;
}
