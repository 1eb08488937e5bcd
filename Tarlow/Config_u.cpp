#include "Tarlow/Config_u.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/atomic_file.h"
#include "common/strings.h"
#include "platform/system.h"

namespace tarlow {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultFileExts = "*.exe;*.dll;*.ocx;*.sys;*.cat;*.cab;*.msi;*.mui;*.bin;";
// Configuration files are a few KiB; anything far larger is not one.
constexpr uint64_t kMaxConfigSize = 16ull << 20;

// What MSXML keeps: declaration, comments and processing instructions; no DTD, no entity expansion. Line ends
// stay as written, so a rewrite changes nothing but what it adds. As a fragment, pugixml keeps the text around
// the root element instead of dropping it unseen, and the loader can refuse what is more than layout.
constexpr unsigned kParseOptions = (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_declaration |
                                   pugi::parse_comments | pugi::parse_pi | pugi::parse_ws_pcdata |
                                   pugi::parse_fragment;

std::string Serialise(const pugi::xml_document& doc, unsigned flags) {
  std::ostringstream out;
  doc.save(out, "\t", flags, pugi::encoding_utf8);
  return out.str();
}

void WriteDocument(const std::string& path, const std::string& text) {
  if (auto s = common::WriteFileAtomic(path, text, 0644); !s)
    throw EInOutError("Cannot write " + path + ": " + s.error().Message());
}

bool IsBlankText(const pugi::xml_node& n) {
  if (n.type() != pugi::node_pcdata) return false;
  for (const char* p = n.value(); *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  return true;
}

std::string NodeKind(const pugi::xml_node& n) {
  switch (n.type()) {
    case pugi::node_comment: return "a comment";
    case pugi::node_pcdata:
    case pugi::node_cdata: return "text";
    case pugi::node_pi: return "a processing instruction";
    default: return "a node that is not an element";
  }
}

std::string Text(const pugi::xml_node& node, const char* name) { return node.attribute(name).value(); }

// The code units of the encoding pugixml read the file in.
struct CodeUnits {
  size_t width = 1;
  bool big_endian = false;

  explicit CodeUnits(pugi::xml_encoding encoding) {
    switch (encoding) {
      case pugi::encoding_utf16_le: width = 2; break;
      case pugi::encoding_utf16_be: width = 2, big_endian = true; break;
      case pugi::encoding_utf32_le: width = 4; break;
      case pugi::encoding_utf32_be: width = 4, big_endian = true; break;
      default: break;
    }
  }
  uint32_t At(std::string_view bytes, size_t at) const {
    uint32_t c = 0;
    for (size_t k = 0; k < width; ++k)
      c |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + k])) << (8 * (big_endian ? width - 1 - k : k));
    return c;
  }
};

// The characters the file opens with, as long as they are ASCII (an XML declaration is ASCII throughout); the
// byte-order mark left out.
std::string AsciiHead(std::string_view bytes, CodeUnits units) {
  size_t at = units.width == 1 && bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::string out;
  for (; at + units.width <= bytes.size() && out.size() < 1024; at += units.width) {
    const uint32_t c = units.At(bytes, at);
    if (c == 0xFEFF && at == 0) continue;
    if (c == 0 || c >= 0x80) break;
    out += static_cast<char>(c);
  }
  return out;
}

// Where the file holds U+0000, which pugixml takes for its end: what follows would be left out unseen.
std::optional<size_t> NulAt(std::string_view bytes, CodeUnits units) {
  for (size_t at = 0; at + units.width <= bytes.size(); at += units.width)
    if (units.At(bytes, at) == 0) return at;
  return std::nullopt;
}

bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

enum class Declaration { kNone, kSound, kBroken };

