/*
 * Keeps the configuration in memory behind a reader-writer lock and converts it to and from XML.
 * Load parses an existing file through ReadConfig and Unmarshal, or builds a new configuration and
 * saves it. Getters copy values out under the shared lock; setters check their text first, then
 * change conf_ and call SaveLocked while holding the exclusive lock, which runs Marshal and
 * replaces the file. SetBrevantDefault and Init belong to start-up, before other code uses the
 * process-wide Store from Conf.
 */
#include "dastrin/foundation/config.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <pugixml.hpp>
#include <spdlog/spdlog.h>

#include "common/atomic_file.h"
#include "common/strings.h"
#include "dastrin/foundation/timestamp.h"

namespace dastrin::config {

namespace fs = std::filesystem;
using common::CheckXmlText;
using common::Fail;
using common::Failf;
using common::Result;
using common::Status;

namespace {

// Collects the XML text and remembers the first value that XML cannot carry. Appending goes on
// after a failure, so the caller must look at `status` once at the end before using `out`.
struct Writer {
  std::string out;
  Status status;

  void Check(std::string_view what, std::string_view v) {
    if (status) status = CheckXmlText(what, v);
  }
  void Attr(std::string_view name, std::string_view v) {
    Check(name, v);
    out += ' ';
    out += name;
    out += "=\"";
    common::AppendXmlEscaped(out, v);
    out += '"';
  }
  void TextElement(std::string_view indent, std::string_view name, std::string_view v) {
    Check(name, v);
    out += '\n';
    out += indent;
    out += '<';
    out += name;
    out += '>';
    common::AppendXmlEscaped(out, v);
    out += "</";
    out += name;
    out += '>';
  }
};

// The result is a view into `s` and lives no longer than the text behind it.
std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// A missing attribute arrives here as empty text and counts as false, so files without IsDefault
// still load. Other spellings, such as "yes" or "tRUE", are errors.
Result<bool> ParseBool(std::string_view raw) {
  std::string_view v = TrimBlanks(raw);
  if (v.empty()) return false;
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return Failf("invalid boolean value \"{}\" for IsDefault", std::string(raw));
}

Result<int32_t> ParseInt32(std::string_view raw) {
  std::string_view v = TrimBlanks(raw);
  if (v.empty()) return 0;
  // from_chars takes a minus sign but no plus, so "+5" is stripped to "5". Emptying the view for
  // "+-5" makes the check below reject it, as it does a lone "+".
  if (v.front() == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v.front() == '-') v = {};
  }
  int32_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The test on `p` refuses trailing text: "12x" stops at "x" and fails instead of giving 12.
  // Values beyond 32 bits fail through `ec`.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size())
    return Failf("invalid number \"{}\" for TimestampType", std::string(raw));
  return n;
}

// All character data of an element (text and CDATA pieces), as an XML reader sees it.
std::string ElementText(const pugi::xml_node& n) {
  std::string s;
  // Text may come in several pieces: z<![CDATA[h]]> gives "zh". A missing element is a null node
  // without children and gives an empty string.
  for (auto c : n.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  return s;
}

}  // namespace

// Writes the attribute and element names that Unmarshal looks up, so a renamed or added field has
// to be changed in both places or it is lost at the next load.
Result<std::string> Config::Marshal() const {
  Writer w;
  w.out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CONFIG";
  w.Attr("FileExts", FileExts);
  w.Attr("UUID", UUID);
  w.out += ">\n\t<SERVERS>";
  for (const auto& s : Servers) {
    w.out += "\n\t\t<Server";
    w.Attr("Name", s.Name);
    w.Attr("Addr", s.Addr);
    w.Attr("Operator", s.OperatorHash);
    w.out += "></Server>";
  }
  // The closing tag gets its own line only when entries were written; an empty list stays
  // <SERVERS></SERVERS>.
  if (!Servers.empty()) w.out += "\n\t";
  w.out += "</SERVERS>\n\t<RULES>";
  for (const auto& r : Rules) {
    w.out += "\n\t\t<RULE";
    w.Attr("ID", r.ID);
    w.Attr("Name", r.Name);
    w.Attr("Cert", r.CertHash);
    w.Attr("CN", r.CN);
    w.Attr("Sha2Cert", r.SHA2CertHash);
    w.Attr("Sha2CN", r.SHA2CN);
    w.Attr("Desc", r.Desc);
    w.Attr("InfoUrl", r.InfoURL);
    w.Attr("Timestamp", r.Timestamp);
    w.Attr("TimestampType", std::to_string(r.TimestampType));
    w.Attr("FileExts", r.FileExts);
    w.Attr("EnumSubDir", r.EnumSubDir);
    w.Attr("SkipSgined", r.SkipSgined);
    w.Attr("Time", r.CreateAt);
    w.Attr("For", r.For);
    w.Attr("IsDefault", r.IsDefault ? "true" : "false");
    w.out += "></RULE>";
  }
  if (!Rules.empty()) w.out += "\n\t";
  w.out += "</RULES>";
  w.TextElement("\t", "LANGUAGE", Language);
  w.TextElement("\t", "BREVANT", BrevantURL);
  w.out += "\n</CONFIG>";
  if (!w.status) return std::unexpected(w.status.error());
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // text would be copied.
  return std::move(w.out);
}

Result<Config> Unmarshal(std::string_view data) {
  pugi::xml_document doc;
  // parse_ws_pcdata keeps text made only of blanks, which the default options drop; without it a
  // LANGUAGE of one space would come back empty.
  auto res = doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_ws_pcdata,
                             pugi::encoding_utf8);
  if (!res) return Failf("XML syntax error at offset {}: {}", res.offset, res.description());
  pugi::xml_node root;
  for (auto n : doc.children()) {
    if (n.type() != pugi::node_element) continue;
    // pugixml accepts several top-level elements, so the single-root rule is enforced here.
    if (root) return Fail("XML syntax error: more than one root element");
    root = n;
  }
  if (!root) return Fail("EOF: no root element");
  if (std::string_view(root.name()) != "CONFIG")
    return Failf("expected element type <CONFIG> but have <{}>", root.name());

