#pragma once
// The audit database: one SQLite file with the tables audit_logs and share_certs. Every operation
// opens its own connection (creating the file and bringing the schema up to date) and closes it.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace dastrin::db {

struct AuditLog {
  int32_t ID = 0;
  std::string Log;
  std::string CreateAt;  // local wall-clock time of the insertion, "YYYY-MM-DD hh:mm:ss", as stored
  bool operator==(const AuditLog&) const = default;
};

struct AuditPage {
  std::vector<AuditLog> logs;
  int32_t count = 0;  // rows that pass the filter, on every page
};

// One open connection; closed when the object ends.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  ~Connection();
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_;
};

// The database file of the process (the service's dbPath option), set once at start-up.
void SetPath(const std::filesystem::path& path);
std::filesystem::path Path();

// Opens (creating when missing) and migrates; a lock held by another connection is waited for up to 5 s.
common::Result<Connection> Open(const std::filesystem::path& path);
common::Result<Connection> Open();

common::Status AddAuditLog(const std::filesystem::path& path, std::string_view msg);
common::Status AddAuditLog(std::string_view msg);

// Page `page` (1-based; 0 or less gives the first) of `pagesize` rows, newest first (ties by the later
// insertion first), of the rows whose text contains `key` (SQL LIKE "%key%", so "%" and "_" in the key
// are wildcards); an empty key takes every row. A negative page size takes every row from the offset.
common::Result<AuditPage> GetAuditLogs(const std::filesystem::path& path, int64_t page, int64_t pagesize,
                                       std::string_view key);
common::Result<AuditPage> GetAuditLogs(int64_t page, int64_t pagesize, std::string_view key);

}  // namespace dastrin::db
