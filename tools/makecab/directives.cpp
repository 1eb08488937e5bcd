/*
 * Turns the command line and the text of a directive file into checked values, or into an error at
 * the first thing that does not fit. ParseArgs walks option and value pairs and then checks that
 * nothing is missing. ParseDirectives cuts the text into lines, strips the quotes and converts
 * each path from GBK to UTF-8. The two share no state.
 */
#include "tools/makecab/directives.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>

namespace makecab {

namespace {

common::Result<std::string> GbkToUtf8(std::string_view gbk) {
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::unexpected(common::SysError("iconv_open GBK", errno));
  std::string in(gbk);
  // Room for the longest result: a two-byte GBK character takes at most three bytes in UTF-8. Four
  // input bytes get a buffer of 16, and the resize below cuts off the unused rest.
  std::string out(gbk.size() * 3 + 4, '\0');
  char* in_p = in.data();
  size_t in_left = in.size();
  char* out_p = out.data();
  size_t out_left = out.size();
  const size_t rc = ::iconv(cd, &in_p, &in_left, &out_p, &out_left);
  ::iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || in_left != 0) return common::Fail("a source path is not GBK text");
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace

common::Result<Args> ParseArgs(const std::vector<std::string>& argv) {
  Args a;
  bool have_max = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& opt = argv[i];
    if (i + 1 >= argv.size()) return common::Failf("{} needs a value", opt);
    const std::string& value = argv[++i];
    if (opt == "/F" || opt == "/f") {
      a.directives = value;
    } else if (opt == "/D" || opt == "/d") {
      const size_t eq = value.find('=');
      if (eq == std::string::npos) return common::Failf("/D {}: expected VARIABLE=VALUE", value);
      const std::string var = value.substr(0, eq), v = value.substr(eq + 1);
      if (var == "maxdisksize") {
        char* end = nullptr;
        // strtoull sets errno on overflow but does not clear it, so a leftover value would make a
        // good number look bad.
        errno = 0;
        const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
        if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n == 0)
          return common::Failf("maxdisksize={} is not a size", v);
        a.max_disk = n;
        have_max = true;
      } else if (var == "CabinetNameTemplate") {
        // The name is joined to the folder, so a slash or a dot entry would lead to something
        // other than a file directly in it.
        if (v.empty() || v.find('/') != std::string::npos || v == "." || v == "..")
          return common::Failf("CabinetNameTemplate={} is not a file name", v);
        a.name = v;
      } else if (var == "DiskDirectory1") {
        if (v.empty()) return common::Fail("DiskDirectory1 is empty");
        a.folder = v;
      } else {
        return common::Failf("/D {}: variable not supported", var);
      }
    } else {
      return common::Failf("option {} not supported", opt);
    }
  }
  if (a.directives.empty() || a.name.empty() || a.folder.empty() || !have_max)
    return common::Fail(
        "usage: makecab /F DIRECTIVES /D maxdisksize=N /D CabinetNameTemplate=NAME /D DiskDirectory1=FOLDER");
  return a;
}

common::Result<std::vector<std::string>> ParseDirectives(std::string_view text) {
  std::vector<std::string> out;
  size_t line_no = 0;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // Exactly one pair of quotes with something between them. Searching the raw bytes works
    // because the second byte of a GBK character is 0x40 or higher and so cannot be a quote or a
    // line break.
    if (line.size() < 3 || line.front() != '"' || line.back() != '"' || line.find('"', 1) != line.size() - 1)
      return common::Failf("directive file line {}: only quoted source paths are supported", line_no);
    auto utf8 = GbkToUtf8(line.substr(1, line.size() - 2));
    if (!utf8) return common::Fail(utf8.error(), "directive file line " + std::to_string(line_no));
    // The path is later passed on as a C string, which would end at the NUL and name another file.
    if (utf8->find('\0') != std::string::npos)
      return common::Failf("directive file line {}: a path holds a NUL character", line_no);
    out.push_back(std::move(*utf8));
  }
  if (out.empty()) return common::Fail("the directive file names no file");
  return out;
}

}  // namespace makecab