  Config c;
  c.FileExts = root.attribute("FileExts").value();
  c.UUID = root.attribute("UUID").value();
  // Missing sections are null nodes that yield no children, and missing attributes read as "", so
  // a sparse file loads with empty values rather than failing.
  for (auto s : root.child("SERVERS").children("Server"))
    c.Servers.push_back({s.attribute("Name").value(), s.attribute("Addr").value(), s.attribute("Operator").value()});
  for (auto n : root.child("RULES").children("RULE")) {
    Rule r;
    r.ID = n.attribute("ID").value();
    r.Name = n.attribute("Name").value();
    r.CertHash = n.attribute("Cert").value();
    r.CN = n.attribute("CN").value();
    r.SHA2CertHash = n.attribute("Sha2Cert").value();
    r.SHA2CN = n.attribute("Sha2CN").value();
    r.Desc = n.attribute("Desc").value();
    r.InfoURL = n.attribute("InfoUrl").value();
    r.Timestamp = n.attribute("Timestamp").value();
    auto tt = ParseInt32(n.attribute("TimestampType").value());
    if (!tt) return std::unexpected(tt.error());
    r.TimestampType = *tt;
    r.FileExts = n.attribute("FileExts").value();
    r.EnumSubDir = n.attribute("EnumSubDir").value();
    r.SkipSgined = n.attribute("SkipSgined").value();
    r.CreateAt = n.attribute("Time").value();
    r.For = n.attribute("For").value();
    auto def = ParseBool(n.attribute("IsDefault").value());
    if (!def) return std::unexpected(def.error());
    r.IsDefault = *def;
    c.Rules.push_back(std::move(r));
  }
  c.Language = ElementText(root.child("LANGUAGE"));
  c.BrevantURL = ElementText(root.child("BREVANT"));
  // Characters XML forbids (a reference such as "&#1;", bytes that are not UTF-8) make the file
  // malformed; accepting them would make every later save fail.
  if (auto m = c.Marshal(); !m) return std::unexpected(m.error());
  return c;
}

Result<Config> ReadConfig(const fs::path& file) {
  auto data = common::ReadFile(file);
  if (!data) return std::unexpected(data.error());
  return Unmarshal(*data);
}

Result<std::string> NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail("uuid: the random source failed");
  // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 the
  // variant, 10: 0xAB turns into 0x4B and 0xFF into 0xBF. The other 122 bits stay random.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string s;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[b[i] >> 4]);
    s.push_back(hex[b[i] & 15]);
  }
  return s;
}

std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so concurrent calls do not share a static buffer as
  // with localtime.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Store::Store(std::string brevant_default) : brevant_default_(std::move(brevant_default)) {}

void Store::SetBrevantDefault(std::string host) {
  std::unique_lock lock(mutex_);
  brevant_default_ = std::move(host);
}

