// Installer digests against osslsigncode's for the same packages (msibuild fixtures, with and without the
// metadata digest, names that are prefixes of others, nested storages' absence, signed inputs).
#include "common/msi/msi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/hex.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/osslsign.h"
#include "tests/support/pki_fixture.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

namespace fs = std::filesystem;
namespace cfb = common::cfb;
using testsupport::Bytes;
using testsupport::Fd;
using testsupport::TempDir;

// The two helpers work on package files by path: one adds streams to an existing package, the
// other reads a package back and builds the structure the tests compare. dir_ and pki_ come from
// the base class.
class MsiTest : public testsupport::SuitePkiTest {
 protected:
  // Adds root streams under raw (unpacked) names.
  void AddRaw(const fs::path& file, const std::vector<std::pair<std::u16string, std::string>>& streams) {
    // The package is edited in place, hence O_RDWR. A failed ASSERT leaves just this helper, so
    // the calling test goes on with the file as it then is.
    Fd f(file, O_RDWR);
    auto d = cfb::ComDoc::WriteFile(f.fd);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    for (const auto& [name, content] : streams) ASSERT_TRUE(d->AddFile(name, Bytes(content)).has_value());
    ASSERT_TRUE(d->Close().has_value());
  }

  // Returns the digest already wrapped by IndirectData, or an empty string on failure. EXPECT is
  // used because ASSERT needs a void function. A failure of IndirectData itself records nothing
  // here; the check for an empty result in the first test catches it.
  std::string OurIndirectData(const fs::path& file, const EVP_MD* md, bool extended) {
    Fd f(file);
    auto d = cfb::ComDoc::ReadFile(f.fd);
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    if (!d) return {};
    auto digest = common::msi::Digest(*d, md, extended);
    EXPECT_TRUE(digest.has_value()) << digest.error().Message();
    if (!digest) return {};
    return common::msi::IndirectData(md, Bytes(*digest)).value_or("");
  }
};

TEST_F(MsiTest, IndirectDataMatchesOsslsigncode) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> streams;        // added by msibuild (packed names)
    std::vector<std::pair<std::u16string, std::string>> raw_streams;  // added under raw names
  };
  // 70000 and 5000 bytes are above the 4096-byte limit of a compound file's mini stream, so both
  // storage forms are read. The prefix case also tests name order: U+0100 is stored as 00 01 and Z
  // as 5a 00, so comparing bytes puts U+0100 first while comparing 16-bit units puts it last.
  const std::vector<Case> cases = {
      {"tables and small streams", {{"Payload", "payload bytes"}}, {}},
      {"a regular-sized stream", {{"Data.cab", testsupport::Pattern(70000, 3)}}, {}},
      {"names that are prefixes of others",
       {},
       {{u"Zeta", "one"}, {u"ZetaLonger", "two"}, {u"Zet", testsupport::Pattern(5000, 4)}, {u"\u0100Y", "x"},
        {u"\u0100", "y"}}},
      {"an empty stream", {}, {{u"Empty", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path msi = dir_ / "in.msi";
    testsupport::MakeInstaller(msi, c.streams);
    AddRaw(msi, c.raw_streams);
    for (const char* hash : {"sha256", "sha1"}) {
      SCOPED_TRACE(hash);
      const EVP_MD* md = std::string(hash) == "sha1" ? EVP_sha1() : EVP_sha256();
      for (bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "with the metadata digest" : "without the metadata digest");
        // The flag must follow `extended`, since the metadata digest has to be in both results or
        // in neither.
        auto theirs = testsign::ExtractData(msi, hash, extended ? std::vector<std::string>{"-add-msi-dse"}
                                                                 : std::vector<std::string>{});
        ASSERT_TRUE(theirs.has_value()) << theirs.error().Message();
        const std::string ours = OurIndirectData(msi, md, extended);
        ASSERT_FALSE(ours.empty());
        // A search, not an equality, because the extracted data may hold more than this structure;
        // our bytes must appear in it unbroken.
        EXPECT_NE(theirs->find(ours), std::string::npos)
            << common::HexLower(*theirs) << "\n" << common::HexLower(ours);
      }
    }
  }
}

// The two signature streams are not part of the digest: a package signed by osslsigncode (with its metadata
// stream) gives the digest of the unsigned package.
TEST_F(MsiTest, SignatureStreamsAreNotDigested) {
  testsupport::MakeInstaller(dir_ / "in.msi", {{"Payload", testsupport::Pattern(9000, 5)}});
  // The signing hash need not match the SHA-256 used below, because the comparison is between our
  // own digests of two files, not with the digest inside the signature.
  ASSERT_TRUE(testsign::Sign(pki_->path(), dir_ / "in.msi", dir_ / "signed.msi", {.hash = "sha1"}).has_value());
  // osslsigncode adds the metadata stream only when asked; add one of another signer by hand.
  fs::copy_file(dir_ / "signed.msi", dir_ / "signed-ex.msi");
  AddRaw(dir_ / "signed-ex.msi", {{std::u16string(common::msi::kMsiDigitalSignatureEx), std::string(20, 'x')}});
  const std::string plain = OurIndirectData(dir_ / "in.msi", EVP_sha256(), true);
  EXPECT_EQ(OurIndirectData(dir_ / "signed.msi", EVP_sha256(), true), plain);
  EXPECT_EQ(OurIndirectData(dir_ / "signed-ex.msi", EVP_sha256(), true), plain);

  Fd f(dir_ / "signed.msi");
  auto d = cfb::ComDoc::ReadFile(f.fd);
  ASSERT_TRUE(d.has_value());
  auto sig = common::msi::ExtractSignature(*d);
  ASSERT_TRUE(sig.has_value());
  auto theirs = testsign::ExtractSignature(dir_ / "signed.msi");
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(*sig, std::string(theirs->begin(), theirs->end()));

  Fd u(dir_ / "in.msi");
  auto plain_doc = cfb::ComDoc::ReadFile(u.fd);
  ASSERT_TRUE(plain_doc.has_value());
  // An unsigned package gives an error, not an empty signature.
  EXPECT_EQ(common::msi::ExtractSignature(*plain_doc).error().Message(), "the package carries no signature");
}

}  // namespace
