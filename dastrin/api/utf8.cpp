/*
 * Finds and repairs invalid UTF-8 in a protobuf message by walking its fields through reflection,
 * so new message types need no code here. HasInvalidUtf8 changes nothing and stops at the first
 * bad string, which lets a sender skip copying a message that needs no repair.
 */
#include "dastrin/api/utf8.h"

#include <cstdint>
#include <vector>

namespace dastrin::api {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// TYPE_STRING leaves out bytes fields, which share the C++ string type but may hold arbitrary
// data.
bool IsText(const FieldDescriptor* f) { return f->type() == FieldDescriptor::TYPE_STRING; }

// Stores what `visit` returns for each invalid string and leaves valid ones unwritten; nested
// messages are handled by recursion.
template <typename Visit>
void ForEachText(Message& m, const Visit& visit) {
  const auto* refl = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields gives just the fields that are set, so MutableMessage below does not create empty
  // submessages.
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
