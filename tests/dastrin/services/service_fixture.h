#pragma once
// In-process tests of the services: a fresh configuration file, audit database and platform root for each
// test, the service's operations called directly, and the files read back with independent tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <grpcpp/server_context.h>

#include "common/process.h"
#include "dastrin/foundation/auditdb.h"
#include "dastrin/foundation/config.h"
#include "dastrin/foundation/message.h"
#include "tests/support/tempdir.h"

namespace servicetest {

namespace fs = std::filesystem;

// The answer of a command-line tool without its final line feed.
inline std::string Tool(const std::vector<std::string>& argv) {
  auto r = common::RunProcess(argv);
  EXPECT_TRUE(r) << argv[0];
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << argv[0] << ": " << r->err;
  std::string out = r->out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dastrin::config::Conf().Load(config()));
    dastrin::db::SetPath(db());
    ASSERT_TRUE(dastrin::db::Open());  // the tables exist before the first entry, for sqlite3 to read
    dastrin::message::SetLangLocalizer("zh");
  }
  void TearDown() override { dastrin::message::SetLangLocalizer("zh"); }

  fs::path config() const { return dir_ / "config.xml"; }
  fs::path db() const { return dir_ / "dastrin.db"; }
  fs::path winplat() const { return dir_ / "winplat"; }
  const testsupport::TempDir& dir() const { return dir_; }

  // sqlite3's answer to `sql` on the audit database.
  std::string Sql(const std::string& sql) const { return Tool({"sqlite3", "-batch", db().string(), sql}); }
  // The audit rows, oldest first, one per line.
  std::string AuditRows() const { return Sql("SELECT log FROM audit_logs ORDER BY id;"); }
  // xmllint's answer to an XPath expression on the configuration file.
  std::string Xpath(const std::string& expr) const { return Tool({"xmllint", "--xpath", expr, config().string()}); }

  grpc::ServerContext ctx;

 private:
  testsupport::TempDir dir_;
  testsupport::ScopedEnv root_{"WINPLAT_ROOT", (dir_ / "winplat").string()};
};

}  // namespace servicetest
