/*
 * Pins the message catalogue: its exact set of Chinese keys, which of them have English text, and
 * how a Message turns its key into shown text, formatted text or an error. Keys are compared byte
 * for byte, so blanks and full-width punctuation in them count.
 */
#include "talvex/formats/i18n/message.h"

#include <gtest/gtest.h>

#include <set>

#include "talvex/formats/i18n/ui18n.h"

namespace {

using talvex::message::Message;

// Every key of the library catalogue, and no other.
const std::set<std::string_view> kWantKeys = {
    "签名证书的Hash值", "操作员证书Hash值", "(macOS)对嵌套代码进行签名，比如frameworks, helpers，plug-ins",
    "实例化文件发生错误", "安装操作员证书失败", "不支持的文件类型", "解析数字签名发生错误", "未检测到数字签名数据",
    "数字签名没有时间戳", "数字签名(nots)编码发生错误", "递归附加发生错误", "请求时间戳发生错误", "解析嵌套签名失败",
    "附加Nest时间戳[%s]失败", "数字签名编码发生错误", "MD5、SHA1写入失败 ", "发送远程签名请求发生错误",
    "附加新数字签名发生错误", "解析头部数据发生错误", "删除签名发生错误", "提取数字签名发生错误", "删除时间戳发生错误",
    "附加时间戳发生错误", "填充签名数据发生错误", "输出文件创建失败", "输出文件写入发生错误", "非Cab格式文件",
    "解析cabinet文件发生错误", "无法进行替换原有签名", "读取cabinet原签名数据发生错误", "鉴权失败：", "操作员名称已存在",
    "证书表中有多个签名，追加签名或修改时间戳会丢弃其他签名"};

TEST(MessageTest, KeysAndEnglishRows) {
  std::set<std::string_view> have;
  for (const auto& e : talvex::message::kMessages) have.insert(e.id);
  EXPECT_EQ(have, kWantKeys);
  // The set swallows repeats, so the number of rows is compared as well; a doubled key shows up
  // only here.
  EXPECT_EQ(std::size(talvex::message::kMessages), kWantKeys.size());
  for (const auto& e : talvex::message::kMessages) {
    bool no_english = e.id == "安装操作员证书失败" || e.id == "操作员名称已存在";
    EXPECT_EQ(talvex::message::EnglishText(e.id).empty(), no_english) << e.id;
  }
  EXPECT_EQ(talvex::message::EnglishText("不支持的文件类型"), "the type of input file is unsupported.");
}

TEST(MessageTest, AlwaysChineseWhateverTheLanguage) {
  // The shown text can differ from its key: one loses a trailing blank, another gains a prefix. Tr
  // takes no arguments, so verbs such as %v and %s stay as they are.
  struct Case {
    Message msg;
    std::string want;
  } cases[] = {
      {"不支持的文件类型", "不支持的文件类型"},
      {"MD5、SHA1写入失败 ", "MD5、SHA1写入失败"},
      {"鉴权失败：", "操作员鉴权失败："},
      {"读取cabinet原签名数据发生错误", "读取cabinet原签名数据发生错误: %v, %d, %d"},
      {"(macOS)对嵌套代码进行签名，比如frameworks, helpers，plug-ins",
       "(macOS)对嵌套代码进行签名，比如frameworks，helpers，plug-ins"},
      {"附加Nest时间戳[%s]失败", "附加Nest时间戳[%s]失败"},
  };
  for (const char* lang : {"en-us", "zh-cn"}) {
    ASSERT_TRUE(talvex::ui18n::SetLanguage(lang));
    for (const auto& c : cases) {
      EXPECT_EQ(c.msg.Tr(), c.want) << lang;
      EXPECT_EQ(c.msg.TrErr().Message(), c.want);
    }
  }
  // The language outlives the test, so it is set back for whatever runs next.
  ASSERT_TRUE(talvex::ui18n::SetLanguage("zh-cn"));
}

TEST(MessageTest, KeyWithoutTheBlankIsNotACatalogueKey) {
  EXPECT_EQ(talvex::message::FindMessage("MD5、SHA1写入失败"), nullptr);
  EXPECT_NE(talvex::message::FindMessage("MD5、SHA1写入失败 "), nullptr);
}

TEST(MessageTest, FormatAndWrap) {
  Message cab = "读取cabinet原签名数据发生错误";
  EXPECT_EQ(cab.Format({common::Error("unexpected EOF"), 12, 4096}),
            "读取cabinet原签名数据发生错误: unexpected EOF, 12, 4096");
  Message nest = "附加Nest时间戳[%s]失败";
  EXPECT_EQ(nest.Format({"Orvalmark"}), "附加Nest时间戳[Orvalmark]失败");

  common::Error cause = common::Error::Wrap(common::Error("io"), "read");
  // The message goes in front of the cause's own chain, "read: io", and Root still reaches the
  // innermost error through both layers.
  common::Error e = Message("不支持的文件类型").Wrap(cause);
  EXPECT_EQ(e.Message(), "不支持的文件类型: read: io");
  EXPECT_EQ(e.Root().Message(), "io");
}

TEST(MessageTest, StringIsTheKey) {
  EXPECT_EQ(Message("MD5、SHA1写入失败 ").String(), "MD5、SHA1写入失败 ");
  const std::string unknown = "没有这条消息";
  // The plain constructor refuses an unknown key at compile time, which bad_id.cpp checks, so a
  // key known only at run time comes in through Unchecked.
  Message m = Message::Unchecked(unknown);
  EXPECT_EQ(m.String(), unknown);
  // An unknown key at run time degrades to the key itself rather than ending the program.
  EXPECT_EQ(m.Tr(), unknown);
}

}  // namespace
