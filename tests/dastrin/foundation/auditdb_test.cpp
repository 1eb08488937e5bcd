/*
 * Exercises the audit log database by writing rows through AddAuditLog and the Logging functions,
 * then reading them back both through GetAuditLogs and with the sqlite3 tool. The second reader
 * shows what is really stored, so a matching pair of mistakes in writing and reading cannot hide.
 * The fixture points the module's current path at a fresh temporary file before each test, and
 * calls that name no path use that setting. Several tests first create or alter the tables by hand
 * to reach states that normal writes would not produce.
 */
#include "dastrin/foundation/auditdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "common/process.h"
#include "dastrin/foundation/auditlog.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;
using dastrin::db::AuditLog;
using dastrin::db::AuditPage;
using dastrin::db::GetAuditLogs;

namespace {

// Runs SQL with the sqlite3 command-line tool, an independent reader of the file.
std::string Sqlite(const fs::path& db, const std::string& sql) {
  // Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
  // returns a value. The tool ends each row with a line feed, so expected answers end in "\n".
  auto r = common::RunProcess({"sqlite3", "-batch", db.string(), sql});
  EXPECT_TRUE(r);
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << r->err;
  return r->out;
}

class AuditDb : public ::testing::Test {
 protected:
  // The path is shared module state, not a fixture object, so it has to be set again for each test
  // or writes would go to the previous test's file.
  void SetUp() override { dastrin::db::SetPath(path); }

  std::vector<int32_t> Ids(const AuditPage& p) {
    std::vector<int32_t> ids;
    for (const auto& l : p.logs) ids.push_back(l.ID);
    return ids;
  }