// Whether the file opens with what pugixml takes for an XML declaration ("<?xml", in any case, then a blank or
// "?"), and whether XML 1.0 allows it: version, then optionally encoding and standalone, up to "?>". pugixml
// reads a declaration as far as a "/>" or ">" in it and what follows up to its "?>" as markup, so a broken one
// cannot be told from the parsed tree.
Declaration ReadDeclaration(std::string_view head) {
  if (head.size() < 6 || !head.starts_with("<?") || common::AsciiLower(head.substr(2, 3)) != "xml" ||
      !(IsXmlBlank(head[5]) || head[5] == '?'))
    return Declaration::kNone;
  std::vector<std::pair<std::string_view, std::string_view>> pseudo;
  size_t i = 5;
  auto blanks = [&] {
    const size_t from = i;
    while (i < head.size() && IsXmlBlank(head[i])) ++i;
    return i > from;
  };
  for (;;) {
    const bool apart = blanks();
    if (head.substr(i, 2) == "?>") break;
    if (!apart) return Declaration::kBroken;
    const size_t name = i;
    while (i < head.size() && head[i] >= 'a' && head[i] <= 'z') ++i;
    const std::string_view n = head.substr(name, i - name);
    blanks();
    if (n.empty() || i >= head.size() || head[i] != '=') return Declaration::kBroken;
    ++i;
    blanks();
    if (i >= head.size() || (head[i] != '"' && head[i] != '\'')) return Declaration::kBroken;
    const size_t close = head.find(head[i], i + 1);
    if (close == std::string_view::npos) return Declaration::kBroken;
    pseudo.emplace_back(n, head.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  if (!head.starts_with("<?xml")) return Declaration::kBroken;
  auto all = [](std::string_view v, auto ok) { return std::all_of(v.begin(), v.end(), ok); };
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); };
  size_t k = 0;
  // VersionNum: "1." and digits.
  if (k < pseudo.size() && pseudo[k].first == "version" && pseudo[k].second.size() > 2 &&
      pseudo[k].second.starts_with("1.") &&
      all(pseudo[k].second.substr(2), [](char c) { return c >= '0' && c <= '9'; }))
    ++k;
  else
    return Declaration::kBroken;
  // EncName: a letter, then letters, digits, '.', '_' and '-'.
  if (k < pseudo.size() && pseudo[k].first == "encoding") {
    const std::string_view v = pseudo[k++].second;
    if (v.empty() || !alnum(v[0]) || (v[0] >= '0' && v[0] <= '9') ||
        !all(v, [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; }))
      return Declaration::kBroken;
  }
  if (k < pseudo.size() && pseudo[k].first == "standalone") {
    const std::string_view v = pseudo[k++].second;
    if (v != "yes" && v != "no") return Declaration::kBroken;
  }
  return k == pseudo.size() ? Declaration::kSound : Declaration::kBroken;
}

// The first name or value in the document that an XML file cannot carry, as an error text; none when all can.
// What such a file holds would be written back in a form no XML reader takes.
std::optional<std::string> CharacterError(pugi::xml_document& doc) {
  struct Walker : pugi::xml_tree_walker {
    std::optional<std::string> error;
    bool Check(std::string_view what, const pugi::xml_node& n, std::string_view v) {
      if (auto s = common::CheckXmlText(what, v); !s)
        error = s.error().Message() + " (offset " + std::to_string(n.offset_debug()) + ")";
      return !error;
    }
    bool for_each(pugi::xml_node& n) override {
      const std::string element = n.type() == pugi::node_element ? common::ToValidUtf8(n.name()) : "";
      if (!Check(n.type() == pugi::node_element ? "an element name" : "the name of " + NodeKind(n), n, n.name()) ||
          !Check(NodeKind(n), n, n.value()))
        return false;
      for (const pugi::xml_attribute& a : n.attributes())
        if (!Check("the name of an attribute of <" + element + ">", n, a.name()) ||
            !Check("the attribute " + common::ToValidUtf8(a.name()) + " of <" + element + ">", n, a.value()))
          return false;
      return true;
    }
  } walker;
  doc.traverse(walker);
  return walker.error;
}

