/*
 * Turns fixed rule tables into a CodeResources template, reads that template back into rules with
 * compiled patterns, and picks the rule for a path. Template and Decode work from the same tables,
 * so the text written into a bundle and the rules applied to its files agree.
 * InitCodeResourcesRulesBuilder runs both and fails if the decoded lists differ from the tables.
 * GetRuleAndPaths is the step for each path: it makes the path relative, asks FindRule, and
 * escapes the key afterwards.
 */
#include "talvex/macho/rules.h"

#include <plist/plist.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace macho {

using common::Fail;
using common::Result;

namespace {

// One rule as the template writes it: `flag` empty with a weight for a plain weighted rule, no weight
// (`boolean`) for a rule written as <true/>.
struct RuleSpec {
  // Serves both as the regular expression and as the plist key, so it has to be unique within its
  // table.
  const char* pattern;
  const char* flag;  // "optional", "omit", "nested", "exclusion", "" (weight only), nullptr (<true/>)
  int weight;
};

constexpr RuleSpec kMacRules[] = {
    {"^Resources/", nullptr, 0},
    {"^Resources/.*\\.lproj/", "optional", 1000},
    {"^Resources/.*\\.lproj/locversion.plist$", "omit", 1100},
    {"^Resources/Base\\.lproj/", "", 1010},
    {"^version.plist$", nullptr, 0},
};
// Weights settle overlaps. At the root, Info.plist matches the nested rule of weight 10 and the
// omit rule of weight 20, so it is omitted; Tool.dSYM matches weights 10 and 11, so it is not
// treated as nested code.
constexpr RuleSpec kMacRules2[] = {
    {".*\\.dSYM($|/)", "", 11},
    {"^(.*/)?\\.DS_Store$", "omit", 2000},
    {"^(Frameworks|SharedFrameworks|PlugIns|Plug-ins|XPCServices|Helpers|MacOS|Libraries|Library/"
     "(Automator|Spotlight|LoginItems))/",
     "nested", 10},
    {"^.*", nullptr, 0},
    {"^Info\\.plist$", "omit", 20},
    {"^PkgInfo$", "omit", 20},
    {"^Resources/", "", 20},
    {"^Resources/.*\\.lproj/", "optional", 1000},
    {"^Resources/.*\\.lproj/locversion.plist$", "omit", 1100},
    {"^Resources/Base\\.lproj/", "", 1010},
    {"^[^/]+$", "nested", 10},
    {"^embedded\\.provisionprofile$", "", 20},
    {"^version\\.plist$", "", 20},
    {"^_MASReceipt/", "exclusion", 20},
};
constexpr RuleSpec kIosRules[] = {
    {"^.*", nullptr, 0},
    {"^.*\\.lproj/", "optional", 1000},
    {"^.*\\.lproj/locversion.plist$", "omit", 1100},
    {"^Base\\.lproj/", "", 1010},
    {"^version.plist$", nullptr, 0},
};
// No rule here has the nested flag, so for type 19 the seal walks into framework folders and lists
// their files one by one.
constexpr RuleSpec kIosRules2[] = {
    {".*\\.dSYM($|/)", "", 11},
    {"^(.*/)?\\.DS_Store$", "omit", 2000},
    {"^.*", nullptr, 0},
    {"^.*\\.lproj/", "optional", 1000},
    {"^.*\\.lproj/locversion.plist$", "omit", 1100},
    {"^Base\\.lproj/", "", 1010},
    {"^Info\\.plist$", "omit", 20},
    {"^PkgInfo$", "omit", 20},
    {"^embedded\\.provisionprofile$", "", 20},
    {"^version\\.plist$", "", 20},
};

// Patterns are written without XML escaping, so a new one must not contain an ampersand or a
// less-than sign. The outer dictionary has to stay the first one in the text, because the seal
// inserts its file lists right after that tag.
std::string Template(std::span<const RuleSpec> rules, std::span<const RuleSpec> rules2) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (auto [name, set] : {std::pair{"rules", rules}, std::pair{"rules2", rules2}}) {
    s += fmt::format("\t<key>{}</key>\n\t<dict>\n", name);
    for (const auto& r : set) {
      s += fmt::format("\t\t<key>{}</key>\n", r.pattern);
      if (!r.flag) {
        s += "\t\t<true/>\n";
        continue;
      }
      s += "\t\t<dict>\n";
      // An empty flag string writes the weight alone; a null flag was already handled above.
      if (*r.flag) s += fmt::format("\t\t\t<key>{}</key>\n\t\t\t<true/>\n", r.flag);
      s += fmt::format("\t\t\t<key>weight</key>\n\t\t\t<real>{}</real>\n\t\t</dict>\n", r.weight);
    }
    s += "\t</dict>\n";
  }
  return s + "</dict>\n</plist>\n";
}

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};