  // Must stay declared before path, whose initialiser uses it.
  testsupport::TempDir dir;
  fs::path path = dir / "audit.db";
};

TEST_F(AuditDb, FirstUseCreatesBothTables) {
  // No database file exists yet. This one write has to create share_certs too, although it stores
  // nothing there.
  ASSERT_TRUE(dastrin::db::AddAuditLog("first"));
  EXPECT_EQ(Sqlite(path, "SELECT name FROM pragma_table_info('audit_logs')"), "id\nlog\ncreate_at\n");
  EXPECT_EQ(Sqlite(path, "SELECT name || ' ' || lower(type) FROM pragma_table_info('share_certs')"),
            "id integer\ncert_hash varchar(255)\ncommon_name varchar(255)\nissue_name varchar(255)\n"
            "pub_algo varchar(255)\nhash_algo varchar(255)\nnot_before datetime\nnot_after datetime\n"
            "share_status varchar(255)\ntoken varchar(255)\nvirus_enable bool\nshare_to varchar(255)\n"
            "validDate integer\ncert_raw blob\ncreate_at datetime\n");
  // The row's time is the local wall-clock time SQLite gave it, read back unchanged.
  auto page = GetAuditLogs(1, 10, "");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->logs.size(), 1u);
  EXPECT_EQ(page->logs[0].Log, "first");
  EXPECT_TRUE(std::regex_match(page->logs[0].CreateAt, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
  EXPECT_EQ(Sqlite(path, "SELECT create_at FROM audit_logs"), page->logs[0].CreateAt + "\n");
}

TEST_F(AuditDb, MigrationAddsMissingColumnsAndKeepsRows) {
  // This table lacks the log column. SQLite appends added columns at the end, so the migrated
  // order is id, create_at, log, while a newly created table has log in the middle.
  Sqlite(path, "CREATE TABLE audit_logs (id integer primary key autoincrement, create_at datetime);"
               "INSERT INTO audit_logs (create_at) VALUES ('2020-01-01 00:00:00');");
  ASSERT_TRUE(dastrin::db::AddAuditLog("after migration"));
  EXPECT_EQ(Sqlite(path, "SELECT name FROM pragma_table_info('audit_logs')"), "id\ncreate_at\nlog\n");
  EXPECT_EQ(Sqlite(path, "SELECT count(*) FROM audit_logs"), "2\n");

  // A column with a non-constant default cannot be added to a table that holds rows: it stays missing.
  fs::path other = dir / "other.db";
  Sqlite(other, "CREATE TABLE audit_logs (id integer primary key autoincrement, log varchar(255));"
                "INSERT INTO audit_logs (log) VALUES ('old')");
  // The overload with a path writes to that file and not to the one set in SetUp. The write has to
  // succeed even though create_at could not be added.
  ASSERT_TRUE(dastrin::db::AddAuditLog(other, "x"));
  EXPECT_EQ(Sqlite(other, "SELECT name FROM pragma_table_info('audit_logs')"), "id\nlog\n");
}

TEST_F(AuditDb, PagingIsNewestFirstWithTiesByInsertion) {
  // 25 rows; times chosen so that several share a second and ties cross page borders.
  for (int i = 1; i <= 25; ++i) {
    std::string text = (i % 3 == 0 ? "证书 entry " : "rule entry ") + std::to_string(i);
    ASSERT_TRUE(dastrin::db::AddAuditLog(text));
  }
  // Integer division groups the ids: 1 to 3 get second 0, 4 to 7 second 1, and so on up to 24 and
  // 25 at second 6. With pages of 10, page 2 ends on id 6 and page 3 starts on id 5, both in
  // second 1, so only the id tie-break keeps the border stable.
  Sqlite(path, "UPDATE audit_logs SET create_at = printf('2026-01-01 10:00:%02d', id / 4)");
  // Expected: create_at descending, then id descending.
  std::vector<int32_t> all(25);
  for (int i = 0; i < 25; ++i) all[i] = i + 1;
  std::stable_sort(all.begin(), all.end(), [](int a, int b) { return a / 4 != b / 4 ? a / 4 > b / 4 : a > b; });

  struct Case {
    int64_t page, size;
    size_t first, count;  // slice of `all`
  };
  // Pages below 1 count as page 1, size 0 gives no rows and a negative size gives all of them.
  // Page 7 of size 4 skips (7 - 1) * 4 = 24 rows and leaves one. The INT64 extremes would overflow
  // a plain (page - 1) * size; the expected result is an empty page past the end, or page 1 for
  // the minimum.
  const std::vector<Case> cases = {
      {1, 10, 0, 10}, {2, 10, 10, 10}, {3, 10, 20, 5}, {4, 10, 25, 0}, {0, 10, 0, 10},
      {-5, 10, 0, 10}, {1, 0, 0, 0},  {2, -1, 0, 25}, {1, 25, 0, 25}, {7, 4, 24, 1},
      {INT64_MAX, 10, 25, 0}, {INT64_MIN, 10, 0, 10}, {2, INT64_MAX, 25, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("page {} size {}", c.page, c.size));
    auto p = GetAuditLogs(c.page, c.size, "");
    ASSERT_TRUE(p) << p.error().Message();
    // The count covers all matching rows, not the page, so it stays 25 even where the page is
    // empty.
    EXPECT_EQ(p->count, 25);
    EXPECT_EQ(Ids(*p), std::vector<int32_t>(all.begin() + c.first, all.begin() + c.first + c.count));
  }
}

TEST_F(AuditDb, KeyFiltersRowsAndCount) {
  for (const char* t : {"安装证书A", "删除规则", "证书导出", "100% done", "1000 done", "Mixed CASE"})
    ASSERT_TRUE(dastrin::db::AddAuditLog(t));
  struct Case {
    std::string key;
    int32_t count;
  };
  // Matching is by substring and ignores ASCII case. "0%" finds both "100% done" and "1000 done";
  // taken literally it would find just the first. The key that looks like SQL is matched as text.
  const std::vector<Case> cases = {
      {"证书", 2},   {"规则", 1}, {"none", 0}, {"mixed case", 1}, {"done", 2},
      {"0%", 2},  // "%" in the key is a wildcard
      {"'; DROP TABLE audit_logs; --", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto p = GetAuditLogs(1, 10, c.key);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->count, c.count);
    EXPECT_EQ(p->logs.size(), static_cast<size_t>(c.count));
  }
  // All six rows are still there after the key containing a DROP statement.
  EXPECT_EQ(GetAuditLogs(1, 10, "")->count, 6);
}

TEST_F(AuditDb, MissingFolderFails) {
  // Replaces the path from SetUp. SQLite can create a missing file but not a missing folder, so
  // the write, the read and the Logging wrapper all have to report failure.
  dastrin::db::SetPath(dir / "absent" / "audit.db");
  EXPECT_FALSE(dastrin::db::AddAuditLog("x"));
  EXPECT_FALSE(GetAuditLogs(1, 10, ""));
  EXPECT_FALSE(dastrin::log::LoggingInstallTestCert());
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST_F(AuditDb, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // The text is unique per thread and step, which lets the checks below tell a lost row from a
      // repeated one.
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(dastrin::db::AddAuditLog(fmt::format("t{} #{}", t, i)));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(GetAuditLogs(1, 1, "")->count, 40);
  EXPECT_EQ(Sqlite(path, "SELECT count(DISTINCT log) FROM audit_logs"), "40\n");
}

TEST_F(AuditDb, WritersStoreTheTextOfTheCurrentLanguage) {
  using namespace dastrin::log;
  dastrin::message::SetLangLocalizer("zh");
  struct Case {
    // Held as a callable so that the write happens inside the loop, just before its row is read
    // back.
    std::function<common::Status()> write;
    std::string want;
  };
  // The last two entries pass a template: a placeholder without a value is stored as "<no value>",
  // and with Who set to amy it becomes "amy".
  const std::vector<Case> zh = {
      {[] { return LoggingDeleteCert("Local", "ACME"); }, "【证书管理】删除Local证书ACME"},
      {[] { return LoggingInstallTestCert(); }, "【证书管理】安装代码签名测试证书"},
      {[] { return LoggingImportCertAndKeyFromFile("a.crt", "a.key"); }, "【证书管理】从a.crt和a.key导入证书"},
      {[] { return LoggingImportCertFromFile("a.pfx"); }, "【证书管理】从a.pfx导入证书"},
      {[] { return LoggingExportCertToFile("ACME", "out.pfx"); }, "【证书管理】导出证书(ACME)到out.pfx文件"},
      {[] { return LoggingShareCertToSb("bob", "ACME"); }, "【证书管理】向bob共享证书ACME"},
      {[] { return LoggingInstallCertFromPellion(); }, "【证书管理】安装来自Pellion共享证书"},
      {[] { return LoggingInstallRemoteOperator("op1"); }, "【设置】安装远程操作员op1"},
      {[] { return LoggingInstallOpertor("op2"); }, "【设置】安装Pellion操作员op2"},
      {[] { return LoggingModifyAddress("h:1"); }, "【设置】修改远程服务地址为h:1"},
      {[] { return LoggingAddSignRule("R"); }, "【签名规则】添加签名规则R"},
      {[] { return LoggingModifySignRule("R"); }, "【签名规则】修改签名规则R"},
      {[] { return LoggingDeleteSignRule("R"); }, "【签名规则】删除签名规则R"},
      {[] { return LoggingStartToSign("a.exe"); }, "【签名】开始签名 a.exe"},
      {[] { return LoggingFileSignFailed("a.exe"); }, "【签名】签名失败 a.exe"},
      {[] { return LoggingSignSuccessful("a.exe"); }, "【签名】签名成功 a.exe"},
      {[] { return LoggingSignFailedWithErr("a.exe", "boom"); }, "【签名】签名失败(a.exe,Err: boom)"},
      {[] { return LoggingPermitSignRequest("m"); }, "【共享签名】允许签名请求(m)"},
      {[] { return LoggingRefuseSignRequest("m"); }, "【共享签名】拒绝签名请求(m)"},
      {[] { return LoggingSignRequestWithoutApproval("w"); }, "【共享签名】15分钟内签名请求免批准(w)"},
      {[] { return LoggingRequestSign("m"); }, "【共享签名】请求签名(m)"},
      {[] { return LoggingAuditlog("【反馈】提交反馈日志({{.Who}})"); }, "【反馈】提交反馈日志(<no value>)"},
      {[] { return LoggingAuditlog("【反馈】提交反馈日志({{.Who}})", {{"Who", "amy"}}); }, "【反馈】提交反馈日志(amy)"},
  };
  for (const auto& c : zh) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(c.write());
    // A page of one row is the newest row. Writes within the same second are ordered by id, so
    // this is the row just written.
    auto p = GetAuditLogs(1, 1, "");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->logs.size(), 1u);
    EXPECT_EQ(p->logs[0].Log, c.want);
  }

  dastrin::message::SetLangLocalizer("en");
  ASSERT_TRUE(LoggingStartToSign("b.exe"));
  ASSERT_TRUE(LoggingPermitSignRequest("ok"));
  auto p = GetAuditLogs(1, 100, "");
  ASSERT_TRUE(p);
  // Newest first puts the two English rows at indexes 0 and 1 in reverse order of writing, and the
  // first Chinese row at the back.
  ASSERT_EQ(p->logs.size(), zh.size() + 2);
  EXPECT_EQ(p->logs[0].Log, "[Shared signature] Allow signature request (ok)");
  EXPECT_EQ(p->logs[1].Log, "[Signature] Start signing b.exe");
  // Rows written before the switch stay in the language they were written in.
  EXPECT_EQ(p->logs.back().Log, "【证书管理】删除Local证书ACME");
}

}  // namespace
