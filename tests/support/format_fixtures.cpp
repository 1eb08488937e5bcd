/*
 * Makes input files and byte strings for format tests, partly in memory and partly by running gcab
 * and msibuild. The file makers write their inputs to a temporary folder and go through one
 * command runner, which aborts the test process on failure, so they return no status.
 */
#include "tests/support/format_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "common/asn1/asn1.h"
#include "common/catalog/catalog.h"
#include "common/process.h"
#include "tests/support/tempdir.h"

namespace testsupport {

namespace {

void Run(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {}) {
  common::ProcessOptions o;
  if (!cwd.empty()) o.working_dir = cwd.string();
  o.timeout = std::chrono::seconds(60);
  auto r = common::RunProcess(argv, o);
  // Covers both a command that could not be run, where r holds an error, and one that exited with
  // a nonzero code.
  if (!r || r->exit_code != 0) {
    std::fprintf(stderr, "fixture command failed: %s: %s\n", argv[0].c_str(),
                 r ? (r->out + r->err).c_str() : r.error().Message().c_str());
    std::abort();
  }
}

}  // namespace

std::string IndefiniteLengths(const std::string& der) {
  namespace a = common::asn1;
  // Rewrites one element and, through itself, its children; `used` receives the octets read, which
  // moves the parent's loop on. Primitive elements stay as they are: 30 03 02 01 05 becomes 30 80
  // 02 01 05 00 00.
  std::function<std::string(a::ByteView, size_t*)> element = [&](a::ByteView in, size_t* used) -> std::string {
    auto e = a::ParseElement(in, used);
    if (!e) {
      std::fprintf(stderr, "IndefiniteLengths: %s\n", e.error().Message().c_str());
      std::abort();
    }
    const std::string full(e->full.begin(), e->full.end());
    if (!e->constructed) return full;
    // The tag octets, then the indefinite form in place of the length.
    size_t tag_len = 1;
    // Low five bits all set mean the tag number continues in further octets, the last one with its
    // top bit clear: 7f 81 01 gives tag_len 3.
    if ((e->full[0] & 0x1F) == 0x1F)
      while (e->full[tag_len++] & 0x80) {
      }
    std::string out = full.substr(0, tag_len) + '\x80';
    for (size_t at = 0; at < e->content.size();) {
      size_t n = 0;
      out += element(a::ByteView(e->content).subspan(at), &n);
      at += n;
    }
    return out + std::string(2, '\0');
  };
  size_t used = 0;
  std::string out = element(a::View(der), &used);
  // Octets after the first element are kept unchanged.
  return out + der.substr(used);
}

std::string Catalog(const std::string& member) {
  common::catalog::Member m{member, std::string(20, '\x5a')};
  const std::string id(16, '\x11');
  // The id and time are fixed, so only the member name varies; a failed build gives an empty
  // string.
  auto c = common::catalog::Build({m}, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(id.data()), 16),
                                  std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
  return c.value_or("");
}

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  // A linear congruential generator modulo 2^32, so equal seeds give equal bytes. Bits 16 to 23
  // are taken because the low bits repeat quickly: seed 0 starts at x = 1, steps to 0x41c67ea6 and
  // yields c6.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

void MakeCabinet(const std::filesystem::path& out, const std::vector<std::pair<std::string, std::string>>& files) {
  TempDir src;
  // The path is made absolute because gcab runs inside the source folder, where the bare file
  // names resolve.
  std::vector<std::string> argv = {"/usr/bin/gcab", "-c", std::filesystem::absolute(out).string()};
  for (const auto& [name, content] : files) {
    WriteBytes(src / name, content);
    argv.push_back(name);
  }
  std::filesystem::remove(out);
  Run(argv, src.path());
}

void MakeInstaller(const std::filesystem::path& out, const std::vector<std::pair<std::string, std::string>>& streams) {
  TempDir src;
  const std::string msi = std::filesystem::absolute(out).string();
  std::filesystem::remove(out);
  Run({"/usr/bin/msibuild", msi, "-s", "Fixture", "talvex tests", ";1033", "{6F1C5A0E-3B0D-4E51-9B7A-2A9B1D6C0E11}"});
  Run({"/usr/bin/msibuild", msi, "-q", "CREATE TABLE `Property` (`Property` CHAR(72) NOT NULL, `Value` LONGCHAR NOT NULL PRIMARY KEY `Property`)",
       "-q", "INSERT INTO `Property` (`Property`, `Value`) VALUES ('ProductName', 'Fixture')"});
  int i = 0;
  for (const auto& [name, content] : streams) {
    // Numbered files hold the contents, so a stream name need not be usable as a file name.
    const auto file = src / ("s" + std::to_string(i++));
    WriteBytes(file, content);
    Run({"/usr/bin/msibuild", msi, "-a", name, file.string()});
  }
}

}  // namespace testsupport
