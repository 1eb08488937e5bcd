// Seeds for the ZIP-family target: small archives made by code (stored, deflated, with a descriptor, with
// ZIP64 end records), the same as a ZIP-as-tar stream, a signing block and a manifest.
#include <cstdint>
#include <string>
#include <vector>

#include "common/zip/apk.h"
#include "common/zip/tarzip.h"
#include "common/zip/zip.h"
#include "tests/support/testpki.h"

namespace {

// Builds a three-entry archive in memory. Only the last two entries follow the descriptor flag;
// the manifest is written without one either way. Directory and end records go to the same writer
// as the contents, so the result is one contiguous archive.
std::string Archive(bool descriptor) {
  common::zip::Directory d;
  common::zip::StringWriter w;
  (void)d.NewFile("META-INF/MANIFEST.MF", "", "Manifest-Version: 1.0\r\n\r\nName: a\r\nX: y\r\n\r\n", w, 0, true, false);
  (void)d.NewFile("a", "", "stored", w, 0, false, descriptor);
  (void)d.NewFile("b/c.txt", "", std::string(300, 'c'), w, 0, true, descriptor);
  (void)d.WriteDirectory(w, w);
  return w.out;
}

std::vector<uint8_t> V(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  for (bool descriptor : {false, true}) {
    const std::string z = Archive(descriptor);
    seeds.push_back(V(z));
    auto r = common::zip::BytesReaderAt(z);
    auto off = common::zip::FindDirectory(r, z.size());
    if (off) {
      // The tail of the archive, from its directory to its end, goes in first, so that a
      // forward-only reader knows the directory before the contents arrive.
      std::string tar = common::zip::TarHeader("zipdir.bin", z.size() - *off) + z.substr(*off);
      // Pads to the 512-byte tar block: 300 bytes get 212 more. The outer remainder keeps an exact
      // multiple from getting a whole extra block.
      tar.append((512 - (z.size() - *off) % 512) % 512, '\0');
      tar += common::zip::TarHeader("contents.zip", z.size()) + z;
      // Beyond the padding, 1024 zero bytes form the two empty blocks that end a tar.
      tar.append((512 - z.size() % 512) % 512 + 1024, '\0');
      seeds.push_back(V(tar));
    }
  }
  auto pki = testpki::Make();
  // The digest equals the one the target passes to VerifySigningBlock.
  auto block = common::apk::BuildSigningBlock(pki.leaf_ec.key.get(), pki.leaf_ec.cert.get(), EVP_sha256(),
                                              std::string(32, '\0'));
  if (block) seeds.push_back(V(*block));
  seeds.push_back(V("Manifest-Version: 1.0\r\nCreated-By: x\r\n\r\nName: a\r\nSHA-256-Digest: x\r\n\r\n"));
  return seeds;
}
