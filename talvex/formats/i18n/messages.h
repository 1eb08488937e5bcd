/*
 * Holds the message table as compile-time data. FindMessage scans it from the front for an exact
 * id, Message::Tr hands out the zh column, and EnglishText reads the en column. The checks in
 * message.cpp run over the whole table at build time, so a malformed row stops the build.
 */
#pragma once
// The library catalogue: messages keyed by their Simplified-Chinese wording. The text is the key itself
// unless the row gives another one; the English side is kept as data but never shown.
#include <string_view>

namespace talvex::message {

// The views point at string literals, so an entry owns nothing and its texts stay valid for the
// whole run.
struct MessageEntry {
  // Compared byte for byte, including blanks and the width of punctuation: "MD5、SHA1写入失败 " is
  // found only with its trailing blank. Changing an id breaks the callers that use it as their
  // key.
  std::string_view id;
  // Written out even where it equals id, because Tr returns this field without falling back to the
  // key and the build check rejects an empty one. For "鉴权失败：" the user sees "操作员鉴权失败：".
  std::string_view zh;
  std::string_view en;  // empty: the row has no English text
};

// A new row needs a unique id, a zh text with well-formed verbs and, unless en is left as {}, the
// same verbs in English. Order matters only to the linear search, as ids are unique.
inline constexpr MessageEntry kMessages[] = {
    {"签名证书的Hash值", "签名证书的Hash值，使用多张证书时请以逗号分隔",
     "Specify the SHA1 thumbprint of the signing cert, separate multiple certificates by commas"},
    {"操作员证书Hash值", "操作员证书的Hash值",
     "Specify the SHA1 thumbprint of the operator cert."},
    {"(macOS)对嵌套代码进行签名，比如frameworks, helpers，plug-ins", "(macOS)对嵌套代码进行签名，比如frameworks，helpers，plug-ins",
     "(macOS) When signing a bundle, specifies that nested code content such as helpers, frameworks, and plug-ins, should be recursively signed in turn."},
    {"实例化文件发生错误", "实例化文件发生错误",
     "an error occurred in the instantiation file."},
    {"安装操作员证书失败", "安装操作员证书失败",
     {}},
    {"不支持的文件类型", "不支持的文件类型",
     "the type of input file is unsupported."},
    {"解析数字签名发生错误", "解析数字签名发生错误",
     "fail to parse the pkcs7 signedata."},
    {"未检测到数字签名数据", "未检测到数字签名数据",
     "not found signature."},
    {"数字签名没有时间戳", "数字签名没有时间戳",
     "there isn't timestmap in signature."},
    {"数字签名(nots)编码发生错误", "数字签名(nots)编码发生错误",
     "fail to encode the signature(nots)."},
    {"递归附加发生错误", "递归附加发生错误",
     "fail to attach timestamp recursively."},
    {"请求时间戳发生错误", "请求时间戳发生错误",
     "fail to request timestamp server."},
    {"解析嵌套签名失败", "解析嵌套签名失败",
     "fail to parse multi nest-signature."},
    {"附加Nest时间戳[%s]失败", "附加Nest时间戳[%s]失败",
     "fail to attach timestamp %s to nest-signature."},
    {"数字签名编码发生错误", "数字签名编码发生错误",
     "fail to encode signature."},
    {"MD5、SHA1写入失败 ", "MD5、SHA1写入失败",
     "fail to write md5 and sha1 data."},
    {"发送远程签名请求发生错误", "发送远程签名请求发生错误",
     "fail to request signing server."},
    {"附加新数字签名发生错误", "附加新数字签名发生错误",
     "fail to attach to new signature."},
    {"解析头部数据发生错误", "解析头部数据发生错误",
     "fail to parse the PE's header."},
    {"删除签名发生错误", "删除签名发生错误",
     "fail to truncate the PE's signature."},
    {"提取数字签名发生错误", "提取数字签名发生错误",
     "fail to detach the PE's signature."},
    {"证书表中有多个签名，追加签名或修改时间戳会丢弃其他签名", "证书表中有多个签名，追加签名或修改时间戳会丢弃其他签名",
     "the certificate table holds more than one signature: "
     "appending a signature or changing a timestamp would drop the others."},
    {"删除时间戳发生错误", "删除时间戳发生错误",
     "fail to remove the PE's timestamp."},
    {"附加时间戳发生错误", "附加时间戳发生错误",
     "fail to attach the timestamp to the PE file."},
    {"填充签名数据发生错误", "填充签名数据发生错误",
     "fail to fill in signature of PE file."},
    {"输出文件创建失败", "输出文件创建失败",
     "fail to create the output file."},
    {"输出文件写入发生错误", "输出文件写入发生错误",
     "fail to write the output file."},
    {"非Cab格式文件", "非Cab格式文件",
     "the type of input is not .cab."},
    {"解析cabinet文件发生错误", "解析cabinet文件发生错误",
     "fail to parse the cabinet file."},
    {"无法进行替换原有签名", "无法进行替换原有签名",
     "fail to replace the origin signature."},
    {"读取cabinet原签名数据发生错误", "读取cabinet原签名数据发生错误: %v, %d, %d",
     "fail to read the origin signature. %v, %d, %d"},
    {"鉴权失败：", "操作员鉴权失败：",
     "operator authentication is failed."},
    {"操作员名称已存在", "操作员名称已存在",
     {}},
};

}  // namespace talvex::message
