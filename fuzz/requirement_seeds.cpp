// Seeds for the requirement target: designated requirements of both certificate kinds, a requirement set
// with a library requirement, a code directory and an object identifier.
#include <cstdint>
#include <string>
#include <vector>

#include "common/byteio.h"
#include "talvex/macho/blobs.h"
#include "tests/support/testpki.h"

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  // Copies text of any content, embedded NULs included, into a byte seed.
  auto add = [&](const std::string& s) { seeds.emplace_back(s.begin(), s.end()); };
  auto key = testpki::GenerateRsa();
  for (const char* cn : {"Developer ID Application: Seed (ABCDE12345)", "iPhone Distribution: Seed"}) {
    testpki::CertSpec spec;
    spec.common_name = cn;
    spec.organizational_unit = "ABCDE12345";
    auto cert = testpki::Issue(spec, key.get());
    macho::RequirementContext ctx;
    // A certificate the context does not accept only costs the seeds of its own common name; the
    // loop goes on with the next.
    if (!ctx.Initialize(testpki::CertPem(cert.get()))) continue;
    if (auto dr = macho::MakeDesignatedRequirement(ctx, "com.example.seed")) {
      add(*dr);
      // The same requirement goes under two index types, so the target's loop over the set's index
      // has two entries to read.
      const std::string set = macho::MakeSuperBlob(macho::kMagicRequirements, {{3, *dr}, {4, *dr}});
      add(set);
      if (auto with_lr = macho::MakeRequirements(ctx, "seed", common::AsBytes(set))) add(*with_lr);
    }
  }
  macho::CodeDirectorySpec cd;
  cd.identifier = "seed";
  cd.team_id = "ABCDE12345";
  cd.md = EVP_sha1();
  // Forty bytes make two slots of a 20-byte SHA-1 digest, the digest chosen in md.
  cd.special_slots = std::string(40, '\1');
  cd.n_code_slots = 2;
  cd.code_limit = 5000;
  add(macho::MakeCodeDirectory(cd));
  // Raw bytes without a blob header, because the target also hands its whole input to
  // ObjectIdentifierText.
  add(std::string("\x2A\x86\x48\x86\xF7\x63\x64\x06\x02\x01", 10));
  return seeds;
}
