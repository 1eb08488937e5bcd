#pragma once
// dastrin's localized texts. A message id is the Simplified-Chinese wording of the text; the current
// language (one immutable object, replaced whole by SetLangLocalizer) picks the text to return.
//
//   message::Message("签名成功").Tr()
//   message::Message("【签名】开始签名{{.FileName}}").Localize({{"FileName", name}})
//
// A Message made from a literal is checked at compile time: an id outside the catalogue does not build.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/gotext.h"
#include "dastrin/foundation/catalogue.h"

namespace dastrin::message {

consteval bool IsCatalogued(std::string_view id) {
  for (const auto& row : kCatalogue)
    if (row.id == id) return true;
  return false;
}

enum class Language { Zh, En, Tw };

// Resolves a language request: an accept-language list ("en", "zh-TW", "fr,en;q=0.5"). English for
// "en*", Traditional Chinese for Chinese in Taiwan, Hong Kong, Macao or the Hant script, Simplified
// Chinese for other Chinese; nothing matching (or a list that does not parse) gives Simplified Chinese.
Language MatchLanguage(std::string_view request);

class Localizer {
 public:
  explicit Localizer(std::string_view request) : language_(MatchLanguage(request)) {}
  Language language() const { return language_; }
  // The id's text in this language with "{{.Key}}" filled from `data` (a key without a value, or
  // every key when `data` is null, becomes "<no value>"). An id outside the catalogue is returned
  // as it is, and logged.
  std::string Localize(std::string_view id, const common::TemplateData* data = nullptr) const;

 private:
  Language language_;
};

// The current language: the localizer and the language string it was made from.
struct Current {
  std::string lang;  // empty until the first SetLangLocalizer
  Localizer loc;
};
std::shared_ptr<const Current> Get();

// Switches the language ("" means "zh") and the PKCS#11 texts with it. A PKCS#11 language that is
// refused leaves those texts as they were.
void SetLangLocalizer(std::string_view lang);
// The language string last given to SetLangLocalizer.
std::string Lang();

class Message {
 public:
  consteval Message(const char* id) : id_(id) {
    if (!IsCatalogued(id_)) throw "message id not in the catalogue";
  }
  // An id known only at run time; none when the catalogue does not hold it.
  static std::optional<Message> Find(std::string_view id);

  std::string_view String() const { return id_; }
  std::string Tr() const;
  common::Error TrErr() const;
  std::string Localize(const common::TemplateData& data) const;

 private:
  struct RuntimeTag {};
  Message(RuntimeTag, std::string_view id) : id_(id) {}
  std::string_view id_;
};

}  // namespace dastrin::message
