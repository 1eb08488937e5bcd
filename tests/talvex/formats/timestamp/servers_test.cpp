// The timestamp-server table and its lookup.
#include <gtest/gtest.h>

#include "talvex/formats/timestamp/servers.h"
#include "tests/support/tempdir.h"

namespace {

using talvex::timestamp::GetTimestampByName;
using talvex::timestamp::ServerLists;
using talvex::timestamp::TimestampServers;
using testsupport::ScopedEnv;

// Covers the built-in table first, then how a server specification picks from it; the expected
// lists are built from the rows themselves, so only the name order is spelled out here.
TEST(TimestampServersTest, LookupTable) {
  // Rows configured in the surrounding environment would otherwise change the table being checked.
  testsupport::ScopedEnv clean("TALVEX_TSA_SERVERS", "");
  const auto rows = TimestampServers();
  // Fatal on mismatch, because the loop indexes names by row and a seventh row would read past its
  // end.
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<std::string> names = {"Orvalmark", "Comodo", "DigiCert", "Globalsign", "Entrust", "GoDaddy"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Name, names[i]);
    EXPECT_TRUE(rows[i].URL.starts_with("http://")) << rows[i].URL;
    EXPECT_TRUE(rows[i].RFC3161Url.starts_with("http://")) << rows[i].RFC3161Url;
  }
  auto row = [&](size_t i) { return ServerLists{{rows[i].URL}, {rows[i].RFC3161Url}}; };
  // Keeps the order and repeats of the indexes: {4, 5, 4} yields three entries in each list, with
  // row 4 first and last.
  auto rows_of = [&](std::vector<size_t> idx) {
    ServerLists l;
    for (size_t i : idx) {
      l.Legacy.push_back(rows[i].URL);
      l.RFC3161.push_back(rows[i].RFC3161Url);
    }
    return l;
  };
  struct Case {
    std::string spec;
    ServerLists want;
  };
  // Known names match regardless of case and surrounding spaces. Exactly two comma-separated URLs
  // are taken as legacy, then RFC 3161; one or three URLs, or an unknown name, fall back to row 0.
  const std::vector<Case> cases = {
      {"", row(0)},
      {"nope", row(0)},
      {"http://a.example/x", row(0)},                      // one URL alone is taken as a name
      {"comodo, DIGICERT", rows_of({1, 2})},
      {" entrust ,GoDaddy,entrust", rows_of({4, 5, 4})},  // repeats kept
      {"http://a/ts,http://b/rfc", {{"http://a/ts"}, {"http://b/rfc"}}},
      {"https://a/ts, http://b/rfc", {{"https://a/ts"}, {" http://b/rfc"}}},  // not trimmed
      {"http://a,http://b,http://c", row(0)},
      {"Custom", row(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto got = GetTimestampByName(c.spec);
    EXPECT_EQ(got.Legacy, c.want.Legacy);
    EXPECT_EQ(got.RFC3161, c.want.RFC3161);
  }
}

TEST(TimestampServersTest, RowsCanPointAtLoopback) {
  // The lower-case key still reaches the Orvalmark row, and the spaces in the DigiCert entry are
  // dropped.
  ScopedEnv env("TALVEX_TSA_SERVERS",
                "orvalmark=http://127.0.0.1:1/authenticode,http://127.0.0.1:1/rfc3161;"
                "DigiCert = http://127.0.0.1:2/a , http://127.0.0.1:2/r;bogus;Unknown=x,y");
  auto l = GetTimestampByName("");
  EXPECT_EQ(l.Legacy, std::vector<std::string>{"http://127.0.0.1:1/authenticode"});
  EXPECT_EQ(l.RFC3161, std::vector<std::string>{"http://127.0.0.1:1/rfc3161"});
  l = GetTimestampByName("DigiCert,Orvalmark");
  EXPECT_EQ(l.Legacy, (std::vector<std::string>{"http://127.0.0.1:2/a", "http://127.0.0.1:1/authenticode"}));
  // Comodo has no entry in the variable, so its built-in URL stays.
  EXPECT_EQ(TimestampServers()[1].URL, "http://timestamp.comodoca.com/authenticode");

  ScopedEnv ca("TALVEX_TSA_CAFILE", "/some/roots.pem");
  ScopedEnv timeout("TALVEX_TSA_TIMEOUT", "1.5");
  auto conf = talvex::timestamp::ClientConfig("");
  EXPECT_EQ(conf.TrustAnchors.ca_files, std::vector<std::string>{"/some/roots.pem"});
  EXPECT_TRUE(conf.TrustAnchors.system_roots);
  // The variable is in seconds and may be fractional: 1.5 becomes 1500 ms.
  EXPECT_EQ(conf.Timeout, std::chrono::milliseconds(1500));
  ScopedEnv bad_timeout("TALVEX_TSA_TIMEOUT", "forever");
  // Text that is not a number gives 30 seconds, not the 1.5 set earlier.
  EXPECT_EQ(talvex::timestamp::ClientConfig("").Timeout, std::chrono::seconds(30));
}

}  // namespace
