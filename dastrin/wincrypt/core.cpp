/*
 * Offers certificate listing, import and export, signing, verification and dialogs on top of the
 * mscrypt engine. Most certificate requests open the MY store, look up a thumbprint and turn the
 * engine's certificate into a CertRef through Summary, with a PEM chain where asked for. SignFile
 * maps thumbprints to certificates and holds signMutex while the engine signs; timestamp-only
 * requests branch off before the lock. Certificate dialogs run on detached threads, so their
 * callers need not wait. ShowProperty likewise leaves SetWindowPos running on a thread to find and
 * centre its dialog.
 */
#include "dastrin/wincrypt/core.h"

#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "common/pem.h"
#include "dastrin/foundation/api_enums.h"
#include "dastrin/wincrypt/binding.h"
#include "dastrin/wincrypt/codesign.h"
#include "dastrin/wincrypt/mscrypt.h"
#include "dastrin/wincrypt/myerr.h"
#include "platform/ui.h"

// Works where proc object and declaration share a name. procFindWindow and FindWindowW do not, so
// that call is written out in SetWindowPos.
#define WINCALL(fn, ...) proc##fn.Call<decltype(winplat::fn)>(__VA_ARGS__)

namespace dastrin::core {

namespace {

using namespace winplat;

// The replacement drops the text of e, so a caller that wants the cause kept must log it first, as
// MyCert does for its lookup.
common::Error Own(const common::Error& e, const char* text) {
  return myerr::IsError(e) ? e : common::Error(text).WithKind(myerr::kKind);
}

common::Result<certutil::CertRef> Summary(const std::shared_ptr<mscrypt::MSCert>& c) {
  // The encoded certificate cannot tell whether a private key is at hand, so HasKey and
  // KeyExportable are carried over from the store's certificate after parsing.
  auto r = certutil::ParseCertificate(common::asn1::ByteView(reinterpret_cast<const uint8_t*>(c->Raw.data()), c->Raw.size()));
  if (!r) return std::unexpected(r.error());
  (*r)->HasKey = c->HasKey;
  (*r)->KeyExportable = c->KeyExportable;
  return *r;
}

// The PEM blocks are gathered in a local string in chain order, so a chain that cannot be built
// leaves cert.ChainPEM as it was.
common::Status setCertificateChainPEM(const std::shared_ptr<mscrypt::MSCert>& c, certutil::Certificate& cert) {
  auto chain = c->GetChain(true);
  if (!chain) return std::unexpected(chain.error());
  std::string pem;
  for (const auto& e : *chain) {
    pem += common::pem::Encode("CERTIFICATE", e->Raw);
  }
  cert.ChainPEM = std::move(pem);
  return {};
}

// Must stay above the proc that takes it: objects in one source file are initialised in order of
// declaration.
const Dll kShell32("Shell32.dll");
const Proc procShellExecuteExW(kShell32, "ShellExecuteExW");

}  // namespace

std::mutex& signMutex() {
  // A function-local static is created on first use, and that initialisation is thread-safe, so
  // start-up order does not matter to callers.
  static std::mutex mu;
  return mu;
}

common::Result<std::vector<certutil::CertRef>> GetUserCerts(bool isCodeSign, bool refresh, bool chain) {
  auto my = mscrypt::GetMyStore(refresh);
  if (!my) return std::unexpected(my.error());
  // The store is enumerated whenever it is (re)opened, which `refresh` asks for: its certificates with keys as
  // found then. Enumerating again would open every key container once more and find nothing new.
  const auto certs = (*my)->KeyCerts();
  std::vector<certutil::CertRef> out;
  for (const auto& c : certs) {
    auto r = Summary(c);
    if (!r) {
      // A certificate that does not parse is logged and left out, so it does not fail the whole
      // list.
      spdlog::error("core: parse cert store cert err {}", r.error().Message());
      continue;
    }
    const bool code = (*r)->Usage.ForCodeSign();
    if (code != isCodeSign) continue;
    (*r)->From = std::string(api::CertSourceName(isCodeSign ? api::CertSource::Local : api::CertSource::Other));
    if (chain) {
      // Without a chain the certificate is still listed, just with no ChainPEM. GetCertDetail
      // treats the same failure as an error.
      if (auto s = setCertificateChainPEM(c, **r); !s) spdlog::error("core: get chain failed {}", s.error().Message());
    }
    out.push_back(*r);
  }
  return out;
}

namespace {

// The MY certificate of the thumbprint, MY reopened first.
common::Result<std::shared_ptr<mscrypt::MSCert>> MyCert(const std::string& certHash) {
  auto my = mscrypt::GetMyStore(true);
  if (!my) return std::unexpected(Own(my.error(), "Open my store failed"));
  auto c = (*my)->GetCertByHash(certHash);
  if (!c) {
    // Logged before Own, which may replace this message with the fixed text.
    spdlog::error("GetCertByHash From myStore: {}", c.error().Message());
    return std::unexpected(Own(c.error(), "Get certificate detail failed"));
  }
  return *c;
}

}  // namespace

common::Result<certutil::CertRef> GetCertDetail(const std::string& certHash, bool show, bool chain) {
  auto c = MyCert(certHash);
  if (!c) return std::unexpected(c.error());
  if (show) {
    // The lambda holds its own shared_ptr, which keeps the certificate alive after this function
    // returns. In this branch chain is ignored and the result is a null CertRef without an error,
    // so callers must not dereference it.
    std::thread([cert = *c] { cert->Show(); }).detach();
    return certutil::CertRef();
  }
  auto r = Summary(*c);
  if (!r) return std::unexpected(r.error());
  if (chain) {
    if (auto s = setCertificateChainPEM(*c, **r); !s) return std::unexpected(s.error());
  }
  return *r;
}

common::Result<certutil::CertRef> GetShareCert(const std::string& certHash) {
  auto c = MyCert(certHash);
  if (!c) return std::unexpected(c.error());
  auto r = Summary(*c);
  if (!r) return std::unexpected(r.error());
  // Unlike the GetChain used for listings, this yields encoded certificates together with a flag
  // telling whether the chain is complete.
  auto chain = (*c)->BuildEngineChain();
  if (!chain) return std::unexpected(chain.error());
  std::string pem;
  for (const auto& der : chain->certs) pem += common::pem::Encode("CERTIFICATE", der);
  if (!chain->complete)
    spdlog::warn("core: the chain of shared certificate {} does not end in a self-signed certificate ({} sent); "
                 "signatures made with the share may not verify",
                 certHash, chain->certs.size());
  (*r)->ChainPEM = std::move(pem);
  return *r;
}

void ShowCertByRaw(const std::string& raw) {
  // If no context can be created from the bytes, nothing is shown and the caller is not told.
  if (auto c = mscrypt::MSCert::CreateCertContext(raw)) std::thread([c] { c->Show(); }).detach();
}

common::Status ShowProperty(const std::string& filename) {
  // Has to live until the call returns, because info.lpFile points into it.
  std::u16string file = Wide(filename);
  SHELLEXECUTEINFOW info{};
  info.cbSize = 60;
  info.fMask = 0x44C;
  info.lpVerb = u"properties";
  info.lpFile = file.c_str();
  info.nShow = 5;
  auto r = WINCALL(ShellExecuteExW, &info);
  // This test covers a call that could not be made; the next covers one that ran and returned
  // false, whose reason comes from GetLastError.
  if (!r) return std::unexpected(myerr::Wrap(r.error(), "call win-api ShellExecuteEx fail"));
  if (!*r) return std::unexpected(myerr::WrapSys(GetLastError(), "call win-api ShellExecuteEx fail"));
  // SetWindowPos searches for exactly this title: the path dir/setup.exe gives "setup.exe 属性".
  const std::string title = std::filesystem::path(filename).filename().string() + " 属性";
  // Centring sleeps between its passes and would hold up the caller. The title is captured by
  // value because the local is gone once this function returns.
  std::thread([title] { (void)mscrypt::SetWindowPos(title); }).detach();
  return {};
}

common::Status ImportPFXCert(const std::string& byt, const std::string& password, bool exportable) {
  return mscrypt::ImportCert(byt, password, exportable);
}

common::Status ExportCertPFX(const std::string& certHash, const std::string& password, const std::string& fileName) {
  // Looks in the store without asking for it to be reopened, unlike GetCertDetail and
  // GetShareCert.
  auto my = mscrypt::GetMyStore(false);
  if (!my) return std::unexpected(Own(my.error(), "打开证书库失败！"));
  auto c = (*my)->GetCertByHash(certHash);
  if (!c) return std::unexpected(Own(c.error(), "证书读取失败！"));
  if (auto s = (*c)->ExportCertPFX(fileName, password); !s) return std::unexpected(Own(s.error(), "证书导出 失败！"));
  return {};
}

common::Status DelectCert(const std::string& certHash) {
  auto my = mscrypt::GetMyStore(false);
  if (!my) return std::unexpected(my.error());
  return (*my)->DeleteCert(certHash);
}

common::Result<certutil::CertRef> FindCertByIssuer(const std::string& commonName) {
  auto c = mscrypt::FindCertByIssuer(commonName);
  // A failed lookup and a lookup without a match both end as a null CertRef with no error, so
  // callers must test the pointer. A match that does not parse is an error.
  if (!c || !*c) return certutil::CertRef();
  auto r = certutil::ParseCertificate(
      common::asn1::ByteView(reinterpret_cast<const uint8_t*>((*c)->Raw.data()), (*c)->Raw.size()));
  if (!r) return std::unexpected(r.error());
  (*r)->HasKey = (*c)->HasKey;
  (*r)->KeyExportable = (*c)->KeyExportable;
  return *r;
}

common::Result<std::string> SignData(const std::string& certHash, const std::string& data, int algo, bool refresh) {
  auto my = mscrypt::GetMyStore(refresh);
  if (!my) return std::unexpected(my.error());
  auto c = (*my)->GetCertByHash(certHash);
  if (!c) {
    spdlog::error("core: get cert by hash faild {}", c.error().Message());
    return std::unexpected(Own(c.error(), "证书读取失败！"));
  }
  // Errors of the signing step are returned as they are; just the certificate lookup goes through
  // Own.
  return (*c)->Sign(data, algo);
}

std::string& InvertSig(std::string& in) {
  const size_t n = in.size();
  // Stopping halfway swaps each pair once; going on would undo the work. Bytes 01 02 03 need one
  // swap to become 03 02 01, and the middle one stays. Empty and one-byte strings are left alone.
  for (size_t i = 0; i < n / 2; ++i) std::swap(in[i], in[n - 1 - i]);
  return in;
}

common::Status SignFile(const SignFileParam& param) {
  mscrypt::SignParam p;
  p.SignHashMode = param.SignHashMode;
  // Fixed for requests made here; mscrypt::SignFile hands it to GetChainStore when it fetches the
  // chains.
  p.IsDriverMode = true;
  p.Desc = param.Desc;
  p.InfoURL = param.InfoURL;
  p.Timestamp = param.Timestamp;
  p.FileName = param.FileName;
  // Comes first so that a file that cannot be examined is reported with the system's reason before
  // the store or the timestamp server is involved.
  struct stat st {};
  if (::stat(param.FileName.c_str(), &st) != 0) return std::unexpected(common::SysError("stat " + param.FileName, errno));
  // Timestamping needs no key; the file itself is guarded by the signer's per-file writer lock.
  if (param.SignHashMode == kAppendTS) return mscrypt::AppendTimeStamp(param.FileName, param.Timestamp);

  // Held until mscrypt::SignFile returns, so it covers the certificate lookups as well as the
  // signing.
  std::lock_guard<std::mutex> lock(signMutex());
  auto my = mscrypt::GetMyStore(false);
  if (!my) return std::unexpected(my.error());
  // An empty thumbprint leaves p.Cert null, and mscrypt::SignFile decides whether the mode can do
  // without it. A thumbprint that is given but not found is an error, with no fallback to the
  // other certificate.
  if (!param.CertHash.empty()) {
    auto c = (*my)->GetCertByHash(param.CertHash);
    if (!c) return std::unexpected(myerr::New(c.error().Message()));
    p.Cert = *c;
  }
  if (!param.SHA2CertHash.empty()) {
    auto c = (*my)->GetCertByHash(param.SHA2CertHash);
    if (!c) return std::unexpected(myerr::New(c.error().Message()));
    p.SHA2Cert = *c;
  }
  return mscrypt::SignFile(p);
}

common::Result<Verdict> SignVerify(const std::string& fileName) {
  auto v = mscrypt::SignVerify(fileName, true);
  if (!v) return std::unexpected(myerr::Wrap(v.error(), "mscrypt SignVerify fail"));
  // A catalog member has no signature of its own: the catalog's is the one that was judged.
  auto d = mscrypt::Verify(v->catalog.empty() ? fileName : v->catalog);
  if (!d) return std::unexpected(myerr::Wrap(d.error(), "mscrypt Verify fail"));
  // A file that is not trusted is still a successful call, with verified false and the detail
  // filled in. Errors mean that the check or the reading of the signature failed.
  return Verdict{v->trusted, *d, v->catalog};
}

common::Result<std::shared_ptr<mscrypt::SigDetail>> SigDetail(const std::string& fileName) {
  auto d = mscrypt::Verify(fileName);
  if (!d) return std::unexpected(myerr::Wrap(d.error(), "mscrypt Verify fail"));
  return *d;
}

}  // namespace dastrin::core

