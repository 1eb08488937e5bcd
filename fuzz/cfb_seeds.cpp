// Seeds for the compound-document target: an msibuild package, unsigned and with signature streams.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/cfb/cfb.h"
#include "common/msi/msi.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/tempdir.h"

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  testsupport::TempDir dir;
  // The sizes, 5000 and 3 bytes, lie on both sides of the usual 4096-byte mini-stream cutoff of
  // compound files.
  testsupport::MakeInstaller(dir / "a.msi", {{"Payload", testsupport::Pattern(5000, 2)}, {"Tiny", "abc"}});
  std::vector<std::vector<uint8_t>> seeds;
  // The unsigned bytes must be read first, because the signature streams are written into this
  // same file.
  const std::string plain = testsupport::ReadBytes(dir / "a.msi");
  seeds.emplace_back(plain.begin(), plain.end());
  int fd = ::open((dir / "a.msi").c_str(), O_RDWR | O_CLOEXEC);
  auto doc = common::cfb::ComDoc::WriteFile(fd);
  const std::vector<uint8_t> sig(3000, 0x30);
  // Signature and metadata are filler bytes; if opening or embedding fails, only the unsigned seed
  // is returned.
  if (doc && common::msi::EmbedSignature(*doc, sig, std::string(32, 'm'))) {
    const std::string s = testsupport::ReadBytes(dir / "a.msi");
    seeds.emplace_back(s.begin(), s.end());
  }
  ::close(fd);
  return seeds;
}