// `text` with name="value" added at the end of the root element's start tag; none when the tag cannot be found
// in it (another encoding than UTF-8).
std::optional<std::string> WithRootAttribute(const std::string& text, const pugi::xml_node& root, const char* name,
                                             const std::string& value) {
  // pugixml's offsets count a byte-order mark too.
  const size_t at = static_cast<size_t>(root.offset_debug());
  const std::string tag = root.name();
  if (at == 0 || at > text.size() || text.compare(at, tag.size(), tag) != 0 || text[at - 1] != '<') return std::nullopt;
  size_t i = at + tag.size();
  // Well-formed (it parsed): attributes are name = quoted value, up to '>' or "/>".
  while (i < text.size() && text[i] != '>' && text[i] != '/') {
    if (text[i] == '"' || text[i] == '\'') {
      const size_t close = text.find(text[i], i + 1);
      if (close == std::string::npos) return std::nullopt;
      i = close;
    }
    ++i;
  }
  if (i >= text.size()) return std::nullopt;
  std::string out = text;
  out.insert(i, " " + std::string(name) + "=\"" + common::XmlEscape(value) + "\"");
  return out;
}

// The file Config.xml stands for: itself, or the final target when it is a symbolic link (the link is kept, so
// what the user points it at is what gets read and rewritten); none when nothing stands at the path. A link
// that dangles, loops or leads to something else than a regular file is refused: writing a default there
// would drop the user's configuration unseen.
std::optional<std::string> ConfigTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    RaiseErrno("Cannot read " + path, errno);
  }
  if (!S_ISLNK(st.st_mode)) return path;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) RaiseErrno(path + " is a symbolic link whose target cannot be reached", errno);
  std::string target = resolved;
  std::free(resolved);
  if (::stat(target.c_str(), &st) != 0) RaiseErrno(path + " is a symbolic link whose target cannot be reached", errno);
  if (!S_ISREG(st.st_mode))
    throw EInOutError(path + " is a symbolic link to " + target + ", which is not a regular file");
  return target;
}

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

// ---- TRule ----

TRule::TRule(TRules* AOwner, pugi::xml_node ANode) : FOwner(AOwner), FNode(ANode) {}

void TRule::ReadAttributes() {
  auto boolean = [&](const char* name) {
    pugi::xml_attribute a = FNode.attribute(name);
    std::string value = a.value();
    try {
      return VarToBool(a ? &value : nullptr);
    } catch (const EVariantTypeCastError& e) {
      throw EVariantTypeCastError("Rule \"" + FName + "\", attribute " + name + "=\"" + value + "\": " + e.Message());
    }
  };
  FName = Text(FNode, "Name");
  FCert = Text(FNode, "Cert");
  if (FNode.attribute("Sha2Cert")) FSha2Cert = Text(FNode, "Sha2Cert");
  FDesc = Text(FNode, "Desc");
  FInfoUrl = Text(FNode, "InfoUrl");
  FTimestamp = Text(FNode, "Timestamp");
  FFileExts = Text(FNode, "FileExts");
  FEnumSubDir = boolean("EnumSubDir");
  if (FNode.attribute("SkipSigned")) FSkipSigned = boolean("SkipSigned");
  FTime = Text(FNode, "Time");
}

bool TRule::AllowFileExt(std::string_view FileName) const {
  for (const auto& mask : ExtractStrings(";", " ", FFileExts))
    if (MatchesMask(FileName, mask)) return true;
  return false;
}

// ---- TRules ----

TRules::TRules(TConfig* AOwner, pugi::xml_node ANode) : FOwner(AOwner), FNode(ANode) {
  for (pugi::xml_node child = FNode.first_child(); child; child = child.next_sibling()) {
    // Layout between the rules is kept in the document, but is no child of RULES to the reader.
    if (IsBlankText(child)) continue;
    if (child.type() != pugi::node_element)
      throw EXMLDocError("RULES holds " + NodeKind(child) + " where only rule elements may stand (offset " +
                         std::to_string(child.offset_debug()) + ")");
    FList.push_back(std::make_unique<TRule>(this, child));
    TRule& rule = *FList.back();
    rule.ReadAttributes();
    FOwner->DoAddRule(rule, true, true);
  }
}

