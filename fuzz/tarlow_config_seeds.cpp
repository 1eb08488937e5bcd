// Seeds for the Config.xml target: a file as the first run writes it, one without a UUID holding comments,
// CR LF and a BOM, and rules with every attribute and mask form.
#include <cstdint>
#include <string>
#include <vector>

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  const std::string files[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CONFIG FileExts=\"*.exe;*.dll;\" "
      "UUID=\"{0D2D6C1E-8F2B-4C55-9E0A-3D3F7E1B2A90}\">\n\t<RULES />\n</CONFIG>\n",
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<!-- farm -->\r\n<CONFIG FileExts='*.exe'>\r\n<RULES>\r\n"
      "<Rule Name=\"Release\" Cert=\"00\" Sha2Cert=\"11\" Desc=\"d &amp; e\" InfoUrl=\"http://x\" Timestamp=\"DigiCert\" "
      "FileExts=\"*.exe; [a-c]?.dll;[!x]*.sys;'a;b'\" EnumSubDir=\"true\" SkipSigned=\"0\" Time=\"t\"/>\r\n"
      "<Rule Name=\"Release\" EnumSubDir=\"-1\"/>\r\n</RULES>\r\n</CONFIG>\r\n",
      "<CONFIG a=\"1\" b='2'/>",
  };
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& f : files) seeds.emplace_back(f.begin(), f.end());
  return seeds;
}
