#include "Tarlow/Quennet_Signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Tarlow/Config_u.h"
#include "Tarlow/Func_u.h"
#include "Tarlow/MSCrypt.h"
#include "Tarlow/Quennet_Util.h"
#include "Tarlow/Quennet_Verifier.h"
#include "Tarlow/Quennet_u.h"
#include "Tarlow/Settings.h"
#include "common/atomic_file.h"
#include "common/byteio.h"
#include "platform/binding.h"
#include "platform/chain.h"
#include "platform/sip.h"
#include "platform/system.h"

namespace tarlow {

using namespace winplat;

namespace {

constexpr char kCodeVerificationRoot[] = "Microsoft Code Verification Root";
constexpr char kOidNestedSignature[] = "1.3.6.1.4.1.311.2.4.1";
constexpr char kTimestampFailure[] = "(Timestamp failure, please check the network or replace timestamp service)";
constexpr char kCannotNest[] = "The SHA-1 signature just made cannot be read back to carry the SHA-256 one";
constexpr char kSideBySide[] =
    "The certificate table holds more than one signature: appending would drop the others";

// The signer API is bound by name at its first use, so a system without a function fails only the step that
// needs it.
const Dll kMssign32("mssign32.dll");
const Proc kSignerSign(kMssign32, "SignerSign");
const Proc kSignerTimeStamp(kMssign32, "SignerTimeStamp");
const Proc kSignerTimeStampEx2(kMssign32, "SignerTimeStampEx2");
const Dll kCrypt32("crypt32.dll");
const Proc kRetrieveGuid(kCrypt32, "CryptSIPRetrieveSubjectGuidForCatalogFile");
const Proc kRemoveSigned(kCrypt32, "CryptSIPRemoveSignedDataMsg");
const Proc kPutSigned(kCrypt32, "CryptSIPPutSignedDataMsg");

template <typename Fn, typename... A>
auto Call(const Proc& proc, A&&... args) {
  auto r = proc.Call<Fn>(std::forward<A>(args)...);
  if (!r) throw Exception(r.error().Message());
  return *r;
}

struct MsgCloser {
  void operator()(void* m) const { CryptMsgClose(m); }
};

// Delphi's ExtractFileExt: from the last '.' of the last path element on, or empty.
std::string ExtractFileExt(const std::string& FileName) {
  const size_t slash = FileName.rfind('/');
  const size_t dot = FileName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return FileName.substr(dot);
}

// Whether signature bytes hold a signer: a catalog's bytes are the file itself, signed or not.
bool HasSigner(const std::string& bytes) {
  std::unique_ptr<void, MsgCloser> msg(
      CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr));
  DWORD count = 0, size = sizeof count;
  return msg &&
         CryptMsgUpdate(msg.get(), reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), TRUE) &&
         CryptMsgGetParam(msg.get(), CMSG_SIGNER_COUNT_PARAM, 0, &count, &size) && count > 0;
}

// Whether the file holds a signature under its own form. The catalog-member route reads some signed files as
// flat ones (a catalog of 64 KiB or more, an installer package not named .msi) and finds no signature there.
bool HoldsSignature(const std::string& FileName) {
  const std::u16string name = Wide(FileName);
  GUID subject{};
  if (!CryptSIPRetrieveSubjectGuid(name.c_str(), nullptr, &subject)) return false;
  SIP_SUBJECTINFO info{};
  info.cbSize = sizeof info;
  info.pgSubjectType = &subject;
  info.pwsFileName = name.c_str();
  DWORD encoding = 0, size = 0;
  return CryptSIPGetSignedDataMsg(&info, &encoding, 0, &size, nullptr) && size > 0;
}

std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> p(::realpath(path.c_str(), nullptr), &std::free);
  return p ? std::string(p.get()) : path;
}

