/*
 * Turns catalogue ids into text in the current language. A language request is parsed into
 * weighted tags, and the first tag that fits one of the three languages decides which one a
 * Localizer uses. Texts are found through an index built once from the catalogue, and templates
 * are filled from the caller's data. The current language is an immutable object behind an atomic
 * shared pointer, so readers take no lock of their own and keep a consistent object while
 * SetLangLocalizer swaps in another.
 */
#include "dastrin/foundation/message.h"
#include "common/strings.h"

#include <atomic>
#include <cctype>
#include <unordered_map>
#include <vector>

#include <spdlog/spdlog.h>

#include "dastrin/foundation/pkcs11_text.h"

namespace dastrin::message {

namespace {

struct Entry {
  const CatalogueRow* row;
  // Template keys of the zh, en and tw texts (indexed by Language); parsed once, at first use.
  std::vector<std::string> keys[3];
};

// Built on first use, with other threads waiting for it, and constant afterwards, so lookups need
// no lock.
const std::unordered_map<std::string_view, Entry>& Index() {
  static const std::unordered_map<std::string_view, Entry> index = [] {
    std::unordered_map<std::string_view, Entry> m;
    for (const auto& row : kCatalogue) {
      Entry e{&row, {}};
      // The order must match the Language values, because Localize picks the key list by that
      // number. The fallback to the id must match TextOf, or the keys would belong to another
      // text.
      std::string_view texts[3] = {row.zh.empty() ? row.id : row.zh, row.en, row.tw};
      for (int i = 0; i < 3; ++i)
        if (auto k = common::TemplateKeys(texts[i])) e.keys[i] = std::move(*k);
      // If an id occurs twice, the first row is kept.
      m.emplace(row.id, std::move(e));
    }
    return m;
  }();
  return index;
}

std::string Lower(std::string_view s) { return common::AsciiLower(s); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a language tag into lower-case subtags; empty when it is not a well-formed tag.
std::vector<std::string> Subtags(std::string_view tag) {
  std::vector<std::string> parts;
  size_t i = 0;
  // Running up to and including the end gives a trailing separator an empty last subtag, so "en-"
  // is refused, as is an empty tag. "zh-Hant-TW" gives zh, hant, tw.
  while (i <= tag.size()) {
    size_t j = tag.find_first_of("-_", i);
    if (j == std::string_view::npos) j = tag.size();
    std::string_view p = tag.substr(i, j - i);
    if (p.empty() || p.size() > 8) return {};
    for (char c : p)
      if (!std::isalnum(static_cast<unsigned char>(c))) return {};
    parts.push_back(Lower(p));
    i = j + 1;
  }
  if (parts.empty() || parts[0].size() < 2) return {};
  for (char c : parts[0])
    if (!std::isalpha(static_cast<unsigned char>(c))) return {};
  return parts;
}

// Needs at least one subtag, which ParseAcceptLanguage ensures. For Chinese the first deciding
// subtag wins: "zh-Hans-HK" stops at hans and gives Zh, while "zh-SG" has none and falls through
// to Zh.
std::optional<Language> MatchTag(const std::vector<std::string>& tag) {
  if (tag[0] == "en") return Language::En;
  if (tag[0] != "zh") return std::nullopt;
  for (size_t i = 1; i < tag.size(); ++i) {
    const auto& s = tag[i];
    if (s == "hant" || s == "tw" || s == "hk" || s == "mo") return Language::Tw;
    if (s == "hans") return Language::Zh;
  }
  return Language::Zh;
}

struct Request {
  std::vector<std::string> tag;
  double q;
};

// An accept-language list; none when any entry does not parse.
std::optional<std::vector<Request>> ParseAcceptLanguage(std::string_view s) {
  std::vector<Request> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view entry = Trim(s.substr(i, j - i));
    // Advances before the `continue` below; otherwise an empty entry, as in "en,,zh", would loop
    // forever.
    i = j + 1;
    if (entry.empty()) continue;
    double q = 1.0;
    size_t semi = entry.find(';');
    std::string_view tag = Trim(entry.substr(0, semi));
    if (semi != std::string_view::npos) {
      std::string_view w = Trim(entry.substr(semi + 1));
      if (!w.starts_with("q=") && !w.starts_with("Q=")) return std::nullopt;
      std::string num(Trim(w.substr(2)));
      char* end = nullptr;
      q = std::strtod(num.c_str(), &end);
      // An empty number needs its own test: strtod stops at the terminator there too, so the check
      // on `end` alone would accept it. Trailing text such as "0.5x" is refused.
      if (num.empty() || *end != '\0' || q < 0 || q > 1) return std::nullopt;
    }
    // The wildcard is dropped only after its weight has been checked, so "*;q=2" still rejects the
    // whole list.
    if (tag == "*") continue;
    auto parts = Subtags(tag);
    if (parts.empty()) return std::nullopt;
    // A weight of 0 excludes the language, but its tag must still be well formed.
    if (q > 0) out.push_back({std::move(parts), q});
  }
  // Stable, so equal weights keep the order of the request: "fr;q=0.5,en,zh" becomes en, zh, fr.
  std::stable_sort(out.begin(), out.end(), [](const Request& a, const Request& b) { return a.q > b.q; });
  return out;
}

std::string_view TextOf(const CatalogueRow& row, Language l) {
  switch (l) {
    case Language::En: return row.en;
    case Language::Tw: return row.tw;
    case Language::Zh: break;
  }
  return row.zh.empty() ? row.id : row.zh;
}

// Starts with a Simplified Chinese localizer and an empty language string, so Get has an object to
// return before any language is set.
struct State {
  std::atomic<std::shared_ptr<const Current>> current{std::make_shared<const Current>(Current{"", Localizer("zh")})};
};

State& GlobalState() {
  static State s;
  return s;
}

}  // namespace

Language MatchLanguage(std::string_view request) {
  auto reqs = ParseAcceptLanguage(request);
  if (!reqs) return Language::Zh;
  for (const auto& r : *reqs)
    if (auto l = MatchTag(r.tag)) return *l;
  return Language::Zh;
}

std::string Localizer::Localize(std::string_view id, const common::TemplateData* data) const {
  const auto& index = Index();
  auto it = index.find(id);
  if (it == index.end()) {
    spdlog::error("message: id not in the catalogue: {}", std::string(id));
    return std::string(id);
  }
  std::string_view text = TextOf(*it->second.row, language_);
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  // Works on a copy, since the caller's data is const and missing keys have to be added to it.
  common::TemplateData filled;
  if (data) filled = *data;
  for (const auto& k : it->second.keys[static_cast<int>(language_)])
    if (filled.find(k) == filled.end()) filled.emplace(k, "<no value>");
  auto out = common::RenderTemplate(text, filled);
  // A text that cannot be rendered is returned with its placeholders unfilled, so the user still
  // sees a message.
  if (!out) {
    spdlog::error("message: cannot render {}: {}", std::string(id), out.error().Message());
    return std::string(text);
  }
  return std::move(*out);
}

std::shared_ptr<const Current> Get() { return GlobalState().current.load(); }

// The new object is complete before it is stored; callers still holding the old one keep it alive
// through their shared pointer.
void SetLangLocalizer(std::string_view lang) {
  std::string l(lang.empty() ? "zh" : lang);
  auto next = std::make_shared<const Current>(Current{l, Localizer(l)});
  GlobalState().current.store(std::move(next));
  (void)ui18n::SetLanguage(l);  // a refused language keeps the PKCS#11 texts as they were
}

std::string Lang() { return Get()->lang; }

std::optional<Message> Message::Find(std::string_view id) {
  auto it = Index().find(id);
  if (it == Index().end()) return std::nullopt;
  // Takes the id from the catalogue row, not the argument: Message holds only a view, and the
  // caller's buffer may not outlive it.
  return Message(RuntimeTag{}, it->second.row->id);
}

// The temporary pointer from Get lives until the end of the expression, so a concurrent language
// switch cannot destroy the localizer during the call.
std::string Message::Tr() const { return Get()->loc.Localize(id_); }

common::Error Message::TrErr() const { return common::Error(Tr()); }

std::string Message::Localize(const common::TemplateData& data) const { return Get()->loc.Localize(id_, &data); }

}  // namespace dastrin::message
