// The texts the units build on: Format's directives, the list splitter, the argument and switch look-ups.
#include <gtest/gtest.h>

#include "Tarlow/Func_u.h"
#include "Tarlow/Rtl.h"

namespace {

using namespace tarlow;

TEST(TarlowRtl, Format) {
  struct Row {
    std::string got, want;
  } rows[] = {
      {Format("%s(%x)", {Arg("text"), Arg(static_cast<int32_t>(0x800B0109))}), "text(800B0109)"},
      {Format("(0x%-8x)", {Arg(5)}), "(0x5       )"},
      {Format("Fail(%.8x)", {Arg(0x16)}), "Fail(00000016)"},
      {Format("%d|%5d|%-4d|", {Arg(-12), Arg(42), Arg(7)}), "-12|   42|7   |"},
      {Format("%.2d:%.2d", {Arg(3), Arg(45)}), "03:45"},
      {Format("100%% %s", {Arg("")}), "100% "},
  };
  for (const auto& row : rows) EXPECT_EQ(row.got, row.want);
  EXPECT_THROW(Format("%d", {Arg("text")}), EConvertError);
  EXPECT_THROW(Format("%s %s", {Arg("one")}), EConvertError);
}

TEST(TarlowRtl, ExtractStrings) {
  struct Row {
    std::string in;
    std::vector<std::string> out;
  } rows[] = {
      {"a.exe, b.exe;c", {"a.exe", "b.exe", "c"}},
      {";;  ,a,,", {"a"}},
      {"a.exe ,b", {"a.exe ", "b"}},  // a trailing blank stays
      {"\r\n  x\ny", {"x", "y"}},
      {"\"a,b\";'c;d',e", {"\"a,b\"", "'c;d'", "e"}},
      {"\"open, to the end", {"\"open, to the end"}},
      {"", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(ExtractStrings(",;", " ", row.in), row.out) << row.in;
}

TEST(TarlowRtl, ParamsAndSwitches) {
  SetCommandLine({"Tarlow", "verify", "/r", "one", "/f", "a", "/r", "two", "/f", "-AC", "/Kp", "--s", "/r"});
  EXPECT_EQ(ParamCount(), 12);
  EXPECT_EQ(GetParamValue("/r"), "one");  // the first with a value wins
  EXPECT_EQ(GetParamValue("/f"), "a");
  EXPECT_EQ(GetParamValue("/R"), "");
  EXPECT_TRUE(FindCmdLineSwitch("ac"));
  EXPECT_TRUE(FindCmdLineSwitch("kp"));
  EXPECT_FALSE(FindCmdLineSwitch("s"));  // "--s" is not "-s"
  EXPECT_TRUE(FindCmdLineSwitch("verify") == false);
  SetCommandLine({"Tarlow", "-verify", "/r"});
  EXPECT_TRUE(FindCmdLineSwitch("VERIFY"));  // the command is examined too
  EXPECT_FALSE(FindCmdLineSwitch("VERIFY", false));
  EXPECT_EQ(GetParamValue("/r"), "");  // last argument: no value
  SetCommandLine({"Tarlow"});
}

}  // namespace
