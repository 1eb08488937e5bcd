/*
 * Turns a server specification and the environment into settings for the timestamp client. The
 * built-in table is rebuilt on each lookup with the environment's addresses laid over it, then the
 * specification is either taken as a pair of addresses or matched by name against the rows. The
 * resulting two lists feed the client configuration, which also takes its timeout and extra trust
 * file from the environment. Malformed overrides are skipped without an error, leaving the
 * defaults in place.
 */
#include "talvex/formats/timestamp/servers.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/strings.h"

namespace talvex::timestamp {

namespace {

// The result is a view into the caller's text, so it must not outlive it. Text made only of blanks
// gives an empty view.
std::string_view Trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// Empty pieces are kept, which the callers' size checks rely on: "a,b," gives three pieces, and an
// empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A variable set to an empty text counts as unset.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// "2006/01/02 15:04:05 " in local time, the plain logger's prefix.
std::string DatePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

std::vector<TimestampServer> TimestampServers() {
  std::vector<TimestampServer> rows = {
      {"Orvalmark", "http://timestamp.orvalmark.com/authenticode", "http://timestamp.orvalmark.com/rfc3161"},
      {"Comodo", "http://timestamp.comodoca.com/authenticode", "http://timestamp.comodoca.com/"},
      {"DigiCert", "http://timestamp.digicert.com", "http://timestamp.digicert.com"},
      {"Globalsign", "http://timestamp.globalsign.com/scripts/timstamp.dll",
       "http://timestamp.globalsign.com/?signature=sha2"},
      {"Entrust", "http://timestamp.entrust.net/TSS/AuthenticodeTS", "http://timestamp.entrust.net/TSS/RFC3161sha2TS"},
      {"GoDaddy", "http://tsa.starfieldtech.com", "http://tsa.starfieldtech.com"},
  };
  if (const char* o = Env("TALVEX_TSA_SERVERS")) {
    for (auto entry : Split(o, ';')) {
      // Only the first '=' separates name from addresses, so an address may itself contain one, as
      // in "?signature=sha2". A ',' or ';' inside an address would split it.
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      auto urls = Split(entry.substr(eq + 1), ',');
      if (urls.size() != 2) continue;
      const std::string name = common::AsciiLower(Trim(entry.substr(0, eq)));
      // An unknown name changes nothing, since rows are replaced but not added. If a name occurs
      // twice, the later entry wins.
      for (auto& r : rows) {
        if (common::AsciiLower(r.Name) != name) continue;
        r.URL = std::string(Trim(urls[0]));
        r.RFC3161Url = std::string(Trim(urls[1]));
      }
    }
  }
  return rows;
}

ServerLists GetTimestampByName(std::string_view spec) {
  const auto rows = TimestampServers();
  auto pieces = Split(spec, ',');
  if (pieces.size() == 2 && (pieces[0].starts_with("https://") || pieces[0].starts_with("http://"))) {
    return {{std::string(pieces[0])}, {std::string(pieces[1])}};
  }
  ServerLists out;
  for (auto p : pieces) {
    // For "digicert, Comodo" the lists hold DigiCert's addresses, then Comodo's. Unknown names are
    // passed over as long as another one matches, and a repeated name adds its row again.
    const std::string name = common::AsciiLower(Trim(p));
    for (const auto& r : rows) {
      if (common::AsciiLower(r.Name) != name) continue;
      out.Legacy.push_back(r.URL);
      out.RFC3161.push_back(r.RFC3161Url);
    }
  }
  // Both lists grow together, so testing one is enough. Row 0 carries any override already applied
  // by TimestampServers.
  if (out.Legacy.empty()) out = {{rows[0].URL}, {rows[0].RFC3161Url}};
  return out;
}

common::tsp::TimestampConfig ClientConfig(std::string_view spec) {
  auto lists = GetTimestampByName(spec);
  common::tsp::TimestampConfig conf;
  conf.URLs = std::move(lists.RFC3161);
  conf.MsURLs = std::move(lists.Legacy);
  if (const char* t = Env("TALVEX_TSA_TIMEOUT")) {
    char* end = nullptr;
    double s = std::strtod(t, &end);
    // The whole text must be a number within the range, otherwise the client's default stays:
    // "2.5" gives 2500 ms, while "30s" and "-1" are ignored. Checking the range first also keeps
    // the cast within bounds.
    if (end && *end == '\0' && s > 0 && s <= 3600) {
      conf.Timeout = std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
    }
  }
  if (const char* f = Env("TALVEX_TSA_CAFILE")) conf.TrustAnchors.ca_files.emplace_back(f);
  conf.Warn = [](std::string_view text) {
    // Prefix and text go out in a single write so that other output to the stream does not land
    // between them. No newline is added here.
    std::string line = DatePrefix();
    line.append(text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  return conf;
}

}  // namespace talvex::timestamp
