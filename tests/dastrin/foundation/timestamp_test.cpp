/*
 * Checks the lookup of timestamp servers by name, the built-in server table, and the embedded PFX
 * files. A lookup answers with a found flag and, separately, an optional server. The certificate
 * test writes the embedded bytes to a temporary directory and has the openssl command read them
 * back, so that command is needed at run time.
 */
#include "dastrin/foundation/timestamp.h"

#include <gtest/gtest.h>

#include "common/process.h"
#include "tests/support/tempdir.h"

using dastrin::config::GetTimestampByName;
using dastrin::config::TimestampServer;

namespace {

TEST(TimestampTable, GetTimestampByName) {
  const auto& table = dastrin::config::TimestampServers();
  struct Case {
    std::string name;
    bool found;
    std::optional<TimestampServer> server;
  };
  // Names match exactly, so a different case or an outer space is not found. The empty name counts
  // as found but has no server. Text with exactly one comma becomes a "Custom" entry split at the
  // comma, with its spaces kept; "a,b,c" has two commas and is refused.
  const std::vector<Case> cases = {
      {"DigiCert", true, table[1]},
      {"Orvalmark", true, table[0]},
      {"GoDaddy", true, table[5]},
      {"digicert", false, std::nullopt},
      {" DigiCert", false, std::nullopt},
      {"DigiCert ", false, std::nullopt},
      {"", true, std::nullopt},
      {"a,b", true, TimestampServer{"Custom", "a", "b"}},
      {",", true, TimestampServer{"Custom", "", ""}},
      {" http://x/a , http://x/b", true, TimestampServer{"Custom", " http://x/a ", " http://x/b"}},
      {"a,b,c", false, std::nullopt},
      {"a", false, std::nullopt},
      {"Custom", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    auto r = GetTimestampByName(c.name);
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.server, c.server);
  }
}

TEST(TimestampTable, RowsAndNames) {
  // The order is part of the check, because the lookup test takes its expected rows from the table
  // by index.
  const std::vector<std::string> names = {"Orvalmark", "DigiCert", "GlobalSign", "Entrust", "Comodo", "GoDaddy"};
  EXPECT_EQ(dastrin::config::TimestampServerNames(), names);
  const auto& table = dastrin::config::TimestampServers();
  ASSERT_EQ(table.size(), 6u);
  for (const auto& s : table) {
    SCOPED_TRACE(s.Name);
    EXPECT_TRUE(s.URL.starts_with("http://"));
    EXPECT_TRUE(s.RFC3161URL.starts_with("http://"));
  }
  EXPECT_NE(table[0].URL, table[0].RFC3161URL);  // two endpoints on one host
  EXPECT_EQ(table[1].URL, table[1].RFC3161URL);  // one endpoint for both
  EXPECT_EQ(table[5].URL, table[5].RFC3161URL);
  EXPECT_EQ(dastrin::config::DefaultFileExts.size(), 54u);
}

// The built-in PFX files open with the password setting, each holding a private key and a
// code-signing certificate (checked with the openssl tool).
TEST(TestCertificates, OpenWithThePasswordAndCarryCodeSigningKeys) {
  testsupport::TempDir dir;
  EXPECT_EQ(dastrin::config::TestCertPassword(), "Vq8rLmt2Xc0pe");
  struct Case {
    const char* name;
    std::span<const uint8_t> der;
    const char* cn;
  };
  const std::vector<Case> cases = {
      {"sha1", dastrin::config::OrvalmarkSHA1Test(), "Orvalmark SHA1 Test"},
      {"sha2", dastrin::config::OrvalmarkSHA2Test(), "Orvalmark SHA2 Test"},
  };
  const std::string pass = "pass:" + std::string(dastrin::config::TestCertPassword());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pfx = dir / (std::string(c.name) + ".pfx");
    // The length is passed explicitly because binary data may hold zero bytes, at which a plain C
    // string would end.
    testsupport::WriteBytes(pfx, std::string(reinterpret_cast<const char*>(c.der.data()), c.der.size()));
    auto leaf = dir / (std::string(c.name) + "-leaf.pem");
    // With -nokeys and -clcerts the output file holds the client certificate without keys or CA
    // certificates, so the x509 call below reads the leaf.
    auto r = common::RunProcess({"openssl", "pkcs12", "-in", pfx.string(), "-passin", pass, "-nokeys", "-clcerts",
                                 "-out", leaf.string()});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exit_code, 0) << r->err;
    auto x = common::RunProcess({"openssl", "x509", "-in", leaf.string(), "-noout", "-subject", "-ext",
                                 "extendedKeyUsage"});
    ASSERT_TRUE(x);
    EXPECT_NE(x->out.find("Code Signing"), std::string::npos) << x->out;
    EXPECT_NE(x->out.find(c.cn), std::string::npos) << x->out;
    // -nodes writes the key unencrypted, so openssl does not ask for a pass phrase to protect its
    // output.
    auto k = common::RunProcess({"openssl", "pkcs12", "-in", pfx.string(), "-passin", pass, "-nocerts", "-nodes"});
    ASSERT_TRUE(k);
    EXPECT_NE(k->out.find("PRIVATE KEY"), std::string::npos);
    // The counter-check: a file that opened with any password would pass the steps above as well.
    auto wrong = common::RunProcess({"openssl", "pkcs12", "-in", pfx.string(), "-passin", "pass:wrong", "-nokeys"});
    ASSERT_TRUE(wrong);
    EXPECT_NE(wrong->exit_code, 0);
  }
}

}  // namespace
