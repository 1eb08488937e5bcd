// Catalog files: ours read and signed by osslsigncode, signatures stripped, replies checked, bad input refused.
#include "common/catalog/catalog.h"

#include <gtest/gtest.h>

#include "common/asn1/asn1.h"
#include "tests/support/osslsign.h"
#include "tests/support/pki_fixture.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

// Builds catalogs in memory, has osslsigncode sign them through files in the fixture's directory,
// and runs the results through Parse, CheckSigned and Unsigned. The parsed unsigned catalog is the
// reference: CheckSigned takes it together with the reply's bytes, so each test must parse its own
// catalog first. The second test derives most of its bad replies from one properly signed catalog,
// so a refusal comes from the one thing altered. This helper records a build failure without
// stopping the test, and then returns an empty string.
std::string Built(const std::vector<common::catalog::Member>& members) {
  // The identifier and the time are fixed, so two catalogs built here differ only through their
  // members.
  const std::string id(16, '\x42');
  auto c = common::catalog::Build(members, Bytes(id), std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
  EXPECT_TRUE(c.has_value());
  return c.value_or("");
}

class CatalogTest : public testsupport::SuitePkiTest {};

// osslsigncode (which has no extract-data for catalogs) signs our catalog over the same trust list byte for
// byte, the signed file parses with its signer, and stripping it gives back the catalog we made.
TEST_F(CatalogTest, SignedByOsslsigncodeAndStripped) {
  // The empty list checks that a catalog without members also survives signing and stripping.
  const std::vector<std::vector<common::catalog::Member>> lists = {
      {}, {{"hello.exe", std::string(20, 'h')}, {"setup.msi", std::string(20, 's')}}};
  for (const auto& members : lists) {
    SCOPED_TRACE(members.size());
    const std::string cat = Built(members);
    auto plain = common::catalog::Parse(Bytes(cat));
    ASSERT_TRUE(plain.has_value()) << plain.error().Message();
    EXPECT_EQ(plain->signers, 0u);
    // With no signer present, stripping must change nothing, which makes the same comparison after
    // signing meaningful.
    EXPECT_EQ(common::catalog::Unsigned(*plain), cat);

    WriteBytes(dir_ / "in.cat", cat);
    ASSERT_TRUE(testsign::Sign(pki_->path(), dir_ / "in.cat", dir_ / "signed.cat").has_value());
    const std::string signed_cat = ReadBytes(dir_ / "signed.cat");
    auto got = common::catalog::CheckSigned(*plain, Bytes(signed_cat));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->signers, 1u);
    EXPECT_GE(got->certificates, 1u);
    EXPECT_EQ(common::catalog::Unsigned(*got), cat);
  }
}

TEST_F(CatalogTest, RepliesAndBadInputAreRefused) {
  const std::string cat = Built({{"a.exe", std::string(20, 'a')}});
  auto plain = common::catalog::Parse(Bytes(cat));
  ASSERT_TRUE(plain.has_value());
  WriteBytes(dir_ / "in.cat", cat);
  ASSERT_TRUE(testsign::Sign(pki_->path(), dir_ / "in.cat", dir_ / "signed.cat").has_value());
  const std::string signed_cat = ReadBytes(dir_ / "signed.cat");
  // Same identifier, time and signing key as the first catalog; only the member differs, so the
  // mismatch can come from nothing else.
  const std::string other = Built({{"b.exe", std::string(20, 'b')}});
  WriteBytes(dir_ / "other.cat", other);
  ASSERT_TRUE(testsign::Sign(pki_->path(), dir_ / "other.cat", dir_ / "other-signed.cat").has_value());

  struct Case {
    std::string name;
    std::string reply;
    std::string error;
    // Expected Kind() of the error: kMismatch for a readable catalog that is not the wanted
    // answer, kMalformed for bytes that cannot be taken as a signed catalog.
    int kind;
  };
  namespace a = common::asn1;
  // Well-formed signed data whose content is plain data holding "x", so the refusal has to come
  // from the content type and not from broken encoding.
  const a::Bytes not_ctl = a::Sequence(a::Concat(
      a::Oid("1.2.840.113549.1.7.2").Encode(),
      a::Explicit(0, a::Sequence(a::Concat(a::Integer(1), a::Set({}),
                                           a::Sequence(a::Concat(a::Oid("1.2.840.113549.1.7.1").Encode(),
                                                                 a::Explicit(0, a::OctetString(a::View("x"))))),
                                           a::Set({}))))));
  // The signed data's [0] wrapper, and the trust list's, turned primitive (their content unchanged).
  auto primitive_after = [&](const std::string& oid_der) {
    std::string s = signed_cat;
    // The first match is used, and the byte right after the identifier is the tag of the [0]
    // wrapper.
    const size_t at = s.find(oid_der) + oid_der.size();
    EXPECT_EQ(s[at], '\xa0');
    // Clearing the constructed bit 0x20 turns 0xa0 into 0x80; the length bytes stay valid because
    // no byte is added or removed.
    s[at] = '\x80';
    return s;
  };
  // Eleven bytes: tag 06, length 09 and nine content bytes. The tag and length are included so
  // that the search matches the whole encoded identifier.
  const std::string signed_data_oid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 11);
  const std::string ctl_oid("\x06\x09\x2b\x06\x01\x04\x01\x82\x37\x0a\x01", 11);
  const std::vector<Case> cases = {
      {"the catalog unsigned", cat, "has no signer", common::catalog::kMismatch},
      {"signed data in a primitive [0]", primitive_after(signed_data_oid), "primitive", common::catalog::kMalformed},
      {"trust list in a primitive [0]", primitive_after(ctl_oid), "primitive", common::catalog::kMalformed},
      {"another catalog, signed", ReadBytes(dir_ / "other-signed.cat"), "lists other files", common::catalog::kMismatch},
      {"garbage", "<html>no</html>", "not a catalog", common::catalog::kMalformed},
      {"truncated", signed_cat.substr(0, signed_cat.size() / 2), "not a catalog", common::catalog::kMalformed},
      {"trailing bytes", signed_cat + "xx", "trailing data", common::catalog::kMalformed},
      {"signed data that is no trust list", std::string(not_ctl.begin(), not_ctl.end()), "not a trust list",
       common::catalog::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = common::catalog::CheckSigned(*plain, Bytes(c.reply));
    // Stops here if the reply was accepted, since error() may only be read from a failed result.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    EXPECT_EQ(r.error().Kind(), c.kind);
  }
  // Zero bytes after the signed data are padding, not data.
  EXPECT_TRUE(common::catalog::CheckSigned(*plain, Bytes(signed_cat + std::string(5, '\0'))).has_value());
}

}  // namespace
