#pragma once
// Two enumerations of the local API whose names and numbers the configuration file and the
// certificate summaries store. Written by hand until the API schema is generated.
#include <cstdint>
#include <optional>
#include <string_view>

namespace dastrin::api {

enum class CertSource : int32_t { All = 0, Local = 1, Mirelle = 2, Pellion = 3, Share = 4, Other = 5 };

enum class TimestampType : int32_t { Default = 0, Custom = 1 };

// "All", "Local", "Mirelle", "Pellion", "Share", "Other"; empty for a value outside the enumeration.
std::string_view CertSourceName(CertSource s);
std::optional<CertSource> CertSourceFromName(std::string_view name);

std::string_view TimestampTypeName(TimestampType t);

}  // namespace dastrin::api