namespace dastrin::mscrypt {

// Returns success in all cases; failures to find, measure or move the dialog just go to the log.
common::Status SetWindowPos(const std::string& name) {
  using namespace winplat;
  auto width = WINCALL(GetSystemMetrics, 0);
  auto height = WINCALL(GetSystemMetrics, 1);
  const int w = width ? *width : 0, h = height ? *height : 0;
  spdlog::debug("get system screen width {}, {}", w, width ? "<nil>" : width.error().Message());
  spdlog::debug("get system screen height {}, {}", h, height ? "<nil>" : height.error().Message());
  std::u16string title = Wide(name);
  HWND dialog = nullptr;
  RECT rect{};
  // Finding and moving share the ten passes. The dialog may not exist yet, and each failed search
  // uses up a pass and 50 ms. Found on the fourth pass, it is moved seven times, 100 ms apart; if
  // it does not appear, the loop gives up after about half a second.
  for (int pass = 0; pass < 10; ++pass) {
    if (!dialog) {
      auto f = procFindWindow.Call<decltype(winplat::FindWindowW)>(u"#32770", title.c_str());
      if (!f || !*f) {
        spdlog::error("FindWindow fail:{}, lasterr:{}", f ? "<nil>" : f.error().Message(), GetLastError());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      dialog = *f;
      // Measured once, when the dialog is found, so later passes put it back at the same spot and
      // size.
      auto g = WINCALL(GetWindowRect, dialog, &rect);
      spdlog::debug("GetWindowRect {{{} {} {} {}}}, {}", rect.left, rect.top, rect.right, rect.bottom,
                    g ? "<nil>" : g.error().Message());
      if (!g || !*g) spdlog::error("GetWindowRect fail:{}, lasterr:{}", g ? "<nil>" : g.error().Message(), GetLastError());
    }
    // On a 1920 by 1080 screen, a dialog of 400 by 500 goes to x = (1920 - 400) / 2 = 760 and y =
    // (1080 - 500) / 2 = 290.
    const int cx = rect.right - rect.left, cy = rect.bottom - rect.top;
    auto s = WINCALL(SetWindowPos, dialog, reinterpret_cast<HWND>(static_cast<intptr_t>(-1)), (w - cx) / 2,
                     (h - cy) / 2, cx, cy, DWORD{0x40});
    if (!s || !*s) spdlog::error("SetWindowPos fail:{}, lasterr: {}", s ? "<nil>" : s.error().Message(), GetLastError());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

}  // namespace dastrin::mscrypt
