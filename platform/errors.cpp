/*
 * Turns Windows error codes into text from a fixed table in two languages. A request goes through
 * SystemMessage, which settles the language, finds the row and adds the line end. FormatMessageW
 * puts that result into a caller's UTF-16 buffer with Windows-style return values and last-error
 * codes. SystemErrorText and SystemErrorTextEnglish strip the line end again and still give a
 * string when the table has no row. The table is constant and the language is read from the
 * environment at each request for language 0, so no state is kept between calls.
 */
#include "platform/errors.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace winplat {

namespace {

// The texts stand here without a line end, because SystemMessage appends "\r\n" to whichever one
// it picks. A row needs both texts, since both pointers are turned into strings without a null
// check.
struct Entry {
  DWORD code;
  const char* zh;
  const char* en;
};

// The texts of the codes the programs report, as the system's message table words them.
constexpr Entry kTable[] = {
    {0, "操作成功完成。", "The operation completed successfully."},
    {1, "函数不正确。", "Incorrect function."},
    {2, "系统找不到指定的文件。", "The system cannot find the file specified."},
    {3, "系统找不到指定的路径。", "The system cannot find the path specified."},
    {5, "拒绝访问。", "Access is denied."},
    {6, "句柄无效。", "The handle is invalid."},
    {8, "存储空间不足，无法处理此命令。", "Not enough memory resources are available to process this command."},
    {13, "数据无效。", "The data is invalid."},
    {19, "介质受写入保护。", "The media is write protected."},
    {32, "另一个程序正在使用此文件，进程无法访问。",
     "The process cannot access the file because it is being used by another process."},
    {50, "不支持该请求。", "The request is not supported."},
    {80, "文件存在。", "The file exists."},
    {86, "指定的网络密码错误。", "The specified network password is not correct."},
    {87, "参数错误。", "The parameter is incorrect."},
    {122, "传递给系统调用的数据区域太小。", "The data area passed to a system call is too small."},
    {126, "找不到指定的模块。", "The specified module could not be found."},
    {127, "找不到指定的程序。", "The specified procedure could not be found."},
    {183, "当文件已存在时，无法创建该文件。", "Cannot create a file when that file already exists."},
    {234, "更多数据可用。", "More data is available."},
    {259, "没有可用的数据了。", "No more data is available."},
    {1223, "操作已被用户取消。", "The operation was canceled by the user."},
    {1400, "无效的窗口句柄。", "Invalid window handle."},
    {0x80004005, "未指定的错误", "Unspecified error"},
    {0x80070005, "拒绝访问。", "Access is denied."},
    {0x8007000E, "内存不足，无法完成此操作。", "Not enough memory resources are available to complete this operation."},
    {0x80070057, "参数错误。", "The parameter is incorrect."},
    {0x80090001, "错误的 UID。", "Bad UID."},
    {0x80090002, "哈希值错误。", "Bad Hash."},
    {0x80090003, "不正确的项。", "Bad Key."},
    {0x80090004, "长度错误。", "Bad Length."},
    {0x80090005, "不正确的数据。", "Bad Data."},
    {0x80090006, "签名无效。", "Invalid Signature."},
    {0x80090008, "指定了无效的算法。", "Invalid algorithm specified."},
    {0x80090009, "指定了无效的标志。", "Invalid flags specified."},
    {0x8009000A, "指定了无效的类型。", "Invalid type specified."},
    {0x8009000B, "项不适于在指定状态下使用。", "Key not valid for use in specified state."},
    {0x8009000D, "项不存在。", "Key does not exist."},
    {0x8009000F, "对象已存在。", "Object already exists."},
    {0x80090013, "指定了无效的提供程序。", "Invalid provider specified."},
    {0x80090014, "指定了无效的提供程序类型。", "Invalid provider type specified."},
    {0x80090015, "提供程序的公钥无效。", "Provider's public key is invalid."},
    {0x80090016, "密钥集不存在", "Keyset does not exist"},
    {0x80090017, "未定义提供程序类型。", "Provider type not defined."},
    {0x80090019, "没有定义密钥集。", "The keyset is not defined."},
    {0x80090020, "出现了内部错误。", "An internal error occurred."},
    {0x80090026, "提供的句柄无效。", "The supplied handle is invalid."},
    {0x80090027, "参数不正确。", "The parameter is incorrect."},
    {0x80090028, "提供给函数的缓冲区太小。", "The buffer supplied to a function was too small."},
    {0x80090029, "不支持请求的操作。", "The requested operation is not supported."},
    {0x80091008, "索引值无效。", "The index value is not valid."},
    {0x8009100C, "控制类型无效。", "The control type is not valid."},
    {0x80091010, "流式加密消息尚未准备好返回数据。", "The streamed cryptographic message is not ready to return data."},
    {0x80092002, "编码或解码操作过程中出错。", "An error occurred during encode or decode operation."},
    {0x80092003, "写入或读取文件时出错。", "An error occurred while reading or writing to a file."},
    {0x80092004, "找不到对象或属性。", "Cannot find object or property."},
    {0x80092005, "对象或属性已经存在。", "The object or property already exists."},
    {0x8009200B, "找不到证书和私钥用于解密。", "Cannot find the certificate and private key for decryption."},
    {0x80093102, "ASN1 意外的数据结尾。", "ASN1 unexpected end of data."},
    {0x8009310B, "ASN1 错误标记值满足。", "ASN1 bad tag value met."},
    {0x80096002, "签名者的证书无效或找不到。", "The certificate for the signer of the message is invalid or not found."},
    {0x80096005, "时间戳签名或证书无法验证或格式不正确。",
     "The timestamp signature and/or certificate could not be verified or is malformed."},
    {0x80096010, "此对象的数字签名未验证。", "The digital signature of the object did not verify."},
    {0x800B0003, "指定的主题格式不是受支持的或已知的格式。", "The form specified for the subject is not one supported or known by the specified trust provider."},
    {0x800B0100, "在主题中找不到签名。", "No signature was present in the subject."},
    // The trust check's verdicts.
    {0x80092009, "找不到请求的对象。", "Cannot find the requested object."},
    {0x80091008, "索引值无效。", "Invalid index value."},
    {0x8009202F, "加密消息或证书信任列表的签名者都不可信。",
     "None of the signers of the cryptographic message or certificate trust list is trusted."},
    {0x800B010E, "由于吊销服务器已脱机，吊销功能无法检查吊销。",
     "The revocation function was unable to check revocation because the revocation server was offline."},
    {0x80092026, "由于安全设置，操作已中止。", "The cryptographic operation failed due to a local security option setting."},
    {0x80096004, "证书的签名未能验证。", "The signature of the certificate cannot be verified."},
    {0x800B0001, "未知的信任提供程序。", "Unknown trust provider."},
    {0x800B0002, "对指定的信任提供程序来说，此操作未知。", "The trust verification action specified is not supported by the specified trust provider."},
    {0x800B0004, "主题不受指定的操作信任。", "The subject is not trusted for the specified action."},
    {0x800B0101, "在验证对照当前系统时钟或签名文件中的时间戳时，所需的证书不在有效期内。",
     "A required certificate is not within its validity period when verifying against the current system clock or the timestamp in the signed file."},
    {0x800B0109, "已处理证书链，但是在不受信任提供程序信任的根证书中终止。",
     "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust provider."},
    {0x800B010A, "无法建立到受信任的根颁发机构的证书链。", "A certificate chain could not be built to a trusted root authority."},
    {0x800B010C, "证书被其颁发者吊销。", "A certificate was explicitly revoked by its issuer."},
    {0x800B0110, "证书对于请求的用法无效。", "The certificate is not valid for the requested usage."},
    {0x800B0111, "证书被用户或管理员显式标记为不可信任。", "The certificate was explicitly marked as untrusted by the user."},
};

// Scans from the top, so the earlier row wins where a code is listed twice: 0x80091008 answers
// "The index value is not valid." and not the later wording. The pointer leads into the constant
// table and stays valid for the life of the program.
const Entry* Lookup(DWORD code) {
  for (const auto& e : kTable)
    if (e.code == code) return &e;
  return nullptr;
}

// Language 0: the user's language from the locale variables; Simplified Chinese when none is set.
DWORD DefaultLanguage() {
  // The order is the POSIX precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG. The
  // first one with a value decides alone, so LC_ALL=C with LANG=zh_CN.UTF-8 gives English.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // A variable set to the empty string counts as unset and the next one is tried.
    if (!v || !*v) continue;
    std::string_view s(v);
    // The prefix test takes zh_CN, zh_TW and plain zh alike. Every other value, C and POSIX
    // included, ends in English.
    if (s.starts_with("zh")) return LANG_ZH_CN;
    return LANG_EN_US;
  }
  return LANG_ZH_CN;
}