// The pinned code-verification roots, wherever their certificates are found: the thumbprint is what is
// trusted, never a name.
std::vector<ICertificatePtr> PinnedRoots() {
  const std::vector<std::string> pins = CodeVerificationRoots();
  std::vector<ICertificatePtr> out;
  if (pins.empty()) return out;
  auto take = [&](const IStorePtr& s) {
    if (!s || !s->GetStore()) return;
    const ICertificatesPtr certs = s->GetCertificates();
    for (const auto& c : certs->GetItems())
      for (const auto& p : pins)
        if (c->GetThumbprint() == p) out.push_back(c);
  };
  take(MSCVStore);
  take(CAStore);
  take(SystemCAStore);
  auto roots = TStore::Create();
  try {
    roots->OpenSystem(CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, "ROOT");
    take(roots);
  } catch (const EStore&) {
  }
  return out;
}

// Whether `cross` is issued, and signed, by one of the pinned roots.
bool IssuedByPinnedRoot(PCCERT_CONTEXT cross, const std::vector<ICertificatePtr>& roots) {
  for (const auto& root : roots) {
    DWORD flags = CERT_STORE_SIGNATURE_FLAG;
    if (CertCompareCertificateName(X509_ASN_ENCODING, &cross->pCertInfo->Issuer, &root->GetContext()->pCertInfo->Subject) &&
        CertVerifySubjectCertificateContext(cross, root->GetContext(), &flags) && !(flags & CERT_STORE_SIGNATURE_FLAG))
      return true;
  }
  return false;
}

// The copy a file's steps run on, in the file's own folder, holding the file's writer lock from the copy to
// the end, so two runs never interleave their steps on one file. Commit puts the copy in the file's place,
// but only while the file is still the one copied (another program, which the lock does not stop, may have
// written to it meanwhile: its change is never lost); otherwise the copy goes and the file stays as it was.
class TWorkCopy {
 public:
  explicit TWorkCopy(const std::string& Target) : FTarget(Target) {
    auto lock = LockSubjectForWriting(Target);
    if (!lock) throw EInOutError(lock.error().Message());
    FLock = std::move(*lock);
    struct stat st {};
    if (::fstat(FLock.fd(), &st) != 0) RaiseErrno("Cannot read " + Target, errno);
    if (!S_ISREG(st.st_mode)) throw EInOutError(Target + " is not a regular file");
    FCopied = common::StampOf(st);
    // The copy keeps the permission bits (never set-id bits) and, where we may, the owner.
    auto copy = common::AtomicFile::Create(Target, st.st_mode & 0777, /*keep_mode=*/false, /*anonymous=*/false);
    if (!copy) throw EInOutError(copy.error().Message());
    FCopy.emplace(std::move(*copy));
    FCopy->ExpectTarget(FCopied);
    if (::geteuid() == 0) (void)!::fchown(FCopy->fd(), st.st_uid, st.st_gid);
    FPath = FCopy->TempPath().string();
    // Marked first: a PE image's digests are then taken over the read that makes the copy.
    auto mark = MarkScratch(FPath);
    if (!mark) throw EInOutError(mark.error().Message());
    FMark = std::move(*mark);
    if (auto c = CopyIntoScratch(FLock.fd(), FCopy->fd()); !c)
      throw EInOutError("Cannot copy " + Target + ": " + c.error().Message());
    // Write-back of the rest of the copy (a PE image's is under way already) starts now, on a thread of its
    // own (starting it may wait for the disk), and runs while the steps work, so the flush before the rename
    // finds little left to do.
    if (const int fd = ::dup(FCopy->fd()); fd >= 0) {
      FWriteBack = std::thread([fd] {
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        ::close(fd);
      });
    }
  }

  const std::string& Path() const { return FPath; }

  ~TWorkCopy() {
    if (FWriteBack.joinable()) FWriteBack.join();
  }

