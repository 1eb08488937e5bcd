#pragma once
// Texts of PKCS#11 return values (CK_RV) in English, Simplified and Traditional Chinese, with one
// selected language for the whole process. The message catalogue switches it along with its own.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/gotext.h"

namespace dastrin::ui18n {

struct ReturnCodeText {
  uint32_t code;
  std::string_view name;  // the standard's name, e.g. "CKR_PIN_INCORRECT"
  std::string_view zh;
  std::string_view en;
  std::string_view tw;
};

// The 88 return values with a text, in code order.
std::span<const ReturnCodeText> Table();

// "en-us"/"en_us"/"en", "zh-cn"/"zh_cn"/"zh", "zh-tw"/"zh_tw", any case. Anything else is refused
// with "unsupport lan: <name>" and the selected language stays.
common::Status SetLanguage(std::string_view lang);
// The selected language's name, initially "zh-cn".
std::string_view Language();

// The code's text in the selected language, formatted printf-style with `args` when there are any.
// A code without an entry gives a text naming the code, never an empty one.
std::string Tr(uint32_t code, std::initializer_list<common::GoValue> args = {});

}  // namespace dastrin::ui18n