// The last error FormatMessageW leaves when SystemMessage has no text, be it for the code or for
// the language.
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

// Works on its own copy and removes line ends at the tail only. An empty string, or one made of
// line ends alone, comes back empty.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

}  // namespace

std::optional<std::string> SystemMessage(DWORD code, DWORD lang_id) {
  // Zero has to be replaced before the comparisons below, which know two language numbers and
  // would otherwise answer nothing.
  if (lang_id == 0) lang_id = DefaultLanguage();
  const Entry* e = Lookup(code);
  if (!e) return std::nullopt;
  // The language must match exactly. A known code asked for in another language, such as 1031,
  // falls through to no text, just as an unknown code does.
  if (lang_id == LANG_ZH_CN) return std::string(e->zh) + "\r\n";
  if (lang_id == LANG_EN_US) return std::string(e->en) + "\r\n";
  return std::nullopt;
}

DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD lang_id, LPWSTR buffer, DWORD size,
                     void* arguments) {
  (void)arguments;
  // Only the system-message flag is tested and the other flag bits have no effect. A null buffer
  // is refused here, so there is no way to ask for the needed size.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || source != nullptr || !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto text = SystemMessage(message_id, lang_id);
  if (!text) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // The conversion comes before the size check because `size` counts UTF-16 units, while the
  // table's text is UTF-8 and has a different length.
  std::u16string w = Wide(*text);
  // The terminating NUL needs a unit of its own. Code 5 in Chinese is five characters plus "\r\n",
  // seven units, so a size of 8 is enough and 7 is refused. The buffer is left untouched in that
  // case.
  if (w.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Copies the text without its terminator, which the next line writes at index w.size(). The
  // check above has made sure that this index lies inside the buffer.
  std::memcpy(buffer, w.data(), w.size() * sizeof(char16_t));
  buffer[w.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  // The count includes the "\r\n" but not the NUL, so it is 7 for the Chinese text of code 5.
  return static_cast<DWORD>(w.size());
}

std::string SystemErrorText(DWORD code) {
  if (auto t = SystemMessage(code, LANG_ZH_CN)) return Trim(*t);
  if (auto t = SystemMessage(code, 0)) return Trim(*t);
  // The cast makes codes with the top bit set negative: 0x80070020, which has no row, becomes
  // "winapi error #-2147024864".
  return fmt::format("winapi error #{}", static_cast<int32_t>(code));
}

std::string SystemErrorTextEnglish(DWORD code) {
  if (auto t = SystemMessage(code, LANG_EN_US)) return Trim(*t);
  if (auto t = SystemMessage(code, 0)) return Trim(*t);
  // The same code 0x80070020 reads "winapi error #2147942432" here, so the two functions differ in
  // their last resort as well as in language.
  return fmt::format("winapi error #{}", static_cast<uint32_t>(code));  // the plain form: unsigned
}

}  // namespace winplat
