#pragma once
// The library catalogue: error texts keyed by their Simplified-Chinese wording, always rendered in
// Simplified Chinese whatever the numbered catalogue's language is. Callers put the text in front of the
// cause: Message("不支持的文件类型").Wrap(cause) -> "不支持的文件类型: <cause>".
//
// A literal key is checked at build time. Keys are the catalogue's ids, which are not always the text:
// "MD5、SHA1写入失败 " (ends in a blank) and "读取cabinet原签名数据发生错误" (its text carries "%v, %d, %d").
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/gotext.h"
#include "talvex/formats/i18n/messages.h"

namespace talvex::message {

constexpr const MessageEntry* FindMessage(std::string_view id) {
  for (const auto& e : kMessages)
    if (e.id == id) return &e;
  return nullptr;
}

class Message {
 public:
  consteval Message(const char* id) : id_(id) {
    if (FindMessage(id_) == nullptr) throw "message key is not in the library catalogue";
  }

  // For a key only known at run time. The viewed text must outlive the Message.
  static Message Unchecked(std::string_view id) { return Message(id, 0); }

  // The key itself.
  std::string_view String() const { return id_; }
  // The Chinese text; for an unknown key (Unchecked only) the key itself, logged as an error.
  std::string Tr() const;
  // Tr() with its printf verbs filled.
  std::string Format(const std::vector<common::GoValue>& args) const;
  // An error whose message is Tr().
  common::Error TrErr() const;
  // "Tr(): cause", with the cause kept as the error's cause.
  common::Error Wrap(const common::Error& cause) const;

 private:
  Message(std::string_view id, int) : id_(id) {}
  std::string_view id_;
};

// The English text of a key; empty when the row has none or the key is unknown. Never shown to users.
std::string_view EnglishText(std::string_view id);

}  // namespace talvex::message