  void Commit() {
    if (FWriteBack.joinable()) FWriteBack.join();
    FMark = ScratchMark();
    struct stat st {};
    if (::fstat(FLock.fd(), &st) != 0) RaiseErrno("Cannot read " + FTarget, errno);
    if (st.st_nlink <= 1) {
      if (auto c = FCopy->Commit(); !c) throw EInOutError(c.error().Message());
      return;
    }
    // Every name of the file sees the signed bytes: they go into the same file once they are complete.
    const int in = ::open(FPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) RaiseErrno("Cannot read " + FPath, errno);
    const int out = ::open(FTarget.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat now {};
    bool ok = out >= 0 && ::fstat(out, &now) == 0;
    std::string why = ok ? "" : common::SysErrorText(errno);
    // Written into only while it is the file copied, as it was copied.
    const bool changed = ok && !(common::StampOf(now) == FCopied);
    if (changed) ok = false;
    auto size = common::RegularFileSize(in);
    if (ok && !size) ok = false, why = size.error().Message();
    if (ok) {
      auto c = common::KernelCopy(in, 0, out, 0, *size);
      if (!c) ok = false, why = c.error().Message();
    }
    if (ok && (::ftruncate(out, static_cast<off_t>(*size)) != 0 || ::fsync(out) != 0)) ok = false, why = "flush failed";
    ::close(in);
    if (out >= 0) ::close(out);
    FCopy->Abort();
    if (changed) throw EInOutError(common::FileChangedError(FTarget).Message());
    if (!ok) throw EInOutError("Cannot write " + FTarget + ": " + why);
  }

 private:
  std::string FTarget;
  std::string FPath;
  SubjectWriteLock FLock;
  common::FileStamp FCopied;
  std::optional<common::AtomicFile> FCopy;
  ScratchMark FMark;
  std::thread FWriteBack;
};

}  // namespace

const char* SignHashModeName(TSignHashMode Mode) {
  switch (Mode) {
    case shSha1: return "SHA1签名";
    case shSha256: return "SHA256签名";
    case shSha256Append: return "SHA256追加签名";
    case shDualSigning: return "双签名";
    case shTimestamping: return "时间戳";
  }
  return "";
}

// ---- the run ----

void TSignerThread::Execute() { SignFiles(); }

bool TSignerThread::PrepareSignParam(TDoSignParam& P) {
  P.Cert = MyCertificates ? MyCertificates->FindByThumbprint(UpperCase(ActiveRule->Cert())) : nullptr;
  P.Sha2Cert = MyCertificates ? MyCertificates->FindByThumbprint(UpperCase(ActiveRule->Sha2Cert())) : nullptr;
  const TSignHashMode m = FSignHashMode;
  if ((!P.Cert && (m == shSha1 || m == shDualSigning)) ||
      (!P.Sha2Cert && (m == shSha256 || m == shSha256Append || m == shDualSigning))) {
    Logger->Log("无法找到规则中指定的证书,签名失败!");
    WriteLn("Cannot find rules specified in the certificate, signature failure!");
    return false;
  }
  P.CStore = TStore::Create();
  P.CStore->Open();
  if (P.Cert && BuildChainStore(P.Cert, P.CStore) < 0) return false;
  P.Sha2CStore = TStore::Create();
  P.Sha2CStore->Open();
  if (P.Sha2Cert && BuildChainStore(P.Sha2Cert, P.Sha2CStore) < 0) return false;

  P.FDesc = Wide(ActiveRule->Desc());
  P.FInfoUrl = Wide(ActiveRule->InfoUrl());
  P.CertStoreInfo = {sizeof(SIGNER_CERT_STORE_INFO), nullptr, SIGNER_CERT_POLICY_STORE, nullptr};
  P.SignerCert = {};
  P.SignerCert.cbSize = sizeof(SIGNER_CERT);
  P.SignerCert.dwCertChoice = SIGNER_CERT_STORE;
  P.SignerCert.pCertStoreInfo = &P.CertStoreInfo;
  P.AuthcodeAttr = {sizeof(SIGNER_ATTR_AUTHCODE), FALSE, FALSE, P.FDesc.empty() ? nullptr : P.FDesc.c_str(),
                    P.FInfoUrl.empty() ? nullptr : P.FInfoUrl.c_str()};
  P.SignerSignatureInfo = {};
  P.SignerSignatureInfo.cbSize = sizeof(SIGNER_SIGNATURE_INFO);
  P.SignerSignatureInfo.dwAttrChoice = SIGNER_AUTHCODE_ATTR;
  P.SignerSignatureInfo.pAttrAuthcode = &P.AuthcodeAttr;
  P.FileInfo = {sizeof(SIGNER_FILE_INFO), nullptr, nullptr};
  P.dwIndex = 0;
  P.SignerSubject = {};
  P.SignerSubject.cbSize = sizeof(SIGNER_SUBJECT_INFO);
  P.SignerSubject.pdwIndex = &P.dwIndex;
  P.SignerSubject.dwSubjectChoice = SIGNER_SUBJECT_FILE;
  P.SignerSubject.pSignerFileInfo = &P.FileInfo;
  return true;
}

