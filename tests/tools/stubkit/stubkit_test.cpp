#include <gtest/gtest.h>

#include "common/process.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"

using testsupport::BinPath;
using testsupport::StubProcess;
using testsupport::TempDir;

TEST(StubKitTest, StartsOnEphemeralPortAndKeepsItsState) {
  TempDir dir;
  std::string sha1;
  {
    StubProcess stub("mirelle-stub", dir / "state");
    EXPECT_GT(stub.port(), 0);
    for (const char* f : {"root.pem", "signer.pem", "signer.key", "signer.sha1", "install-token", "tsa.pem"})
      EXPECT_TRUE(std::filesystem::exists(dir / "state" / f)) << f;
    sha1 = testsupport::ReadBytes(dir / "state" / "signer.sha1");
    EXPECT_EQ(sha1.find_first_not_of("0123456789abcdefABCDEF\n"), std::string::npos);
  }
  // A restart on the same folder reuses its PKI.
  StubProcess again("mirelle-stub", dir / "state");
  EXPECT_EQ(testsupport::ReadBytes(dir / "state" / "signer.sha1"), sha1);
}

TEST(StubKitTest, RefusesNonLoopbackAddresses) {
  TempDir dir;
  for (const char* addr : {"0.0.0.0:0", "10.1.2.3:0", "localhost.example:0", "127.0.0.1"}) {
    auto r = common::RunProcess({BinPath("mirelle-stub").string(), "--listen", addr, "--state", (dir / "s").string()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 2) << addr;
  }
}
