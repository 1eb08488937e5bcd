/*
 * Keeps audit log entries in an SQLite file and reads them back page by page, filtered by text if
 * asked. Each read or write opens its own connection, and Open creates the file if needed and
 * tries to bring the schema up to date first, so callers may start with either. The overloads
 * without a path use the one stored by SetPath and fail while it is empty. That path is shared
 * between threads under a mutex.
 */
#include "dastrin/foundation/auditdb.h"

#include <mutex>
#include <set>

namespace dastrin::db {

namespace fs = std::filesystem;
using common::Result;
using common::Status;

namespace {

struct Column {
  const char* name;
  const char* decl;
};

struct Table {
  const char* name;
  std::vector<Column> columns;
};

// SchemaComplete and Migrate both follow this list: a column added here is added to an existing
// database on its next Open, if SQLite accepts it in ALTER TABLE.
const std::vector<Table>& Schema() {
  static const std::vector<Table> tables = {
      {"share_certs",
       {{"id", "integer primary key autoincrement"},
        {"cert_hash", "varchar(255)"},
        {"common_name", "varchar(255)"},
        {"issue_name", "varchar(255)"},
        {"pub_algo", "varchar(255)"},
        {"hash_algo", "varchar(255)"},
        {"not_before", "datetime"},
        {"not_after", "datetime"},
        {"share_status", "varchar(255)"},
        {"token", "varchar(255)"},
        {"virus_enable", "bool"},
        {"share_to", "varchar(255)"},
        {"validDate", "integer"},
        {"cert_raw", "blob"},
        {"create_at", "datetime default (datetime(CURRENT_TIMESTAMP,'localtime'))"}}},
      {"audit_logs",
       {{"id", "integer primary key autoincrement"},
        {"log", "varchar(255)"},
        {"create_at", "datetime default (datetime(CURRENT_TIMESTAMP,'localtime'))"}}},
  };
  return tables;
}

std::mutex g_path_mutex;
fs::path g_path;

// Reads the handle's latest error, so call it before another SQLite call on `db` replaces it. A
// null handle means SQLite could not allocate one, hence the out-of-memory text and code.
common::Error DbError(sqlite3* db, std::string_view what) {
  return common::Error(fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : "out of memory"),
                       db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM);
}

// A prepared statement, finalized when the object ends.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }
  // Fills the caller's object, as a Stmt cannot be copied or moved. `into` must still be empty, or
  // its earlier statement would be lost without being finalized.
  static Result<Stmt*> Prepare(sqlite3* db, std::string_view sql, Stmt& into) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &into.s_, nullptr) != SQLITE_OK)
      return std::unexpected(DbError(db, "prepare"));
    return &into;
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

Status Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // SQLite allocated `err`, so its text is copied before it is freed.
    std::string text = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return common::Fail(text);
  }
  return {};
}

// Names of the columns of `table`; empty when the table does not exist.
std::set<std::string> ColumnsOf(sqlite3* db, const char* table) {
  std::set<std::string> cols;
  Stmt st;
  // A failed prepare also gives the empty set, which callers treat like a missing table.
  if (!Stmt::Prepare(db, fmt::format("PRAGMA table_info(`{}`)", table), st)) return cols;
  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    // Column 1 of table_info is the column's name; column 0 is its position.
    auto name = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1));
    if (name) cols.insert(name);
  }
  return cols;
}

// Checks just for missing names; extra tables or columns and different declared types do not
// count.
bool SchemaComplete(sqlite3* db) {
  for (const auto& t : Schema()) {
    auto cols = ColumnsOf(db, t.name);
    for (const auto& c : t.columns)
      if (!cols.contains(c.name)) return false;
  }
  return true;
}

