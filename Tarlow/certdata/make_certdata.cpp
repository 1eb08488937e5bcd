// Writes the C++ source of the program's certificate collections: one DER certificate bag per subfolder
// (CAStore, MSCVStore) of the given folder, as byte arrays with their resource names.
//   make_certdata OUT.cpp CERTDATA_FOLDER
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "Tarlow/CertBag.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_certdata OUT.cpp FOLDER\n";
    return 2;
  }
  try {
    std::string out =
        "// Generated from Tarlow/certdata when the program is built: do not edit.\n"
        "#include <cstddef>\n\nnamespace tarlow::certdata {\n"
        "struct Resource {\n  const char* name;\n  const char* type;\n  const unsigned char* data;\n  size_t size;\n};\n";
    const char* names[] = {"CAStore", "MSCVStore"};
    for (const char* name : names) {
      const std::string bag = tarlow::BuildCertBag(std::filesystem::path(argv[2]) / name);
      out += std::string("const unsigned char k") + name + "[] = {";
      for (size_t i = 0; i < bag.size(); ++i) {
        char b[16];
        std::snprintf(b, sizeof b, "%s0x%02x", i == 0 ? "\n    " : i % 16 ? ", " : ",\n    ",
                      static_cast<unsigned char>(bag[i]));
        out += b;
      }
      out += "\n};\n";
    }
    out += "extern const Resource kResources[] = {\n";
    for (const char* name : names)
      out += std::string("    {\"") + name + "\", \"CERTDATA\", k" + name + ", sizeof k" + name + "},\n";
    out += "};\nextern const size_t kResourceCount = 2;\n}  // namespace tarlow::certdata\n";
    std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
    f << out;
    if (!f) throw std::runtime_error(std::string("cannot write ") + argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "make_certdata: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
