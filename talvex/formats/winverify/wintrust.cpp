/*
 * Turns a file path into a Verdict through WinVerifyTrust. WinVerify resolves the path,
 * CheckFileTrust fills the request and runs it, and handleErrCode words a non-zero result. The
 * request holds pointers to the file record and the wide path, so both must outlive the verify and
 * the close call.
 */
#include "talvex/formats/winverify/wintrust.h"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "platform/trust.h"

namespace talvex::wintrust {

std::string handleErrCode(winplat::LONG code) {
  // LONG is signed and codes such as 0x800B0100 arrive negative; the cast lets them match the
  // labels.
  switch (static_cast<winplat::DWORD>(code)) {
    case 0x800B0100: return "文件中没有签名";
    case 0x800B0111: return "签名证书被标记为不信任";
    case 0x800B0004: return "签名不被信任";
    case 0x80092026: return "由于本地安全选项设置，验签失败";
    case 0x800B010A: return "无法建立到信任根颁发机构的证书链";
    case 0x80092003: return "无法读取文件";
    default: return fmt::format("未知错误: {:#x}", static_cast<uint32_t>(code));
  }
}

winplat::LONG CheckFileTrust(const char* path) {
  std::u16string wide = winplat::Wide(path ? path : "");
  winplat::WINTRUST_FILE_INFO file{sizeof(winplat::WINTRUST_FILE_INFO), wide.c_str(), nullptr, nullptr};
  winplat::WINTRUST_DATA data{};
  // The record without its trailing signature settings: none are passed.
  data.cbStruct = static_cast<winplat::DWORD>(offsetof(winplat::WINTRUST_DATA, pSignatureSettings));
  data.dwUIChoice = winplat::WTD_UI_NONE;
  data.fdwRevocationChecks = winplat::WTD_REVOKE_NONE;
  data.dwUnionChoice = winplat::WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = winplat::WTD_STATEACTION_VERIFY;
  data.dwProvFlags = winplat::WTD_REVOCATION_CHECK_NONE;
  winplat::GUID action = winplat::WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const winplat::LONG result = winplat::WinVerifyTrust(nullptr, &action, &data);
  // Closing is needed only if verifying left a state handle. Its return value is dropped so that
  // the verdict stays that of the first call.
  if (data.hWVTStateData) {
    data.dwStateAction = winplat::WTD_STATEACTION_CLOSE;
    (void)winplat::WinVerifyTrust(nullptr, &action, &data);
  }
  return result;
}

Verdict WinVerify(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  // If the path cannot be made absolute, it is used as given.
  std::string full = ec ? path : abs.string();
  std::vector<char> buffer(full.begin(), full.end());
  buffer.push_back('\0');
  const winplat::LONG r = CheckFileTrust(buffer.data());
  if (r == 0) return {true, ""};
  return {false, handleErrCode(r)};
}

}  // namespace talvex::wintrust