Status Store::Load(const fs::path& file) {
  spdlog::info("config: read {}", file.string());
  std::error_code ec;
  fs::path abs = fs::absolute(file, ec);
  if (ec || abs.filename().empty())
    return Failf("dastrin: read config file failed {}", ec ? ec.message() : "not a file path: " + file.string());
  fs::path dir = abs.parent_path();
  std::string name = abs.filename().string();

  struct stat st {};
  // Only a file that does not exist is created. Any other stat failure, such as a denied folder,
  // goes on to ReadConfig and is reported there, so an existing file is not replaced by defaults.
  if (::stat(abs.c_str(), &st) != 0 && errno == ENOENT) {
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
      return Failf("dastrin: config path not exist {}", common::SysErrorText(ENOENT) + ": " + dir.string());
    auto uuid = NewUUID();
    if (!uuid) return Failf("dastrin: config init failed {}", uuid.error().Message());
    Config c;
    c.FileExts = std::string(DefaultFileExts);
    c.UUID = *uuid;
    c.Language = "zh";
    std::unique_lock lock(mutex_);
    c.BrevantURL = brevant_default_;
    dir_ = dir;
    file_ = name;
    conf_ = std::move(c);
    if (auto s = SaveLocked(); !s) return Failf("dastrin: config init failed {}", s.error().Message());
    return {};
  }
  // Reading and parsing happen before the lock is taken and before any member changes, so a
  // malformed file leaves the current configuration and path as they were.
  auto c = ReadConfig(abs);
  if (!c) return Failf("dastrin: read config failed {}", c.error().Message());
  std::unique_lock lock(mutex_);
  dir_ = dir;
  file_ = name;
  conf_ = std::move(*c);
  return {};
}

fs::path Store::Path() const {
  std::shared_lock lock(mutex_);
  return dir_ / file_;
}

Config Store::Snapshot() const {
  std::shared_lock lock(mutex_);
  return conf_;
}

// The caller must already hold mutex_. Locking again here would deadlock, since std::shared_mutex
// is not recursive.
Status Store::SaveLocked() const {
  auto bytes = conf_.Marshal();
  if (!bytes) return std::unexpected(bytes.error());
  fs::path path = dir_ / file_;
  spdlog::info("Write config to {}", path.string());
  if (auto s = common::WriteFileAtomic(path, *bytes, 0644); !s) {
    spdlog::error("dastrin: save config failed {}", s.error().Message());
    return s;
  }
  return {};
}

std::string Store::GetLanguage() const {
  std::shared_lock lock(mutex_);
  return conf_.Language;
}

Status Store::SetLanguage(const std::string& lang) {
  // The check comes before the change because one forbidden character in conf_ would make Marshal,
  // and with it every later save, fail.
  if (auto s = CheckXmlText("language", lang); !s) return s;
  std::unique_lock lock(mutex_);
  conf_.Language = lang;
  return SaveLocked();
}

Status Store::SetServerAddr(const std::string& platform, const std::string& addr) {
  if (auto s = CheckXmlText("platform name", platform); !s) return s;
  if (auto s = CheckXmlText("platform address", addr); !s) return s;
  std::unique_lock lock(mutex_);
  bool found = false;
  for (auto& s : conf_.Servers) {
    if (s.Name == platform) {
      s.Addr = addr;
      found = true;
      break;
    }
  }
  // A new entry starts without an operator thumbprint, while an existing one keeps its thumbprint
  // when only the address changes.
  if (!found) conf_.Servers.push_back({platform, addr, ""});
  return SaveLocked();
}

std::string Store::GetServerAddr(std::string_view platform) const {
  std::shared_lock lock(mutex_);
  for (const auto& s : conf_.Servers)
    if (s.Name == platform) return s.Addr;
  return {};
}

// Unlike SetServerAddr, this overwrites the address and the thumbprint together, so an empty
// OperatorHash clears the stored one.
Status Store::SetServerConfig(const ServerConfig& sc) {
  for (auto [what, v] : {std::pair{"platform name", &sc.Name}, {"platform address", &sc.Addr},
                         {"operator thumbprint", &sc.OperatorHash}})
    if (auto s = CheckXmlText(what, *v); !s) return s;
  std::unique_lock lock(mutex_);
  bool found = false;
  for (auto& s : conf_.Servers) {
    if (s.Name == sc.Name) {
      s.Addr = sc.Addr;
      s.OperatorHash = sc.OperatorHash;
      found = true;
      break;
    }
  }
  if (!found) conf_.Servers.push_back(sc);
  return SaveLocked();
}

std::optional<ServerConfig> Store::GetServerConfig(std::string_view name) const {
  std::shared_lock lock(mutex_);
  for (const auto& s : conf_.Servers)
    if (s.Name == name) return s;
  return std::nullopt;
}

// A server counts as available when both its address and its operator thumbprint are set; no
// connection is tried. Names without an entry are absent from the map rather than false.
std::map<std::string, bool> Store::IsServerAvaiable() const {
  std::shared_lock lock(mutex_);
  std::map<std::string, bool> m;
  for (const auto& s : conf_.Servers) m[s.Name] = !s.Addr.empty() && !s.OperatorHash.empty();
  return m;
}

std::vector<Rule> Store::GetRules() const {
  std::shared_lock lock(mutex_);
  return conf_.Rules;
}