// Creates missing tables and adds missing columns; drops and changes nothing. Errors are ignored:
// a column SQLite cannot add (one with a non-constant default) simply stays missing.
void Migrate(sqlite3* db) {
  // A complete schema ends here, without taking the write lock.
  if (SchemaComplete(db)) return;
  // IMMEDIATE takes the write lock before the columns are read again below, so two processes
  // cannot both migrate from the same old picture of the schema.
  if (!Exec(db, "BEGIN IMMEDIATE")) return;
  for (const auto& t : Schema()) {
    auto cols = ColumnsOf(db, t.name);
    if (cols.empty()) {
      std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS `{}` (", t.name);
      for (size_t i = 0; i < t.columns.size(); ++i)
        sql += fmt::format("{}`{}` {}", i ? "," : "", t.columns[i].name, t.columns[i].decl);
      (void)Exec(db, sql + ")");
      continue;
    }
    for (const auto& c : t.columns)
      if (!cols.contains(c.name)) (void)Exec(db, fmt::format("ALTER TABLE `{}` ADD `{}` {}", t.name, c.name, c.decl));
  }
  // A failed COMMIT can leave the transaction open; the ROLLBACK keeps the connection from being
  // handed out inside it.
  if (!Exec(db, "COMMIT")) (void)Exec(db, "ROLLBACK");
}

std::string ColumnText(sqlite3_stmt* st, int i) {
  // The text is fetched before its length, because sqlite3_column_bytes reports the size of the
  // converted form. NULL becomes an empty string.
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

}  // namespace

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

void SetPath(const fs::path& path) {
  std::lock_guard lock(g_path_mutex);
  g_path = path;
}

fs::path Path() {
  std::lock_guard lock(g_path_mutex);
  return g_path;
}

Result<Connection> Open(const fs::path& path) {
  if (path.empty()) return common::Fail("audit database path not set");
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Takes ownership before `rc` is checked, since a failed open usually still yields a handle that
  // has to be closed.
  Connection conn(raw);
  if (rc != SQLITE_OK) return std::unexpected(DbError(raw, "open " + path.string()));
  // Waits up to 5 seconds for another connection's lock before giving up.
  sqlite3_busy_timeout(raw, 5000);
  sqlite3_extended_result_codes(raw, 1);
  // SQLite opens files lazily. This first read makes a file that is not a database fail here with
  // an error, ahead of Migrate, which ignores errors.
  if (auto s = Exec(raw, "SELECT 1 FROM sqlite_master LIMIT 1"); !s)
    return std::unexpected(common::Error::Wrap(s.error(), "open " + path.string()));
  Migrate(raw);
  return conn;
}

Result<Connection> Open() { return Open(Path()); }

Status AddAuditLog(const fs::path& path, std::string_view msg) {
  auto conn = Open(path);
  if (!conn) return std::unexpected(conn.error());
  Stmt st;
  // `id` and `create_at` are left to the table: the next number and the current local time.
  if (auto p = Stmt::Prepare(conn->get(), "INSERT INTO `audit_logs` (`log`) VALUES (?)", st); !p)
    return std::unexpected(p.error());
  sqlite3_bind_text(st.get(), 1, msg.data(), static_cast<int>(msg.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st.get()) != SQLITE_DONE) return std::unexpected(DbError(conn->get(), "insert audit log"));
  return {};
}

Status AddAuditLog(std::string_view msg) { return AddAuditLog(Path(), msg); }

Result<AuditPage> GetAuditLogs(const fs::path& path, int64_t page, int64_t pagesize, std::string_view key) {
  auto conn = Open(path);
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = conn->get();
  // Bound as a parameter, not pasted into the SQL. The key "sign" becomes "%sign%", which matches
  // it anywhere in the log text.
  const std::string pattern = "%" + std::string(key) + "%";
  const char* where = key.empty() ? "" : " WHERE `log` LIKE ?1";

  // Count and page from one snapshot.
  if (auto s = Exec(db, "BEGIN"); !s) return std::unexpected(s.error());
  // Declared before the statements, so on each return path they are finalized first and the COMMIT
  // follows.
  struct EndRead {
    sqlite3* db;
    ~EndRead() { (void)Exec(db, "COMMIT"); }
  } end{db};

  AuditPage out;
  {
    Stmt st;
    if (auto p = Stmt::Prepare(db, fmt::format("SELECT count(*) FROM `audit_logs`{}", where), st); !p)
      return std::unexpected(p.error());
    if (!key.empty()) sqlite3_bind_text(st.get(), 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
    // count(*) yields one row even for an empty table, so anything else is an error.
    if (sqlite3_step(st.get()) != SQLITE_ROW) return std::unexpected(DbError(db, "count audit logs"));
    out.count = sqlite3_column_int(st.get(), 0);
  }

  // (page - 1) * pagesize in 64-bit arithmetic; a negative offset is not applied, and an offset
  // beyond the 64-bit range can hold no rows.
  int64_t offset = 0;
  // Page 3 with 20 per page gives (3 - 1) * 20 = 40. Page 1 and below start at offset 0; on
  // overflow the result keeps the count and has no rows.
  if (page > 1 && pagesize > 0 && __builtin_mul_overflow(page - 1, pagesize, &offset)) return out;
  // SQLite reads a negative LIMIT as no limit, so a negative page size returns every match, while
  // 0 returns the count alone.
  int64_t limit = pagesize < 0 ? -1 : pagesize;

  // `create_at` defaults to whole seconds, so `id` settles the order within one second and keeps
  // it the same from page to page.
  Stmt st;
  if (auto p = Stmt::Prepare(
          db,
          fmt::format("SELECT `id`, `log`, `create_at` FROM `audit_logs`{} ORDER BY `create_at` DESC, `id` DESC "
                      "LIMIT ?2 OFFSET ?3",
                      where),
          st);
      !p)
    return std::unexpected(p.error());
  // The explicit numbers keep limit and offset at 2 and 3 whether or not ?1 is in the text.
  if (!key.empty()) sqlite3_bind_text(st.get(), 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st.get(), 2, limit);
  sqlite3_bind_int64(st.get(), 3, offset);
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
    out.logs.push_back({sqlite3_column_int(st.get(), 0), ColumnText(st.get(), 1), ColumnText(st.get(), 2)});
  // An error midway drops the rows read so far instead of passing off a short page as complete.
  if (rc != SQLITE_DONE) return std::unexpected(DbError(db, "read audit logs"));
  return out;
}

Result<AuditPage> GetAuditLogs(int64_t page, int64_t pagesize, std::string_view key) {
  return GetAuditLogs(Path(), page, pagesize, key);
}

}  // namespace dastrin::db