TRule* TRules::Find(std::string_view ARuleName) const {
  for (const auto& r : FList)
    if (r->Name() == ARuleName) return r.get();
  return nullptr;
}

// ---- TConfig ----

TConfig::TConfig(TOnAddRule OnAddRule) : TConfig(std::move(OnAddRule), ConfigFileName()) {}

TConfig::TConfig(TOnAddRule OnAddRule, std::string FileName)
    : FFileName(std::move(FileName)), FOnAddRule(std::move(OnAddRule)) {}

std::string TConfig::AppDataDir() {
  static std::mutex mu;
  static std::string dir;
  std::lock_guard lock(mu);
  if (dir.empty()) {
    winplat::WCHAR path[260];
    const winplat::HRESULT hr = winplat::SHGetFolderPathW(nullptr, winplat::CSIDL_APPDATA, nullptr, 0, path);
    if (hr != 0)
      throw EOSError(
          "No application-data folder for this user (set APPDATA, XDG_CONFIG_HOME or HOME): " +
              SysErrorMessage(static_cast<uint32_t>(hr)),
          static_cast<uint32_t>(hr));
    dir = winplat::Narrow(path) + "/Orvalmark/Zembra";
  }
  return dir;
}

std::string TConfig::ConfigFileName() { return AppDataDir() + "/Config.xml"; }

void TConfig::Load() {
  std::optional<std::string> target = ConfigTarget(FFileName);
  if (!target) {
    const std::string& path = FFileName;
    std::error_code ec;
    fs::path folder = fs::path(path).parent_path();
    if (!folder.empty()) {
      fs::create_directories(folder, ec);
      if (ec) RaiseErrno("Cannot create the folder " + folder.string(), ec.value());
    }
    pugi::xml_document doc;
    pugi::xml_node decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    pugi::xml_node root = doc.append_child("CONFIG");
    root.append_attribute("FileExts") = kDefaultFileExts;
    root.append_attribute("UUID") = NewGUIDText().c_str();
    root.append_child("RULES");
    WriteDocument(path, Serialise(doc, pugi::format_indent));
    target = path;
  }
  FTarget = *target;
  const std::string& path = FTarget;

  auto bytes = common::ReadFile(path, kMaxConfigSize);
  if (!bytes) throw EInOutError("Cannot read " + path + ": " + bytes.error().Message());
  FXML.reset();
  pugi::xml_parse_result parsed = FXML.load_buffer(bytes->data(), bytes->size(), kParseOptions);
  if (!parsed)
    throw EXMLDocError(path + ": " + parsed.description() + " at offset " + std::to_string(parsed.offset));
  const CodeUnits units(parsed.encoding);
  if (auto at = NulAt(*bytes, units))
    throw EXMLDocError(path + ": the file holds the character U+0000 (byte " + std::to_string(*at) + ")");
  const Declaration declaration = ReadDeclaration(AsciiHead(*bytes, units));
  if (declaration == Declaration::kBroken) throw EXMLDocError(path + ": the XML declaration is malformed");
  size_t roots = 0;
  for (pugi::xml_node n = FXML.first_child(); n; n = n.next_sibling()) {
    // Only the one the file opens with; a later one pugixml takes in too.
    if (n.type() == pugi::node_declaration && (n != FXML.first_child() || declaration != Declaration::kSound))
      throw EXMLDocError(path + ": an XML declaration may only open the file (offset " +
                         std::to_string(n.offset_debug()) + ")");
    if (n.type() == pugi::node_element && ++roots > 1)
      throw EXMLDocError(path + ": the document has more than one root element (offset " +
                         std::to_string(n.offset_debug()) + ")");
    if (n.type() == pugi::node_cdata || (n.type() == pugi::node_pcdata && !IsBlankText(n)))
      throw EXMLDocError(path + ": text stands outside the root element (offset " +
                         std::to_string(n.offset_debug()) + ")");
  }
  if (auto error = CharacterError(FXML)) throw EXMLDocError(path + ": " + *error);
  pugi::xml_node root = FXML.document_element();
  if (!root) throw EXMLDocError(path + ": the document has no root element");

  FFileExts = Text(root, "FileExts");
  if (root.attribute("UUID")) {
    FUUID = Text(root, "UUID");
  } else {
    FUUID = NewGUIDText();
    root.append_attribute("UUID") = FUUID.c_str();
    // The attribute goes into the file's own text, so nothing else of it changes. A file in another encoding
    // is written back whole: pugixml's offsets count the text it made UTF-8, not the file's bytes.
    std::optional<std::string> spliced;
    if (parsed.encoding == pugi::encoding_utf8) spliced = WithRootAttribute(*bytes, root, "UUID", FUUID);
    if (spliced) WriteDocument(path, *spliced);
    else Save();
  }

  FRules.reset();
  pugi::xml_node rules = root.child("RULES");
  if (!rules) rules = root.append_child("RULES");  // in memory only: the file is not written for it
  FRules = std::make_unique<TRules>(this, rules);
}

