#pragma once
// Tarlow's settings that are not in Config.xml, read from the environment on every use:
//   TARLOW_TSA_SERVERS  "Name=authenticodeURL,rfc3161URL;..." replaces the addresses of those provider rows
//   TARLOW_CERTDATA     a folder with CAStore/ and MSCVStore/ of PEM certificates, used instead of the
//                       certificate collections built into the program
//   TARLOW_TEST_CA      SHA-1 thumbprints (comma-separated) of test certification authorities: a signature
//                       carrying one is reported "Test certificate"
//   TARLOW_MSCV_ROOT    SHA-1 thumbprint(s) of the code-verification root that kernel-mode driver signatures
//                       must chain to through a cross-certificate; nothing pinned: no driver signature passes
#include <string>
#include <vector>

namespace tarlow {

// Upper-case thumbprints of a comma-separated setting; blanks around items are dropped.
std::vector<std::string> ThumbprintSetting(const char* variable);
std::vector<std::string> TestCAThumbprints();
std::vector<std::string> CodeVerificationRoots();
// The override folder of the certificate collections, or empty.
std::string CertDataFolder();

}  // namespace tarlow
