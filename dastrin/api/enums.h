#pragma once
// Name and value tables of the local API's enumerations, read from the generated descriptors. Unlike
// the generated _Name/_Parse, a number without a name prints as its decimal digits and a word that is
// no name reads as 0, the value an absent field has.
#include <string>
#include <string_view>

#include <google/protobuf/generated_enum_reflection.h>

namespace dastrin::api {

template <typename E>
std::string EnumString(int value) {
  if (const auto* v = google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(value)) return v->name();
  return std::to_string(value);
}

template <typename E>
std::string EnumString(E value) {
  return EnumString<E>(static_cast<int>(value));
}

template <typename E>
E EnumValue(std::string_view word) {
  const auto* v = google::protobuf::GetEnumDescriptor<E>()->FindValueByName(std::string(word));
  return static_cast<E>(v ? v->number() : 0);
}

}  // namespace dastrin::api