void TConfig::Save() {
  // Written as UTF-8 whatever it was read from: the declaration must not name another encoding.
  pugi::xml_node declaration = FXML.first_child();
  if (declaration.type() == pugi::node_declaration && declaration.attribute("encoding"))
    declaration.attribute("encoding") = "UTF-8";
  WriteDocument(FTarget.empty() ? FFileName : FTarget, Serialise(FXML, pugi::format_raw));
}

void TConfig::DoAddRule(TRule& ARule, bool AFire, bool ANoSave) {
  if (AFire && FOnAddRule) FOnAddRule(ARule);
  if (!ANoSave) Save();
}

// ---- timestamp providers ----

std::vector<TTimestampProvider> TimestampProviders() {
  std::vector<TTimestampProvider> rows = {
      {"Orvalmark", "http://timestamp.orvalmark.com/timstamp.dll", "http://timestamp.orvalmark.com/rfc3161"},
      {"Symantec", "http://timestamp.verisign.com/scripts/timstamp.dll", "http://sha256timestamp.ws.symantec.com/sha256/"},
      {"Geotrust", "http://timestamp.verisign.com/scripts/timstamp.dll", "https://timestamp.geotrust.com/tsa"},
      {"Comodo", "http://timestamp.comodoca.com/authenticode", "http://timestamp.comodoca.com/"},
      {"DigiCert", "http://timestamp.digicert.com/", "http://timestamp.digicert.com/"},
      {"Quenwick", "http://timestamp.quenwick.com/timestamp", "http://timestamp.quenwick.com/rfc3161"},
      {"Globalsign", "http://timestamp.globalsign.com/scripts/timstamp.dll", "http://timestamp.globalsign.com/?signature=sha2"},
      {"Entrust", "http://timestamp.entrust.net/TSS/AuthenticodeTS", "http://timestamp.entrust.net/TSS/RFC3161sha2TS"},
      {"GoDaddy", "http://tsa.starfieldtech.com/", "http://tsa.starfieldtech.com/"},
  };
  if (const char* o = Env("TARLOW_TSA_SERVERS")) {
    for (auto entry : Split(o, ';')) {
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      auto urls = Split(entry.substr(eq + 1), ',');
      if (urls.size() != 2) continue;
      for (auto& r : rows) {
        if (r.Name != entry.substr(0, eq)) continue;
        r.Authenticode = std::string(urls[0]);
        r.RFC3161 = std::string(urls[1]);
      }
    }
  }
  return rows;
}

std::string GetTimestampURL(std::string_view Name, bool RFC3161) {
  for (const auto& r : TimestampProviders())
    if (r.Name == Name) return RFC3161 ? r.RFC3161 : r.Authenticode;
  return {};
}

std::string NewGUIDText() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw EOSError("CreateGUID: the random source failed", 0x80090020);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out = "{";
  const char* hex = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xF];
  }
  return out + "}";
}

}  // namespace tarlow
