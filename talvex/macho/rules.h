#pragma once
// Resource rules of the bundle seal: the two built-in CodeResources templates (macOS and iOS), the rule
// lists they hold, the one rule that applies to a path, and the key a path is sealed under. The rule lists
// are returned to the caller (the signing session keeps them); nothing is process-wide.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace macho {

inline constexpr uint32_t kRuleOptional = 1;
inline constexpr uint32_t kRuleOmit = 2;
inline constexpr uint32_t kRuleNested = 4;
inline constexpr uint32_t kRuleExclusion = 16;

struct PathRule {
  std::string pattern;
  std::regex re;  // case-insensitive; '$' only at the end of the text
  uint32_t flags = 0;
  float weight = 0;

  bool isOptional() const { return flags & kRuleOptional; }
  bool isOmitted() const { return flags & kRuleOmit; }
  bool isNested() const { return flags & kRuleNested; }
  bool isExclusion() const { return flags & kRuleExclusion; }
  // A search anywhere in the path (the anchors are part of the patterns).
  bool Matches(std::string_view path) const;
};

struct RuleSet {
  int type = 0;                 // 18 macOS, 19 iOS
  std::string tmpl;             // the CodeResources template, the frame of the written file
  std::vector<PathRule> rules;  // "rules" (the seal's first scan)
  std::vector<PathRule> rules2; // "rules2" (the second scan)
};

// The template text of a bundle type (18 macOS, 19 iOS); empty for any other type.
std::string CodeResourcesTemplate(int type);

// The rules of a bundle type, checked against the decoded template. Other types: "不支持的文件类型".
common::Result<RuleSet> InitCodeResourcesRulesBuilder(int type);

// The rule for a path: a matching exclusion at once, else the first of the highest weight; "no found".
common::Result<PathRule> FindRule(const std::vector<PathRule>& rules, std::string_view path);

struct RuleAndKey {
  std::optional<PathRule> rule;
  std::string key;  // the path relative to the root, '/'-separated, XML-escaped
};
RuleAndKey GetRuleAndPaths(const std::vector<PathRule>& rules, const std::filesystem::path& root,
                           const std::filesystem::path& path);

// The seal's key escaping: & ' < > " as &amp; &#39; &lt; &gt; &#34;.
std::string EscapeKey(std::string_view s);

}  // namespace macho
