// Fuzz entry point for the signature-nesting parsers and the signing-reply check: the engine's nesting
// records (parse, nested list, merge), talvex's PKCS#7 utilities (parse, nested list, attach) and the
// reply verifier. The first two bytes (little-endian) give the length of the existing signature; the rest
// is the new one.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "common/cms_reply.h"
#include "dastrin/wincrypt/nesting/p7sign.h"
#include "fuzz/fuzz_util.h"
#include "talvex/formats/utils/pkcs7.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  if (size < 2) return 0;
  std::span<const uint8_t> all(data + 2, size - 2);
  const size_t cut = std::min<size_t>(all.size(), data[0] | (size_t{data[1]} << 8));
  auto base = all.first(cut), added = all.subspan(cut);

  for (auto part : {base, added, all}) {
    (void)p7sign::ParseSignedData(part);
    (void)p7sign::ParseNestSig(part);
    (void)talvex::utils::ParseSignedData(part);
    (void)talvex::utils::ParseNestSig(part);
    (void)common::cms::VerifySignReply(part);
  }
  if (auto merged = p7sign::MergeSignature(base, added)) {
    // What the merge writes must read back.
    fuzz::Check(p7sign::ParseSignedData(*merged).has_value());
  }
  if (auto attached = talvex::utils::Attach(base, added)) {
    fuzz::Check(talvex::utils::ParseSignedData(*attached).has_value());
  }
  return 0;
}
