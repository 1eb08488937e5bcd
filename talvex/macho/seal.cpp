/*
 * Builds the CodeResources text of a bundle, writes it and then has the bundle signed. Make runs
 * Scan once for each rule list; a Walker turns files, links and nested code into a SealMap, and
 * PlistData and PlistData2 print the two maps into the rules template. Nested code is signed, or
 * its present signature read, during the walk, because the enclosing seal records its cdhash. The
 * bundle's own signature comes last, over the finished text. The staging table saves hashing files
 * again, but has to forget a path before that path is rewritten.
 */
#include "talvex/macho/seal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/hex.h"
#include "talvex/macho/blobs.h"

namespace macho::seal {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;
namespace fs = std::filesystem;

namespace {

// Accepts a single path component: Tool passes, while an empty name, two dots, a/b and ../x do
// not. A name that passes can be joined to a folder without leaving it.
bool PlainName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\\') == std::string_view::npos;
}

// SHA-1 and SHA-256 of a file in one read, without following a link.
Result<std::pair<std::string, std::string>> HashFile(const fs::path& p) {
  // O_NOFOLLOW makes open fail on a link, and O_NONBLOCK keeps it from hanging should the path
  // turn out to be a FIFO.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(common::SysError("open " + p.string(), errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> a(EVP_MD_CTX_new(), EVP_MD_CTX_free),
      b(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex2(a.get(), EVP_sha1(), nullptr);
  EVP_DigestInit_ex2(b.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return std::unexpected(common::SysError("read " + p.string(), err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(a.get(), buf.data(), static_cast<size_t>(n));
    EVP_DigestUpdate(b.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char d1[EVP_MAX_MD_SIZE], d2[EVP_MAX_MD_SIZE];
  unsigned n1 = 0, n2 = 0;
  EVP_DigestFinal_ex(a.get(), d1, &n1);
  EVP_DigestFinal_ex(b.get(), d2, &n2);
  // The digests are returned as the text a plist data element holds: 20 bytes of SHA-1 become 28
  // characters, 32 bytes of SHA-256 become 44.
  return std::pair{Base64(std::string(reinterpret_cast<char*>(d1), n1)),
                   Base64(std::string(reinterpret_cast<char*>(d2), n2))};
}

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};

// A missing key, a value of another type and an empty string all give an empty result, which the
// caller takes as the sign to try its next source.
std::string StringKey(plist_t dict, const char* key) {
  plist_t v = plist_dict_get_item(dict, key);
  if (!v || plist_get_node_type(v) != PLIST_STRING) return {};
  char* s = nullptr;
  plist_get_string_val(v, &s);
  std::string out = s ? s : "";
  // libplist hands out an allocated copy, so it is released here once out holds the text.
  free(s);
  return out;
}

}  // namespace

// Finds where a nested bundle keeps its seal, Info.plist and executable. Foo.framework whose
// Versions/Current points to A gets Versions/A as its root; without that link the framework folder
// itself is the root. The application-like kinds use Contents.
Result<NestedBundle> getNestCodeNecessary(const fs::path& folder) {
  const std::string name = folder.filename().string();
  NestedBundle nb;
  // The strict comparison refuses a folder whose whole name is the extension.
  auto ends = [&](std::string_view e) { return name.size() > e.size() && name.ends_with(e); };
  if (ends(".framework")) {
    nb.root = folder;
    const fs::path link = folder / "Versions" / "Current";
    std::error_code ec;
    auto st = fs::symlink_status(link, ec);
    if (!ec && fs::exists(st)) {
      std::string target;
      if (fs::is_symlink(st)) target = fs::read_symlink(link, ec).string();
      // Current has to be a readable link to one plain name, so a target such as ../../Other
      // cannot move the root out of the framework.
      if (!fs::is_symlink(st) || ec || !PlainName(target))
        return Fail(Error(ec ? ec.message() : "not a link to a version folder"),
                    fmt::format("发现无法识别的格式路径:{}/{}, 请联系管理员", link.string(), target));
      nb.root = folder / "Versions" / target;
    }
    nb.seal_dir = nb.root / "_CodeSignature";
    nb.info_path = nb.root / "Resources" / "Info.plist";
  } else if (ends(".app") || ends(".xpc") || ends(".appex") || ends(".bundle") || ends(".docktileplugin")) {
    nb.root = folder / "Contents";
    nb.seal_dir = nb.root / "_CodeSignature";
    nb.info_path = nb.root / "Info.plist";
  } else {
    return Fail("路径不合理，" + name);
  }
  // The 8 MiB limit also keeps the size within the uint32_t that plist_from_memory takes.
  auto data = common::ReadFile(nb.info_path, 8u << 20);
  if (!data) return Fail(data.error(), fmt::format("读取嵌套签名info.plist发生错误, {}", nb.info_path.string()));
  plist_t root = nullptr;
  plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &root);
  std::unique_ptr<void, PlistFree> owner(root);
  if (!root || plist_get_node_type(root) != PLIST_DICT)
    return Fail(Error("not a property list dictionary"),
                fmt::format("解析嵌套签名info.plist发生错误, {}", nb.info_path.string()));
  nb.exec_name = StringKey(root, "CFBundleExecutable");
  if (nb.exec_name.empty()) nb.exec_name = StringKey(root, "CFBundleName");
  if (nb.exec_name.empty()) {
    spdlog::warn("infos中没有定义主程序名称,将使用文件名称");
    // The folder name is cut at its first dot, so Foo.app gives Foo.
    nb.exec_name = name.substr(0, name.find('.'));
  }
  // The name may come from Info.plist and is later joined to the root to find the file to sign, so
  // it is held to one component.
  if (!PlainName(nb.exec_name))
    return Fail(fmt::format("解析嵌套签名info.plist发生错误, {}: executable name \"{}\" leads out of the bundle",
                            nb.info_path.string(), nb.exec_name));
  return nb;
}

namespace {

// State of one scan with one rule list. Its references and the table pointer are borrowed and must
// outlive the walk.
struct Walker {
  Session& session;
  const RuleSet& set;
  const std::vector<PathRule>& rules;
  fs::path root;
  fs::path skip;
  // False for the first scan, which leaves links out and does not apply the omit flag; true for
  // the second, which records links and drops entries flagged omit.
  bool omit;
  // May be null; files are then read and hashed.
  staging::Table* known;
  SealMap map;

  // Names are gathered before the first is handled, so signing nested code cannot disturb the
  // directory iteration. Sorting makes the order of signing independent of the file system.
  Status Visit(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) return Fail(Error(ec.message()), "Walk fail: " + dir.string());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      const fs::path p = dir / n;
      // The link itself is examined, so a link to a folder is treated as a link and not walked.
      auto st = fs::symlink_status(p, ec);
      if (ec) return Fail(Error(ec.message()), "Walk fail: " + p.string());
      auto rk = GetRuleAndPaths(rules, root, p);
      if (fs::is_directory(st)) {
        // A folder without a rule is still entered, since its contents may have one: Resources
        // does not match the pattern ending in a slash, but Resources/a.png does.
        if (!rk.rule) {
          if (auto s = Visit(p); !s) return s;
          continue;
        }
        // In the second macOS list any name at the root matches a nested rule, so the dot tells
        // code from plain folders: Frameworks is walked, Frameworks/Foo.framework is sealed as one
        // unit.
        if (rk.rule->isNested() && rk.key.find('.') != std::string::npos) {
          spdlog::debug("递归嵌套代码 {}", rk.key);
          auto nb = getNestCodeNecessary(p);
          // A folder the seal cannot classify would be left unsealed: that is an error.
          if (!nb) return Fail(nb.error(), "getNestCodeExec fail");
          // With deep set, Make seals and signs the inner bundle completely before its entry is
          // recorded here, so signing runs from the inside out. Otherwise the signature it already
          // has is read.
          Result<SignResult> r = session.options().deep
                                     ? Make(session, set, nb->root, nb->seal_dir, nb->root / nb->exec_name,
                                            nb->info_path, true, known)
                                     : GetSignedData(FindExec(*nb).string());
          if (!r) return Fail(r.error(), session.options().deep ? "recursively make fail" : "get signature from nestcode fail");
          // Code without a designated requirement of its own (ad-hoc signed) is pinned by its cdhash, the
          // requirement such code implicitly has; an empty one would not parse for a verifier.
          if (r->requirement.empty()) {
            // cdhash is Base64 text, whereas the requirement language wants hex: 20 bytes become
            // 40 digits between the quotes.
            auto raw = common::Base64Decode(r->cdhash);
            if (!raw) return Fail(raw.error(), "cdhash of " + rk.key);
            r->requirement = "cdhash H\"" + common::HexLower(std::span<const uint8_t>(*raw)) + "\"";
          }
          PathHash h;
          h.Nested = true;
          h.CDHash = r->cdhash;
          h.Requirement = r->requirement;
          map[rk.key] = h;
          continue;
        }
        // The comparison is with the whole relative path, so this leaves out the folder directly
        // under the root, whose contents are replaced after the scans.
        if (rk.key == "_CodeSignature") continue;
        if (auto s = Visit(p); !s) return s;
        continue;
      }
      if (!rk.rule) continue;
      // Paths are compared as written, so skip has to be built from the same root as the walk.
      if (p == skip) continue;  // only the main executable itself
      if (rk.rule->isExclusion() || (omit && rk.rule->isOmitted())) continue;
      const bool link = fs::is_symlink(st);
      if (rk.rule->isNested() && rk.key.find(".dylib") != std::string::npos && !link) {
        spdlog::debug("递归签名动态库 {}", rk.key);
        // Signing rewrites the library, so its copied digest is dropped first; otherwise a later
        // user of the table would get the digest of the old bytes.
        if (known) known->Forget(p);
        auto r = session.Sign(p.string(), "", "", std::nullopt);
        if (!r) return std::unexpected(r.error());
        PathHash h;
        h.Nested = true;
        h.CDHash = r->cdhash;
        h.Requirement = r->requirement;
        map[rk.key] = h;
        continue;
      }
      if (link) {
        // The second scan records the target text as stored in the link, without resolving it.
        if (!omit) continue;
        auto target = fs::read_symlink(p, ec);
        if (ec) return Fail(Error(ec.message()), "read link " + p.string());
        PathHash h;
        h.Symlink = true;
        h.Symdata = target.string();
        map[rk.key] = h;
        continue;
      }
      // A FIFO, socket or device file ends the scan with an error.
      if (!fs::is_regular_file(st)) return Fail(p.string() + ": neither a file, a folder nor a link");
      PathHash h;
      // The table holds raw digests, encoded here as HashFile does its own. A path without an
      // entry, such as one forgotten earlier, is hashed from disk.
      if (const staging::Known* k = known ? known->Find(p) : nullptr) {
        h.Hash = Base64(k->sha1);
        h.Hash2 = Base64(k->sha256);
      } else {
        auto hashes = HashFile(p);
        if (!hashes) return std::unexpected(hashes.error());
        h.Hash = hashes->first;
        h.Hash2 = hashes->second;
      }
      h.Optional = rk.rule->isOptional();
      map[rk.key] = h;
    }
    return {};
  }

  // The nested bundle's executable: in MacOS/ for applications, at the root for frameworks.
  static fs::path FindExec(const NestedBundle& nb) {
    std::error_code ec;
    // A link in MacOS/ does not count as the executable; the path at the root is then returned
    // without a check.
    if (fs::is_regular_file(fs::symlink_status(nb.root / "MacOS" / nb.exec_name, ec))) return nb.root / "MacOS" / nb.exec_name;
    return nb.root / nb.exec_name;
  }
};

}  // namespace

// On failure the partial map is dropped, but nested code signed up to then stays changed on disk,
// so the caller should be working on a copy.
Result<SealMap> Scan(Session& session, const RuleSet& set, const std::vector<PathRule>& rules, const fs::path& root,
                     const fs::path& skip, bool omit, staging::Table* known) {
  spdlog::debug("bundle: {}, skip: {}, omit: {}", root.string(), skip.string(), omit);
  Walker w{session, set, rules, root, skip, omit, known, {}};
  if (auto s = w.Visit(root); !s) {
    spdlog::error("Walk Bundle fail: {}", root.string());
    return std::unexpected(s.error());
  }
  // map is a member of w, not a local variable, so without the move it would be copied.
  return std::move(w.map);
}

// Prints SHA-1 alone, entries that are not optional first and the optional ones after them. Keys
// were escaped in GetRuleAndPaths and must not be escaped again.
std::string PlistData(const SealMap& m) {
  if (m.empty()) return "\t<key>files</key>\n\t<dict/>\n";
  std::string s = "\t<key>files</key>\n\t<dict>\n";
  for (const auto& [k, h] : m)
    if (!h.Optional) s += fmt::format("\t\t<key>{}</key>\n\t\t<data>\n\t\t{}\n\t\t</data>\n", k, h.Hash);
  for (const auto& [k, h] : m)
    if (h.Optional)
      s += fmt::format(
          "\t\t<key>{}</key>\n\t\t<dict>\n\t\t\t<key>hash</key>\n\t\t\t<data>\n\t\t\t{}\n\t\t\t</data>\n"
          "\t\t\t<key>optional</key>\n\t\t\t<true/>\n\t\t</dict>\n",
          k, h.Hash);
  return s + "\t</dict>\n";
}

// Each entry takes one of three forms: cdhash and requirement for nested code, the target for a
// link, or both digests for a file. Requirement and link target are still raw text and are escaped
// here, which matters for the quotes in a cdhash requirement.
std::string PlistData2(const SealMap& m) {
  if (m.empty()) return "\t<key>files2</key>\n\t<dict/>\n";
  std::string s = "\t<key>files2</key>\n\t<dict>\n";
  for (const auto& [k, h] : m) {
    s += fmt::format("\t\t<key>{}</key>\n\t\t<dict>\n", k);
    if (h.Nested) {
      s += fmt::format(
          "\t\t\t<key>cdhash</key>\n\t\t\t<data>\n\t\t\t{}\n\t\t\t</data>\n\t\t\t<key>requirement</key>\n"
          "\t\t\t<string>{}</string>\n",
          h.CDHash, EscapeKey(h.Requirement));
    } else if (h.Symlink) {
      s += fmt::format("\t\t\t<key>symlink</key>\n\t\t\t<string>{}</string>\n", EscapeKey(h.Symdata));
    } else {
      s += fmt::format(
          "\t\t\t<key>hash</key>\n\t\t\t<data>\n\t\t\t{}\n\t\t\t</data>\n\t\t\t<key>hash2</key>\n\t\t\t<data>\n"
          "\t\t\t{}\n\t\t\t</data>\n",
          h.Hash, h.Hash2);
      if (h.Optional) s += "\t\t\t<key>optional</key>\n\t\t\t<true/>\n";
    }
    s += "\t\t</dict>\n";
  }
  return s + "\t</dict>\n";
}

Result<SignResult> Make(Session& session, const RuleSet& set, const fs::path& root, const fs::path& seal_dir,
                        const fs::path& main_exec, const fs::path& info_path, bool nested, staging::Table* known) {
  spdlog::debug("================ Builder1 Begin Scan: {} ================", root.string());
  // Only the main executable's own path is left out of the seal; it may lie in MacOS/ or at the root.
  std::error_code ec;
  fs::path skip = main_exec;
  // A nested application arrives with Contents/Tool as its executable; when nothing is there but
  // Contents/MacOS/Tool exists, that path is skipped instead.
  if (!fs::exists(fs::symlink_status(skip, ec)) && fs::exists(fs::symlink_status(root / "MacOS" / main_exec.filename(), ec)))
    skip = root / "MacOS" / main_exec.filename();
  // The main executable is rewritten in place: a link there would have us read code from wherever it points.
  if (fs::is_symlink(fs::symlink_status(skip, ec)))
    return Fail(fmt::format("{}: the main executable is a link, not a file of the bundle", skip.string()));
  auto m1 = Scan(session, set, set.rules, root, skip, false, known);
  if (!m1) return Fail(m1.error(), "generate codesources rule1 fail, " + root.string());
  spdlog::debug("================ Builder2 Begin Scan: {} ================", root.string());
  // The nested flag occurs in rules2 alone, so this is the scan that signs nested code.
  auto m2 = Scan(session, set, set.rules2, root, skip, true, known);
  if (!m2) return Fail(m2.error(), "generate codesources rule1 fail, " + root.string());
  (void)nested;

  const std::string& t = set.tmpl;
  // Seven is the length of the opening dict tag with its newline. The first match is the outer
  // dictionary, so files and files2 land ahead of rules and rules2.
  const size_t at = t.find("<dict>\n") + 7;
  const std::string content = t.substr(0, at) + PlistData(*m1) + PlistData2(*m2) + t.substr(at);
  // What is rewritten from here on (the seal folder, the main executable) no longer has the digests copied.
  if (known) {
    known->Forget(seal_dir);
    // The two paths differ when the executable was found in MacOS/, so both are forgotten.
    known->Forget(skip);
    known->Forget(main_exec);
  }
  // The old folder goes as a whole, so nothing of an earlier seal stays beside the new one. Both
  // scans are complete by now.
  fs::remove_all(seal_dir, ec);
  fs::create_directories(seal_dir, ec);
  if (ec) return Fail(Error(ec.message()), fmt::format("CDRes MkdirAll fail {}", seal_dir.string()));
  if (auto w = common::WriteFileAtomic(seal_dir / "CodeResources", content, 0644); !w)
    return Fail(w.error(), fmt::format("CDRes OpenFile fail {}", seal_dir.string()));
  spdlog::info("开始签名: {}, {}, {}", root.string(), main_exec.string(), info_path.string());
  // The same string that was written to CodeResources is passed on, so the signature is made for
  // the text on disk.
  auto r = session.Sign(root.string(), main_exec.string(), info_path.string(), content);
  if (r) spdlog::debug("Requirement: {}", r->requirement);
  return r;
}

}  // namespace macho::seal
