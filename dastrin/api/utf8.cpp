#include "dastrin/api/utf8.h"

#include <cstdint>
#include <vector>

namespace dastrin::api {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Length of the well-formed sequence at s[i], or 0 (RFC 3629: no overlongs, no surrogates, <= U+10FFFF).
size_t SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool IsText(const FieldDescriptor* f) { return f->type() == FieldDescriptor::TYPE_STRING; }

template <typename Visit>
void ForEachText(Message& m, const Visit& visit) {
  const auto* refl = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (IsText(f)) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) {
          std::string v = refl->GetRepeatedString(m, f, i);
          if (!IsValidUtf8(v)) refl->SetRepeatedString(&m, f, i, visit(v));
        }
      } else {
        std::string v = refl->GetString(m, f);
        if (!IsValidUtf8(v)) refl->SetString(&m, f, visit(v));
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) ForEachText(*refl->MutableRepeatedMessage(&m, f, i), visit);
      } else {
        ForEachText(*refl->MutableMessage(&m, f), visit);
      }
    }
  }
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool HasInvalidUtf8(const Message& m) {
  const auto* refl = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (IsText(f)) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i)
          if (!IsValidUtf8(refl->GetRepeatedString(m, f, i))) return true;
      } else if (!IsValidUtf8(refl->GetString(m, f))) {
        return true;
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i)
          if (HasInvalidUtf8(refl->GetRepeatedMessage(m, f, i))) return true;
      } else if (HasInvalidUtf8(refl->GetMessage(m, f))) {
        return true;
      }
    }
  }
  return false;
}

void RepairUtf8(Message& m) {
  ForEachText(m, [](const std::string& v) { return ToValidUtf8(v); });
}

}  // namespace dastrin::api