int TSignerThread::BuildChainStore(const ICertificatePtr& Cert, const IStorePtr& Store) {
  // The chain engine's chain: issuers from the CAStore collection and the user's CA, MY and ROOT stores, each
  // taken because it signed the certificate before it (an intermediate an imported PFX brought into MY is
  // found); with /ac a certificate of MSCVStore first, so the chain runs through the root's cross-certificate.
  const std::vector<std::string> chain =
      SignerChain(Cert->GetContext(), CAStore->GetStore(), FUseDriver ? MSCVStore->GetStore() : nullptr);
  // The signing certificate itself stays out: the signer puts it first into every signature.
  int count = 0;
  for (size_t i = 1; i < chain.size(); ++i, ++count)
    CertAddEncodedCertificateToStore(Store->GetStore(), X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(chain[i].data()),
                                     static_cast<DWORD>(chain[i].size()), CERT_STORE_ADD_USE_EXISTING, nullptr);
  if (!FUseDriver) return count;
  // The chain must reach a cross-certificate that names the code-verification root and is signed by the
  // pinned one; with nothing pinned no chain passes.
  const std::vector<ICertificatePtr> roots = PinnedRoots();
  const ICertificatesPtr held = Store->GetCertificates();
  for (const auto& c : held->GetItems()) {
    if (LowerCase(c->GetIssuer()).find(LowerCase(kCodeVerificationRoot)) == std::string::npos) continue;
    if (IssuedByPinnedRoot(c->GetContext(), roots)) return count;
  }
  WriteLn("This certificate can not be used for driving signature!");
  return -1;
}

void TSignerThread::SignFiles() {
  Logger->Log("开始签名...");
  Logger->Log("规则: %s", {Arg(ActiveRule->Name())});
  Logger->Log("系统: %s", {Arg(SystemDescription())});
  const std::vector<std::string>& files = Quennet->Files();
  TDoSignParam P;
  bool ready = false;
  try {
    ready = PrepareSignParam(P);
  } catch (const Exception& e) {
    WriteLn(e.Message());
  }
  // Without the rule's certificates, or without a driver chain, no listed file is signed: each one failed.
  if (!ready) {
    FailNum = static_cast<int32_t>(files.size());
    return;
  }
  if (P.Cert) Logger->Log("证书: %s", {Arg(P.Cert->GetName())});
  if (P.Sha2Cert) Logger->Log("SHA2证书: %s", {Arg(P.Sha2Cert->GetName())});
  Logger->Log("时间戳: %s", {Arg(ActiveRule->Timestamp())});
  Logger->Log("签名Action: %d", {Arg(static_cast<int>(FSignHashMode))});

  for (const std::string& file : files) {
    TSignHashMode mode = FSignHashMode;
    std::string error;
    bool skipped = false, started = false;
    // Whatever goes wrong with one file fails that file; the run goes on with the next.
    try {
      if (FSignHashMode != shSha256Append && ActiveRule->SkipSigned() && TSignVerifier::VerifyFile(file)) {
        skipped = true;
      } else {
        Write(file + "\tStart signature...");
        started = true;
        SignFile(P, file, mode, error);
      }
    } catch (const Exception& e) {
      error = e.Message().empty() ? std::string(e.ClassName()) : e.Message();
    } catch (const std::exception& e) {
      error = *e.what() ? e.what() : "error";
    }
    if (skipped) {
      Logger->Log("%s\t跳过 (签名有效)", {Arg(file)});
      Write(file + "\tSkip (Signature effective)");
    } else {
      if (!started) Write(file + "\tStart signature...");
      if (!error.empty()) {
        ++FailNum;
        Logger->Log("%s\t%s(%s)", {Arg(file), Arg("签名失败! "), Arg(error)});
        Write("Signature failure! " + error);
      } else {
        const std::string note =
            mode != FSignHashMode
                ? FormatA("(不支持“%s”采用“%s”代替)", SignHashModeName(FSignHashMode), SignHashModeName(mode))
                : std::string();
        Logger->Log("%s\t%s", {Arg(file), Arg("签名成功!")});
        Write("\tSignature success!" + note);
      }
    }
    Write(sLineBreak);
  }
  WriteLn("Signature finish.");
  Logger->Log("签名完成.");
}