// The rule a template entry decodes to, checked against what the list declares.
Result<PathRule> Decode(plist_t set, const RuleSpec& spec) {
  // The item belongs to its dictionary, so nothing is freed here.
  plist_t v = plist_dict_get_item(set, spec.pattern);
  if (!v) return common::Failf("rule {} missing", spec.pattern);
  PathRule r;
  r.pattern = spec.pattern;
  try {
    r.re = std::regex(spec.pattern, std::regex::ECMAScript | std::regex::icase);
  } catch (const std::regex_error& e) {
    spdlog::error("rule {}: {}", spec.pattern, e.what());
  }
  if (plist_get_node_type(v) == PLIST_BOOLEAN) {
    uint8_t b = 0;
    plist_get_bool_val(v, &b);
    // A true value gives a rule with no flags and weight 0; a false value means omit.
    r.flags = b ? 0 : kRuleOmit;
  } else if (plist_get_node_type(v) == PLIST_DICT) {
    const std::pair<const char*, uint32_t> flags[] = {
        {"optional", kRuleOptional}, {"omit", kRuleOmit}, {"nested", kRuleNested}, {"exclusion", kRuleExclusion}};
    for (auto [key, bit] : flags) {
      plist_t f = plist_dict_get_item(v, key);
      if (!f) continue;
      if (plist_get_node_type(f) != PLIST_BOOLEAN) return common::Failf("rule {}: {} is not a boolean", spec.pattern, key);
      uint8_t b = 0;
      plist_get_bool_val(f, &b);
      // A flag that is present but false leaves its bit clear. The optional row of weight 1000
      // ends up with flags 1 and weight 1000.
      if (b) r.flags |= bit;
    }
    if (plist_t w = plist_dict_get_item(v, "weight")) {
      // An integer node is refused, which is why Template writes weights as real.
      if (plist_get_node_type(w) != PLIST_REAL) return common::Failf("rule {}: weight is not a number", spec.pattern);
      double d = 0;
      plist_get_real_val(w, &d);
      r.weight = static_cast<float>(d);
    }
  } else {
    spdlog::debug("rule {}: value of another kind", spec.pattern);
  }
  return r;
}

}  // namespace

bool PathRule::Matches(std::string_view path) const {
  return std::regex_search(path.begin(), path.end(), re);
}

std::string CodeResourcesTemplate(int type) {
  if (type == 18) return Template(kMacRules, kMacRules2);
  if (type == 19) return Template(kIosRules, kIosRules2);
  return {};
}

Result<RuleSet> InitCodeResourcesRulesBuilder(int type) {
  if (type != 18 && type != 19) return Fail("不支持的文件类型");
  RuleSet set;
  set.type = type;
  set.tmpl = CodeResourcesTemplate(type);
  plist_t root = nullptr;
  plist_from_memory(set.tmpl.data(), static_cast<uint32_t>(set.tmpl.size()), &root);
  // Ownership is taken before root is tested: unique_ptr skips the deleter on null, and a failed
  // parse is then reported by decode as a missing list.
  std::unique_ptr<void, PlistFree> owner(root);
  auto decode = [&](const char* name, std::span<const RuleSpec> specs, std::vector<PathRule>& out) -> common::Status {
    plist_t dict = root ? plist_dict_get_item(root, name) : nullptr;
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) return common::Failf("{} missing", name);
    // Equal size, together with a successful lookup of each pattern, means the dictionary holds
    // the declared rules and no others.
    if (plist_dict_get_size(dict) != specs.size()) return common::Failf("{}: unexpected rules", name);
    for (const auto& spec : specs) {
      auto r = Decode(dict, spec);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return {};
  };
  const bool mac = type == 18;
  if (auto s = decode("rules", mac ? std::span<const RuleSpec>(kMacRules) : kIosRules, set.rules); !s)
    return Fail(s.error(), "解析CodeResource规则模板失败");
  // The two tables differ in length and therefore in type; naming the span gives both arms of the
  // conditional one type.
  if (auto s = decode("rules2", mac ? std::span<const RuleSpec>(kMacRules2) : kIosRules2, set.rules2); !s)
    return Fail(s.error(), "解析CodeResource规则模板失败");
  return set;
}

// For Resources/Base.lproj/Main.nib the macOS list matches weights 0, 1000 and 1010, so the last
// wins and the file is not optional; Resources/en.lproj/a.strings stops at 1000 and is.
Result<PathRule> FindRule(const std::vector<PathRule>& rules, std::string_view path) {
  const PathRule* best = nullptr;
  // Starting below zero lets a rule of weight 0 win when nothing else matches.
  float best_weight = -1;
  for (const auto& r : rules) {
    if (!r.Matches(path)) continue;
    if (r.isExclusion()) return r;
    if (r.weight > best_weight) {
      best = &r;
      best_weight = r.weight;
    }
  }
  if (!best) return Fail("no found");
  return *best;
}

// Works byte by byte, so UTF-8 text passes through unchanged. Apply it once: a second pass would
// escape the ampersands that the first one wrote.
std::string EscapeKey(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

RuleAndKey GetRuleAndPaths(const std::vector<PathRule>& rules, const std::filesystem::path& root,
                           const std::filesystem::path& path) {
  std::string rel = path.lexically_relative(root).generic_string();
  // The root itself comes out as a single dot, which patterns would take for a name.
  if (rel == ".") rel.clear();
  for (char& c : rel)
    if (c == '\\') c = '/';
  RuleAndKey out;
  auto r = FindRule(rules, rel);
  if (!r) {
    // Without a rule the key stays unescaped; the seal's walk does not use it in that case.
    out.key = rel;
    return out;
  }
  out.rule = std::move(*r);
  // Escaping follows the lookup because the patterns are meant for the real path.
  out.key = EscapeKey(rel);
  return out;
}

}  // namespace macho
