// Resource rules: the built-in templates and the choice of the rule for a path.
#include <gtest/gtest.h>

#include "talvex/macho/rules.h"
#include "tests/support/tempdir.h"
#include "tests/talvex/macho/fixtures.h"

namespace {

// Checks the resource rules from two sides: the built-in plist templates with the rule sets built
// from them, and the lookup that picks the rule for a path. Types 18 and 19 are the accepted ones;
// the second test uses them as the macOS and the iOS set. Patterns overlap, so that test compares
// the winning pattern as well as the flags.
TEST(ResourceRules, TemplatesAreExactAndWellFormed) {
  EXPECT_EQ(macho::CodeResourcesTemplate(18).size(), 2276u);
  EXPECT_EQ(macho::CodeResourcesTemplate(19).size(), 1661u);
  testsupport::TempDir dir;
  for (int type : {18, 19}) {
    testsupport::WriteBytes(dir / "t.plist", macho::CodeResourcesTemplate(type));
    auto r = machotest::RunTool({"xmllint", "--noout", (dir / "t.plist").string()});
    EXPECT_EQ(r.code, 0) << r.out;
    auto set = macho::InitCodeResourcesRulesBuilder(type);
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_EQ(set->rules.size(), 5u);
    EXPECT_EQ(set->rules2.size(), type == 18 ? 14u : 10u);
  }
  // The values next to the accepted pair must give an error, not an empty rule set.
  for (int type : {0, 20}) {
    auto bad = macho::InitCodeResourcesRulesBuilder(type);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "不支持的文件类型");
  }
}

TEST(ResourceRules, RuleForPath) {
  auto mac = *macho::InitCodeResourcesRulesBuilder(18);
  auto ios = *macho::InitCodeResourcesRulesBuilder(19);
  struct Case {
    const std::vector<macho::PathRule>* rules;
    std::string path;
    std::string pattern;  // empty: no rule
    uint32_t flags;
  };
  const Case cases[] = {
      {&mac.rules, "Resources/en.lproj/locversion.plist", "^Resources/.*\\.lproj/locversion.plist$", macho::kRuleOmit},
      {&mac.rules, "Resources/en.lproj/InfoPlist.strings", "^Resources/.*\\.lproj/", macho::kRuleOptional},
      {&mac.rules, "Resources/Base.lproj/Main.nib", "^Resources/Base\\.lproj/", 0},
      {&mac.rules, "RESOURCES/Icon.png", "^Resources/", 0},
      {&mac.rules, "MacOS/tool", "", 0},
      {&mac.rules2, "Info.plist", "^Info\\.plist$", macho::kRuleOmit},
      {&mac.rules2, "_MASReceipt/receipt", "^_MASReceipt/", macho::kRuleExclusion},
      {&mac.rules2, "Frameworks/Foo.framework", "^(Frameworks|SharedFrameworks|PlugIns|Plug-ins|XPCServices|Helpers|"
                                               "MacOS|Libraries|Library/(Automator|Spotlight|LoginItems))/",
       macho::kRuleNested},
      {&mac.rules2, "Frameworks", "^[^/]+$", macho::kRuleNested},
      {&mac.rules2, "a/b/.DS_Store", "^(.*/)?\\.DS_Store$", macho::kRuleOmit},
      {&ios.rules, "version.plist", "^.*", 0},
      {&ios.rules2, "embedded.mobileprovision", "^.*", 0},
      {&ios.rules2, "en.lproj/x.strings", "^.*\\.lproj/", macho::kRuleOptional},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = macho::FindRule(*c.rules, c.path);
    if (c.pattern.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "no found");
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pattern, c.pattern);
    EXPECT_EQ(r->flags, c.flags);
  }
  // The key is the path below the root, already escaped for XML, so it can go into the plist as it
  // stands.
  auto k = macho::GetRuleAndPaths(mac.rules2, "/b/Contents", "/b/Contents/Resources/a&b'<c>\".txt");
  ASSERT_TRUE(k.rule);
  EXPECT_EQ(k.key, "Resources/a&amp;b&#39;&lt;c&gt;&#34;.txt");
}

}  // namespace