// ---- one file ----

void DoSignerSign(TDoSignParam& P, const ICertificatePtr& Cert, DWORD& ResultCode, std::string& ErrorText,
                  bool RFC3161) {
  ResultCode = static_cast<DWORD>(Call<decltype(SignerSign)>(kSignerSign, &P.SignerSubject, &P.SignerCert,
                                                             &P.SignerSignatureInfo,
                                                             static_cast<SIGNER_PROVIDER_INFO*>(nullptr),
                                                             static_cast<LPCWSTR>(nullptr),
                                                             static_cast<CRYPT_ATTRIBUTES*>(nullptr),
                                                             static_cast<void*>(nullptr)));
  if (ResultCode != 0 || ActiveRule->Timestamp().empty()) return;
  if (RFC3161) {
    const char* sig_alg = Cert->GetContext()->pCertInfo->SignatureAlgorithm.pszObjId;
    const std::string digest = TQuennetUtil::CertHashOIDToMsgSignOID(sig_alg ? sig_alg : "");
    Logger->Log("RFC3161时间戳..");
    const std::u16string url = Wide(GetTimestampURL(ActiveRule->Timestamp(), true));
    ResultCode = static_cast<DWORD>(Call<decltype(SignerTimeStampEx2)>(
        kSignerTimeStampEx2, SIGNER_TIMESTAMP_RFC3161, &P.SignerSubject, url.c_str(), digest.c_str(),
        static_cast<CRYPT_ATTRIBUTES*>(nullptr), static_cast<void*>(nullptr), static_cast<SIGNER_CONTEXT**>(nullptr)));
  } else {
    Logger->Log("MS Authenticode 时间戳..");
    const std::u16string url = Wide(GetTimestampURL(ActiveRule->Timestamp(), false));
    ResultCode = static_cast<DWORD>(Call<decltype(SignerTimeStamp)>(kSignerTimeStamp, &P.SignerSubject, url.c_str(),
                                                                   static_cast<CRYPT_ATTRIBUTES*>(nullptr),
                                                                   static_cast<void*>(nullptr)));
  }
  if (ResultCode != 0) ErrorText = kTimestampFailure;
}

void AppendNestedSignature(const std::string& FileName, const std::string& Outer, const std::string& Inner) {
  const int fd = ::open(FileName.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) RaiseErrno("Cannot open " + FileName, errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<void, MsgCloser> msg(
      CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr));
  if (!msg || !CryptMsgUpdate(msg.get(), reinterpret_cast<const BYTE*>(Outer.data()), static_cast<DWORD>(Outer.size()),
                              TRUE))
    RaiseLastOSError(GetLastError());
  TQuennetUtil::AddUnauthAttrToMsg(msg.get(), kOidNestedSignature, {Inner});
  DWORD size = 0;
  if (!CryptMsgGetParam(msg.get(), CMSG_ENCODED_MESSAGE, 0, nullptr, &size)) RaiseLastOSError(GetLastError());
  std::string message(size, '\0');
  if (!CryptMsgGetParam(msg.get(), CMSG_ENCODED_MESSAGE, 0, message.data(), &size)) RaiseLastOSError(GetLastError());
  message.resize(size);

  if (TQuennetUtil::IsCatFile(fd)) {
    // A catalog is its own message: written over the (private) copy from its first byte, cut to its length.
    if (auto w = common::PWriteAll(fd, message.data(), message.size(), 0); !w) throw EInOutError(w.error().Message());
    if (::ftruncate(fd, static_cast<off_t>(message.size())) != 0) RaiseErrno("Cannot write " + FileName, errno);
    return;
  }
  const std::u16string name = Wide(FileName);
  GUID subject{};
  if (!Call<decltype(CryptSIPRetrieveSubjectGuidForCatalogFile)>(kRetrieveGuid, name.c_str(), HANDLE{nullptr}, &subject))
    RaiseLastOSError(GetLastError());
  SIP_SUBJECTINFO info{};
  info.cbSize = sizeof info;
  info.pgSubjectType = &subject;
  info.pwsFileName = name.c_str();
  (void)Call<decltype(CryptSIPRemoveSignedDataMsg)>(kRemoveSigned, &info, DWORD{0});
  DWORD index = 0;
  if (!Call<decltype(CryptSIPPutSignedDataMsg)>(kPutSigned, &info, DWORD{PKCS_7_ASN_ENCODING}, &index,
                                                static_cast<DWORD>(message.size()),
                                                reinterpret_cast<BYTE*>(message.data())))
    RaiseLastOSError(GetLastError());
}

