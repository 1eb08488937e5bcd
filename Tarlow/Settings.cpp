/*
 * Turns environment variables into setting values; a variable that is not set gives an empty
 * result, not an error.
 */
#include "Tarlow/Settings.h"

#include <cstdlib>
#include <string_view>

#include "Tarlow/Rtl.h"

namespace tarlow {

std::vector<std::string> ThumbprintSetting(const char* variable) {
  std::vector<std::string> out;
  const char* v = std::getenv(variable);
  if (!v) return out;
  // Trailing blanks are cut before the empty test, so "ab , ,cd" gives AB and CD with no blank
  // entry between.
  for (std::string item : ExtractStrings(",", " \t", v)) {
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.pop_back();
    if (!item.empty()) out.push_back(UpperCase(item));
  }
  return out;
}

std::vector<std::string> TestCAThumbprints() { return ThumbprintSetting("TARLOW_TEST_CA"); }
std::vector<std::string> CodeVerificationRoots() { return ThumbprintSetting("TARLOW_MSCV_ROOT"); }

std::string CertDataFolder() {
  const char* v = std::getenv("TARLOW_CERTDATA");
  return v ? std::string(v) : std::string();
}

}  // namespace tarlow
