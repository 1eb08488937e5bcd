/*
 * Keeps the current interface language and serves numbered messages in it. SetLanguage normalises
 * a name and stores its index, which TrDynamic reads on each call. GetSystemLang only reports what
 * the environment suggests; it takes a SetLanguage call to make that the current language.
 */
#include "talvex/formats/i18n/ui18n.h"
#include "common/strings.h"

#include <atomic>
#include <cstdlib>

#include <spdlog/spdlog.h>

namespace talvex::ui18n {

namespace {

// The verbs must agree between languages because MsgId counts arguments against the English text
// only.
constexpr bool CatalogueSound() {
  for (size_t i = 0; i < std::size(kCatalogue); ++i) {
    const auto& e = kCatalogue[i];
    if (e.en.empty() || e.zh.empty()) return false;
    if (!i18n::SameVerbs(e.en, e.zh)) return false;
    for (size_t j = i + 1; j < std::size(kCatalogue); ++j)
      if (kCatalogue[j].id == e.id) return false;
  }
  return true;
}
static_assert(CatalogueSound(), "catalogue: empty text, duplicate id or verbs that differ between languages");

// The two registered languages; the current one is an index so readers on any task see a whole value.
enum Lang : int { kEn = 0, kZh = 1 };
std::atomic<int> g_current{kZh};

int LangIndex(std::string_view lang) {
  if (lang == kEnUs) return kEn;
  if (lang == kZhCn) return kZh;
  return -1;
}

std::string Lower(std::string_view s) { return common::AsciiLower(s); }

}  // namespace

std::string_view Text(std::string_view lang, int id) {
  int li = LangIndex(lang);
  const CatalogueEntry* e = FindEntry(id);
  if (li < 0 || e == nullptr) return {};
  return li == kEn ? e->en : e->zh;
}

// The language is loaded once per call, so a concurrent SetLanguage cannot mix two languages in
// one message. An unknown id gives an empty string without a log entry.
std::string TrDynamic(int id, const std::vector<common::GoValue>& args) {
  const CatalogueEntry* e = FindEntry(id);
  if (e == nullptr) return {};
  std::string_view text = g_current.load(std::memory_order_acquire) == kEn ? e->en : e->zh;
  return common::GoSprintf(text, args);
}

common::Status SetLanguage(std::string_view name) {
  std::string lang = Lower(name);
  if (lang == "en") lang = kEnUs;
  else if (lang == "zh") lang = kZhCn;
  int li = LangIndex(lang);
  // Returning before the store keeps the previous language in force after an unknown name.
  if (li < 0) {
    spdlog::error(common::GoSprintf("Load %s map failed", {lang}));
    return std::unexpected(common::Error(common::GoSprintf("unsupport lan: %s", {lang})));
  }
  g_current.store(li, std::memory_order_release);
  return {};
}

std::string CurrentLanguage() {
  return std::string(g_current.load(std::memory_order_acquire) == kEn ? kEnUs : kZhCn);
}

std::string LocaleTag(std::string_view locale) {
  // Without a codeset or modifier the cut is npos and the whole value is kept; "de_DE@euro"
  // becomes "de-DE".
  size_t cut = locale.find_first_of(".@");
  std::string tag(locale.substr(0, cut));
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

common::Result<std::string> GetSysUILan() {
  // POSIX precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG; an empty value counts as unset.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // The first variable set decides, even if the catalogue lacks its language; later ones are not
    // tried.
    if (v != nullptr && *v != '\0') return LocaleTag(v);
  }
  return std::unexpected(common::Error("cann't get the language of the current system"));
}

std::string GetSystemLang() {
  std::string name;
  if (auto lan = GetSysUILan()) {
    name = *lan;
  } else {
    spdlog::warn("Fail to load system language, will use default: " + CurrentLanguage());
  }
  name = Lower(name);
  // LANG=zh_CN.UTF-8 arrives here as "zh-cn" and matches. "en_GB" becomes "en-gb", which has no
  // catalogue, so the current language is returned, as it is when no variable was set.
  if (LangIndex(name) >= 0) return name;
  return CurrentLanguage();
}

}  // namespace talvex::ui18n