void SignFile(TDoSignParam& P, const std::string& FileName, TSignHashMode& Mode, std::string& ErrorText) {
  DWORD code = 0;
  try {
    if (LowerCase(ExtractFileExt(FileName)) == ".msi" && (Mode == shSha256Append || Mode == shDualSigning))
      Mode = shSha1;
    // An installer package falls back to SHA-1, which a rule without Cert cannot give.
    if ((Mode == shSha1 || Mode == shDualSigning) && !P.Cert) {
      ErrorText = "The rule has no SHA-1 certificate (Cert) for this Windows Installer file";
      return;
    }
    // A name that is a link is signed at its target; the link stays.
    const std::string target = RealPath(FileName);
    if (CheckFileWritable(target, code)) {
      TWorkCopy work(target);
      P.FFileName = Wide(work.Path());
      P.FileInfo.pwszFileName = P.FFileName.c_str();
      std::string outer;
      if (Mode == shSha256Append) {
        // An image that several parties signed: the signature nested into the first would be put back alone.
        auto entries = CertificateTableEntries(work.Path());
        if (!entries) throw Exception(entries.error().Message());
        if (*entries > 1) throw Exception(kSideBySide);
        outer = TQuennetUtil::GetSignedBytes(work.Path(), false);
        // An unsigned catalog is no signature to append to: it gets a single SHA-256 signature.
        if (!outer.empty() && !HasSigner(outer)) outer.clear();
        // A signature this route cannot read would be replaced, not appended to: failed as the dual mode fails.
        if (outer.empty() && HoldsSignature(work.Path())) throw Exception(kCannotNest);
      }
      const bool sha1 = Mode == shSha1 || Mode == shDualSigning;
      P.SignerSignatureInfo.algidHash = sha1 ? CALG_SHA1 : CALG_SHA_256;
      const ICertificatePtr& first = sha1 ? P.Cert : P.Sha2Cert;
      P.CertStoreInfo.pSigningCert = first->GetContext();
      P.CertStoreInfo.hCertStore = (sha1 ? P.CStore : P.Sha2CStore)->GetStore();
      Logger->Log("代码签名..");
      DoSignerSign(P, first, code, ErrorText, !sha1);
      if (code == 0 && Mode == shDualSigning) {
        outer = TQuennetUtil::GetSignedBytes(work.Path(), false);
        // Never a SHA-256 signature alone reported as a dual one.
        if (outer.empty()) throw Exception(kCannotNest);
        P.SignerSignatureInfo.algidHash = CALG_SHA_256;
        P.CertStoreInfo.pSigningCert = P.Sha2Cert->GetContext();
        P.CertStoreInfo.hCertStore = P.Sha2CStore->GetStore();
        Logger->Log("代码签名2..");
        DoSignerSign(P, P.Sha2Cert, code, ErrorText, true);
      }
      if (code == 0 && !outer.empty()) {
        const std::string inner = TQuennetUtil::GetSignedBytes(work.Path(), true);
        if (inner.empty()) throw Exception("The new signature cannot be read back to be nested");
        AppendNestedSignature(work.Path(), outer, inner);
      }
      if (code == 0) work.Commit();
    }
    if (code != 0)
      ErrorText = FormatA("%s, %s(0x%-8x)", ErrorText, SysErrorMessage(code), static_cast<int64_t>(code));
  } catch (const Exception& e) {
    ErrorText = e.Message().empty() ? std::string(e.ClassName()) : e.Message();
  } catch (const std::exception& e) {
    ErrorText = *e.what() ? e.what() : "error";
  }
}

}  // namespace tarlow
