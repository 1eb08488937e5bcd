/*
 * Looks up library messages by key and turns them into text or errors. Format, TrErr and Wrap all
 * build on Tr, and the table itself is checked while compiling.
 */
#include "talvex/formats/i18n/message.h"

#include <spdlog/spdlog.h>

#include "talvex/formats/i18n/verbs.h"

namespace talvex::message {

namespace {

// FindMessage returns the first row with a matching id, so a duplicate key would hide the later
// row.
constexpr bool MessagesSound() {
  for (size_t i = 0; i < std::size(kMessages); ++i) {
    const auto& e = kMessages[i];
    if (e.id.empty() || e.zh.empty()) return false;
    if (!i18n::VerbsOf(e.zh).ok) return false;
    if (!e.en.empty() && !i18n::SameVerbs(e.en, e.zh)) return false;
    for (size_t j = i + 1; j < std::size(kMessages); ++j)
      if (kMessages[j].id == e.id) return false;
  }
  return true;
}
static_assert(MessagesSound(), "library catalogue: empty text, duplicate key or verbs that differ");

}  // namespace

std::string Message::Tr() const {
  if (const MessageEntry* e = FindMessage(id_)) return std::string(e->zh);
  spdlog::error("message key not in the library catalogue: " + std::string(id_));
  return std::string(id_);
}

std::string Message::Format(const std::vector<common::GoValue>& args) const {
  return common::GoSprintf(Tr(), args);
}

common::Error Message::TrErr() const { return common::Error(Tr()); }

// Tr() goes in with its verbs unfilled; a row such as the cabinet one with "%v, %d, %d" needs
// Format instead.
common::Error Message::Wrap(const common::Error& cause) const { return common::Error::Wrap(cause, Tr()); }

std::string_view EnglishText(std::string_view id) {
  const MessageEntry* e = FindMessage(id);
  return e ? e->en : std::string_view{};
}

}  // namespace talvex::message
