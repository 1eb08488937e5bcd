#pragma once
// dastrin's configuration file: one XML document loaded once at start-up (or created), answered from
// memory, and rewritten whole (temporary file + rename) after every change.
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace dastrin::config {

// Host (with optional port) of the certificate-management service written into a new file.
inline constexpr std::string_view kDefaultBrevantURL = "brevant.orvalmark.com";

struct ServerConfig {
  std::string Name;          // "Mirelle" or "Pellion"; the key of the entry
  std::string Addr;          // host and port as the user entered it
  std::string OperatorHash;  // attribute "Operator": upper-case SHA-1 thumbprint, empty until installed
  bool operator==(const ServerConfig&) const = default;
};

struct Rule {
  std::string ID;            // version-4 UUID given by AddRule
  std::string Name;
  std::string CertHash;      // attribute "Cert"
  std::string CN;
  std::string SHA2CertHash;  // attribute "Sha2Cert"
  std::string SHA2CN;        // attribute "Sha2CN"
  std::string Desc;
  std::string InfoURL;       // attribute "InfoUrl"
  std::string Timestamp;     // see GetTimestampByName
  int32_t TimestampType = 0;
  std::string FileExts;
  std::string EnumSubDir;    // "1" or "0"
  std::string SkipSgined;    // "1" or "0"; the spelling is part of the file form
  std::string CreateAt;      // attribute "Time": local "YYYY-MM-DD hh:mm:ss"
  std::string For;           // a CertSource name
  bool IsDefault = false;
  bool operator==(const Rule&) const = default;
};

struct Config {
  std::string FileExts;
  std::string UUID;
  std::vector<ServerConfig> Servers;
  std::vector<Rule> Rules;
  std::string Language;
  std::string BrevantURL;
  bool operator==(const Config&) const = default;

  // The file form. Fails when a value holds a character an XML 1.0 document cannot carry.
  common::Result<std::string> Marshal() const;
};

common::Result<Config> Unmarshal(std::string_view data);
common::Result<Config> ReadConfig(const std::filesystem::path& file);

// A fresh version-4 UUID, 36 lower-case characters.
common::Result<std::string> NewUUID();
// The current local time as "YYYY-MM-DD hh:mm:ss".
std::string LocalTimeText();

// Whether a rule change must keep rule names unique, and the error kind when it would not.
enum class RuleNames { Any, Unique };
inline constexpr int kRuleNameTaken = 0x524e4d;

// One configuration with its lock. Every change is saved before the exclusive lock is released;
// a change whose save fails stays in memory (served from there, written by the next good save)
// and the failure is returned.
class Store {
 public:
  explicit Store(std::string brevant_default = std::string(kDefaultBrevantURL));
  // The host written when the setting is empty (the service's own setting); call before Load.
  void SetBrevantDefault(std::string host);

  // Loads `file`, or creates it when missing (its folder must exist). Errors carry the start-up texts.
  common::Status Load(const std::filesystem::path& file);
  std::filesystem::path Path() const;
  Config Snapshot() const;

  std::string GetLanguage() const;
  common::Status SetLanguage(const std::string& lang);
  common::Status SetServerAddr(const std::string& platform, const std::string& addr);
  std::string GetServerAddr(std::string_view platform) const;
  common::Status SetServerConfig(const ServerConfig& s);
  std::optional<ServerConfig> GetServerConfig(std::string_view name) const;
  std::map<std::string, bool> IsServerAvaiable() const;
  std::vector<Rule> GetRules() const;
  std::optional<Rule> GetRule(std::string_view id) const;
  // Gives `r` a new ID and creation time; with IsDefault set it becomes the only default. With
  // RuleNames::Unique a name another rule has is refused (kRuleNameTaken), checked under the same lock as
  // the change, so two callers can never both take one name.
  common::Status AddRule(Rule& r, RuleNames names = RuleNames::Any);
  common::Status DeleteRule(std::string_view id);
  // Replaces the rule with r.ID (with IsDefault set it becomes the only default) and answers true; an ID no
  // rule has changes nothing, writes nothing and answers false. Names as for AddRule.
  common::Result<bool> UpdateRule(const Rule& r, RuleNames names = RuleNames::Any);
  bool IsExistRule(std::string_view id, std::string_view name) const;
  // Stores and saves the default host first when the setting is empty.
  std::string GetBrevantURL();

 private:
  common::Status SaveLocked() const;
  bool NameTakenLocked(std::string_view id, std::string_view name) const;

  mutable std::shared_mutex mutex_;
  Config conf_;
  std::filesystem::path dir_;
  std::string file_;
  std::string brevant_default_;
};

// The configuration of the process.
Store& Conf();
// Loads or creates the file at start-up; a failure is logged at the most severe level and ends the process.
void Init(const std::filesystem::path& file);

}  // namespace dastrin::config
