/*
 * Runs the stub executables as real processes and checks what they do at start: picking a port,
 * making and keeping the state folder, serving TLS, and ending when they cannot start. Stubs that
 * should stay up are held by a StubProcess, whose scope decides when one run ends and the next may
 * use the same folder. Stubs that should end go through RunProcess, which hands back the exit
 * status and the error output. Every test works in a temporary folder of its own.
 */
#include <gtest/gtest.h>

#include "common/http/client.h"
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
    // The inner block ends the first stub before the second one opens the same state folder.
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
  // The third address begins with localhost but is another host, so a prefix match would wrongly
  // let it in; the last one has no port. Status 2 marks a refused argument, apart from the 1 of a
  // failed start.
  for (const char* addr : {"0.0.0.0:0", "10.1.2.3:0", "localhost.example:0", "127.0.0.1"}) {
    auto r = common::RunProcess({BinPath("mirelle-stub").string(), "--listen", addr, "--state", (dir / "s").string()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 2) << addr;
  }
}

// A stand-in on TLS serves a certificate for 127.0.0.1 and localhost that chains to its state's root.pem,
// and keeps it across restarts.
TEST(StubKitTest, ServesHttpsUnderTheStateRoot) {
  TempDir dir;
  std::string server_pem;
  // The first pass makes the state and remembers the server certificate; the second starts on the
  // same folder and must find the same bytes.
  for (int run = 0; run < 2; ++run) {
    StubProcess stub("ev-stub", dir / "state");
    // Trust comes from the state's root alone. A 404 for an unknown path is enough: it can arrive
    // only after the TLS handshake and the host name check have succeeded.
    common::http::Options trusted;
    trusted.ca_bundle = (dir / "state" / "root.pem").string();
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      auto r = common::http::Client(trusted).Get("https://" + host + ":" + std::to_string(stub.port()) + "/none");
      ASSERT_TRUE(r) << host << ": " << r.error().Message();
      EXPECT_EQ(r->status, 404);
    }
    // The variable stays empty for the rest of the pass, so a bundle named in the caller's
    // environment has no say in the result. The failure must be of the transport kind, that is,
    // before any HTTP status.
    testsupport::ScopedEnv env("CURL_CA_BUNDLE", "");
    auto untrusted = common::http::Client().Get("https://127.0.0.1:" + std::to_string(stub.port()) + "/none");
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().Kind(), common::http::kTransport);
    if (run == 0) server_pem = testsupport::ReadBytes(dir / "state" / "server.pem");
    else EXPECT_EQ(testsupport::ReadBytes(dir / "state" / "server.pem"), server_pem);
  }
}

// What a stand-in cannot do at start (its state folder under a regular file) ends it with one line and exit
// status 1, not an abort.
TEST(StubKitTest, StartFailuresEndWithAMessage) {
  TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the state folder below it
  // has to fail.
  testsupport::WriteBytes(dir / "file", "");
  for (const char* tool : {"mirelle-stub", "tsa-stub", "pellion-stub", "ev-stub"}) {
    auto r = common::RunProcess(
        {BinPath(tool).string(), "--listen", "127.0.0.1:0", "--state", (dir / "file" / "state").string()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 1) << tool << ": " << r->err;
    // The error output is compared whole, so one more line at start would fail the test too. The
    // text after the tool name is that of the standard library's filesystem exception, path
    // included.
    EXPECT_EQ(r->err, std::string(tool) + ": unexpected error: filesystem error: cannot create directories: Not a "
                                          "directory [" + (dir / "file" / "state").string() + "]\n");
  }
}
