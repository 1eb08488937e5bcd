#pragma once
// talvex's numbered catalogue: English ("en-us") and Simplified Chinese ("zh-cn"), the current language and
// the system language.
//
//   talvex::ui18n::Tr(1406, err)      -> "操作员测试失败: <err>" in zh-cn, "fail to test, <err>" in en-us
//
// A literal id is checked at build time: an id outside the catalogue, or a number of arguments that differs
// from the verbs of its text, does not compile. TrDynamic serves ids only known at run time.
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/gotext.h"
#include "talvex/formats/i18n/catalogue.h"
#include "talvex/formats/i18n/verbs.h"

namespace talvex::ui18n {

inline constexpr std::string_view kEnUs = "en-us";
inline constexpr std::string_view kZhCn = "zh-cn";

constexpr const CatalogueEntry* FindEntry(int id) {
  for (const auto& e : kCatalogue)
    if (e.id == id) return &e;
  return nullptr;
}

// A message id checked against the catalogue and against the number of arguments it is given with.
template <typename... Args>
struct MsgId {
  int value;
  consteval MsgId(int id) : value(id) {
    const CatalogueEntry* e = FindEntry(id);
    if (e == nullptr) throw "message id is not in the catalogue";
    if (i18n::CountVerbs(e->en) != sizeof...(Args)) throw "wrong number of arguments for this message";
  }
};

// The text of `id` in the current language, formatted with `args` (Go's fmt.Sprintf rules).
std::string TrDynamic(int id, const std::vector<common::GoValue>& args = {});

template <typename... Args>
std::string Tr(MsgId<std::type_identity_t<Args>...> id, Args&&... args) {
  return TrDynamic(id.value, std::vector<common::GoValue>{common::GoValue(std::forward<Args>(args))...});
}

// The unformatted text of `id` in `lang` ("en-us" or "zh-cn"); empty for an unknown id or language.
std::string_view Text(std::string_view lang, int id);

// Makes `name` the current language: lower-cased, "en" -> "en-us", "zh" -> "zh-cn". A language without
// catalogue logs "Load %s map failed" and gives "unsupport lan: %s"; the current language stays.
common::Status SetLanguage(std::string_view name);

// The current language, "zh-cn" until changed.
std::string CurrentLanguage();

// The user's interface language from LC_ALL, LC_MESSAGES or LANG (the first one set), as a language tag:
// "zh_CN.UTF-8" -> "zh-CN". Fails when none is set.
common::Result<std::string> GetSysUILan();

// The catalogue language matching the system language ("zh-cn", "en-us"), else the current language.
std::string GetSystemLang();

// A POSIX locale value as a language tag: codeset and modifier dropped, '_' -> '-' ("zh_CN.UTF-8" -> "zh-CN").
std::string LocaleTag(std::string_view locale);

}  // namespace talvex::ui18n
