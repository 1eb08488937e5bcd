/*
 * Gives the services one fixed set of texts to return in place of lower-level errors, whose
 * details usually go to the log. A constant holds the Chinese source text and is translated at the
 * point of use, so it may be built at compile time. Code that wants the bare message calls
 * TrErr(); code that adds a cause takes Tr() and appends to it. A message is built from its text
 * alone, so rewording one here also affects how its translation is found.
 */
#pragma once
// The services' recurring failure messages. Raising one (Err*.TrErr()) gives a plain error whose text is the
// message in the language current at that moment; nothing else is attached.
#include "dastrin/foundation/message.h"

namespace dastrin::services {

inline constexpr message::Message ErrToDo = "待开发，敬请期待";
inline constexpr message::Message ErrReadFile = "文件读取错误";
inline constexpr message::Message ErrReadCoreComponents = "无法读取签名核心组件";
inline constexpr message::Message ErrReadConfigFailed = "读取配置出错";
inline constexpr message::Message ErrReadLogFailed = "日志加载失败";
inline constexpr message::Message ErrCreateTempDir = "创建临时存储区出错";
inline constexpr message::Message ErrUnsupportPlatform = "未知平台签名";
inline constexpr message::Message ErrUnknownCertSource = "未知证书来源";
inline constexpr message::Message ErrGetCert = "证书未能成功获取或已经被删除, 可尝试刷新";
inline constexpr message::Message ErrGetLocalCert = "获取本地证书失败，可尝试刷新";
inline constexpr message::Message ErrGetMirelleCert = "获取远程证书失败，远程地址错误或服务器异常，可尝试刷新";
inline constexpr message::Message ErrDeleteFailed = "删除失败，请稍后再试";
inline constexpr message::Message ErrInstallTestCert = "测试证书安装失败";
inline constexpr message::Message ErrUnsupportCertFormat = "未知的证书格式";
inline constexpr message::Message ErrImportCert = "证书导入失败";
inline constexpr message::Message ErrExportCert = "证书导出失败";
inline constexpr message::Message ErrNoOperator = "请先安装操作员";
// ShareCert appends ": " and the server's reason, so the text must read on without a closing mark.
inline constexpr message::Message ErrShareCertFailed = "证书分享失败";
inline constexpr message::Message ErrShareCertInstallFailed = "共享证书安装失败";
inline constexpr message::Message ErrCreateCSRFailed = "证书请求创建失败";
inline constexpr message::Message ErrConnectPellionFailed = "与Pellion通信失败";
inline constexpr message::Message ErrInstallOperatorFailed = "操作员安装失败";
inline constexpr message::Message ErrGetShareCertFailed = "共享证书获取失败";
inline constexpr message::Message ErrDelShareCertFailed = "共享证书删除失败";
inline constexpr message::Message ErrInstallerParseFailed = "安装地址解析失败";
inline constexpr message::Message ErrLoadOperatorCert = "操作员证书未加载或已被移除，请重新安装";

}  // namespace dastrin::services
