// The current user's names: the full name from the passwd entry's GECOS, else (for the caller) the login;
// compared with what getent says about the same account.
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/process.h"
#include "platform/system.h"

namespace {

using namespace winplat;

TEST(UserNames, FullNameIsTheFirstGecosField) {
  struct Row {
    const char* gecos;
    const char* display;
  } rows[] = {
      {"Zhang San,Room 101,555-0101,555-0102,zhang@example.org", "Zhang San"},
      {"Zhang San", "Zhang San"},
      {"张三,,,", "张三"},
      {",Room 101", ""},  // no full name: the caller takes the login
      {"   ,x", ""},
      {"", ""},
  };
  for (const auto& r : rows) {
    auto n = NamesFromPasswd("zhangsan", r.gecos);
    EXPECT_EQ(n.display, r.display) << r.gecos;
    EXPECT_EQ(n.login, "zhangsan");
  }
}

// The calls answer this account's entry, as getent reads it, with the buffer sizes Windows uses.
TEST(UserNames, CallsAnswerTheAccountsEntry) {
  auto entry = common::RunProcess({"getent", "passwd", std::to_string(::getuid())});
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->exit_code, 0);
  std::vector<std::string> fields;
  std::string line = entry->out.substr(0, entry->out.find('\n'));
  for (size_t at = 0;;) {
    size_t colon = line.find(':', at);
    fields.push_back(line.substr(at, colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  ASSERT_GE(fields.size(), 5u);
  const auto want = NamesFromPasswd(fields[0], fields[4]);

  DWORD size = 0;
  EXPECT_FALSE(GetUserNameW(nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, Wide(want.login).size() + 1);
  std::u16string login(size, u'\0');
  ASSERT_TRUE(GetUserNameW(login.data(), &size));
  EXPECT_EQ(size, Wide(want.login).size() + 1);
  EXPECT_EQ(Narrow(login.c_str()), want.login);

  ULONG room = 0;
  if (want.display.empty()) {
    EXPECT_EQ(GetUserNameExW(NameDisplay, nullptr, &room), 0);
    EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);
  } else {
    EXPECT_EQ(GetUserNameExW(NameDisplay, nullptr, &room), 0);
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    std::u16string display(room, u'\0');
    ASSERT_EQ(GetUserNameExW(NameDisplay, display.data(), &room), 1);
    EXPECT_EQ(room, Wide(want.display).size());
    EXPECT_EQ(Narrow(display.c_str()), want.display);
  }
  EXPECT_EQ(GetUserNameExW(NameSamCompatible, nullptr, &room), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

}  // namespace