std::optional<Rule> Store::GetRule(std::string_view id) const {
  std::shared_lock lock(mutex_);
  for (const auto& r : conf_.Rules)
    if (r.ID == id) return r;
  return std::nullopt;
}

namespace {
// Covers the string fields of a rule; a new string field written by Marshal belongs in this table
// too. The number and the flag are formatted by Marshal itself and need no check.
Status CheckRule(const Rule& r) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"rule ID", &r.ID},         {"rule name", &r.Name},         {"certificate thumbprint", &r.CertHash},
      {"certificate name", &r.CN}, {"SHA-2 certificate thumbprint", &r.SHA2CertHash},
      {"SHA-2 certificate name", &r.SHA2CN}, {"description", &r.Desc}, {"description URL", &r.InfoURL},
      {"timestamp server", &r.Timestamp}, {"file filter", &r.FileExts}, {"EnumSubDir", &r.EnumSubDir},
      {"SkipSgined", &r.SkipSgined}, {"creation time", &r.CreateAt}, {"certificate source", &r.For}};
  for (const auto& [what, v] : fields)
    if (auto s = CheckXmlText(what, *v); !s) return s;
  return {};
}

common::Error NameTaken(std::string_view name) {
  return common::Error(fmt::format("another rule is named \"{}\"", name)).WithKind(kRuleNameTaken);
}
}  // namespace

// `r` receives its ID and time before the checks, so it is changed even when the rule is refused.
Status Store::AddRule(Rule& r, RuleNames names) {
  auto uuid = NewUUID();
  if (!uuid) return std::unexpected(uuid.error());
  r.ID = *uuid;
  r.CreateAt = LocalTimeText();
  if (auto s = CheckRule(r); !s) return s;
  std::unique_lock lock(mutex_);
  if (names == RuleNames::Unique && NameTakenLocked(r.ID, r.Name)) return std::unexpected(NameTaken(r.Name));
  if (r.IsDefault)
    for (auto& x : conf_.Rules) x.IsDefault = false;
  conf_.Rules.push_back(r);
  return SaveLocked();
}

Status Store::DeleteRule(std::string_view id) {
  std::unique_lock lock(mutex_);
  auto& rules = conf_.Rules;
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if (it->ID != id) continue;
    // Read before the erase, which destroys the rule and invalidates `it`.
    bool was_default = it->IsDefault;
    rules.erase(it);
    // Deleting the default passes the mark to the first remaining rule: with A, B (default) and C,
    // removing B makes A the default.
    if (was_default && !rules.empty()) rules.front().IsDefault = true;
    break;
  }
  return SaveLocked();
}

Result<bool> Store::UpdateRule(const Rule& r, RuleNames names) {
  if (auto s = CheckRule(r); !s) return std::unexpected(s.error());
  std::unique_lock lock(mutex_);
  // The rule's own ID is left out of the comparison, so saving a rule under its unchanged name is
  // no conflict.
  if (names == RuleNames::Unique && NameTakenLocked(r.ID, r.Name)) return std::unexpected(NameTaken(r.Name));
  auto target = std::find_if(conf_.Rules.begin(), conf_.Rules.end(), [&](const Rule& x) { return x.ID == r.ID; });
  // An update of a rule that is not there must not take the default mark from the others.
  if (target == conf_.Rules.end()) return false;
  if (r.IsDefault)
    for (auto& x : conf_.Rules) x.IsDefault = false;
  *target = r;
  if (auto s = SaveLocked(); !s) return std::unexpected(s.error());
  return true;
}

// The caller must hold mutex_, shared or exclusive. Names are compared byte for byte, so "Test"
// and "test" differ.
bool Store::NameTakenLocked(std::string_view id, std::string_view name) const {
  for (const auto& r : conf_.Rules)
    if (r.ID != id && r.Name == name) return true;
  return false;
}

bool Store::IsExistRule(std::string_view id, std::string_view name) const {
  std::shared_lock lock(mutex_);
  return NameTakenLocked(id, name);
}

std::string Store::GetBrevantURL() {
  // This getter may write conf_ and the file, so it needs the exclusive lock even when the value
  // is already set.
  std::unique_lock lock(mutex_);
  if (conf_.BrevantURL.empty()) {
    conf_.BrevantURL = brevant_default_;
    (void)SaveLocked();  // a failed save is logged; the value is served from memory
  }
  return conf_.BrevantURL;
}

Store& Conf() {
  // Built on first use, and C++ guarantees that concurrent first calls construct it once.
  static Store store;
  return store;
}

void Init(const fs::path& file) {
  if (auto s = Conf().Load(file); !s) {
    spdlog::critical("{}", s.error().Message());
    // Flushes and closes the loggers so that the critical message is written before the process
    // ends.
    spdlog::shutdown();
    std::exit(EXIT_FAILURE);
  }
}

}  // namespace dastrin::config
