// The program's resources: the certificate collections built into it (certdata.cpp, generated when the
// program is built), or those of the TARLOW_CERTDATA folder.
#include <cstring>
#include <stdexcept>

#include "Tarlow/CertBag.h"
#include "Tarlow/Rtl.h"
#include "Tarlow/Settings.h"

namespace tarlow {

namespace certdata {
struct Resource {
  const char* name;
  const char* type;
  const unsigned char* data;
  size_t size;
};
extern const Resource kResources[];
extern const size_t kResourceCount;
}  // namespace certdata

std::optional<std::string> LoadResource(std::string_view Name, std::string_view Type) {
  const std::string name = UpperCase(Name), type = UpperCase(Type);
  for (size_t i = 0; i < certdata::kResourceCount; ++i) {
    const auto& r = certdata::kResources[i];
    if (UpperCase(r.name) != name || UpperCase(r.type) != type) continue;
    if (const std::string folder = CertDataFolder(); !folder.empty()) {
      try {
        return BuildCertBag(std::filesystem::path(folder) / r.name);
      } catch (const std::runtime_error& e) {
        throw EInOutError(std::string("TARLOW_CERTDATA: ") + e.what());
      }
    }
    return std::string(reinterpret_cast<const char*>(r.data), r.size);
  }
  return std::nullopt;
}

}  // namespace tarlow
