/*
 * Installs the operator certificates used towards the Pellion and Mirelle servers and records each
 * in the configuration by its thumbprint. For Pellion the key is made here, the server answers a
 * certificate request, and the result is imported as a PFX before the command poller starts. For
 * Mirelle an external program enrols, and its certificate is then looked up in the store. On both
 * paths the certificate must be in place before the configuration entry that names it, and the
 * audit entry comes after both.
 */
#include "dastrin/services/operator_install.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>

#include <spdlog/spdlog.h>

#include "common/ossl.h"
#include "dastrin/foundation/auditlog.h"
#include "dastrin/foundation/children.h"
#include "dastrin/foundation/config.h"
#include "dastrin/foundation/message.h"
#include "dastrin/foundation/utils.h"
#include "dastrin/remote/mirelle.h"
#include "dastrin/remote/pellion.h"
#include "dastrin/remote/pellion_conn.h"
#include "dastrin/services/errors.h"
#include "dastrin/services/poller.h"
#include "dastrin/services/registry.h"
#include "dastrin/services/setting.h"
#include "dastrin/wincrypt/certsummary/certsummary.h"
#include "dastrin/wincrypt/childrun.h"
#include "dastrin/wincrypt/core.h"
#include "platform/binding.h"
#include "platform/system.h"

namespace dastrin::services {

namespace {

// Objects in one file are initialised from top to bottom, so the libraries must stay above the
// functions that are built from them.
const winplat::Dll kSecur32("secur32.dll");
const winplat::Dll kAdvapi32("advapi32.dll");
const winplat::Proc procGetUserNameExW(kSecur32, "GetUserNameExW");
const winplat::Proc procGetUserNameW(kAdvapi32, "GetUserNameW");

// Six decimal digits, uniformly drawn from the cryptographic random source.
common::Result<std::string> OneTimePassword() {
  std::string out;
  while (out.size() < 6) {
    unsigned char b = 0;
    if (RAND_bytes(&b, 1) != 1) return common::Fail("no random bytes");
    // Bytes 250 to 255 are drawn again, because 256 is not a multiple of ten: 0 to 249 yield each
    // digit 25 times, and the rest would favour 0 to 5. So 137 gives '7', while 252 gives nothing.
    if (b < 250) out.push_back(static_cast<char>('0' + b % 10));
  }
  return out;
}

std::string CsrPem(const certutil::Octets& der) {
  // d2i_X509_REQ moves the pointer it is given, so it gets a copy and not the buffer's own.
  const unsigned char* p = der.data();
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())),
                                                          X509_REQ_free);
  // Every failure here gives an empty string, which InstallPellionOperator takes as a failed
  // request.
  if (!req) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO, which is freed on return, so it has to be copied out now.
  return std::string(data, static_cast<size_t>(n));
}

void Audit(const common::Status& s) {
  if (!s) spdlog::error("services: audit of the operator installation failed {}", s.error().Message());
}

}  // namespace

std::string CurrentUserName() {
  // The first call has no buffer and is expected to fail; it serves to learn the length needed,
  // and the second call fetches the name.
  winplat::ULONG size = 0;
  (void)procGetUserNameExW.Call<decltype(winplat::GetUserNameExW)>(winplat::NameDisplay, nullptr, &size);
  if (size > 0) {
    std::u16string name(size, u'\0');
    auto r = procGetUserNameExW.Call<decltype(winplat::GetUserNameExW)>(winplat::NameDisplay, name.data(), &size);
    // Reading as a C string stops at the terminator, so the unused end of the buffer is left out.
    if (r && *r) return winplat::Narrow(name.c_str());
  }
  // Without a display name the login name is used, again by asking for the length first. If that
  // fails too, the result is empty, and the certificate request is made with an empty name.
  winplat::DWORD len = 0;
  (void)procGetUserNameW.Call<decltype(winplat::GetUserNameW)>(nullptr, &len);
  if (len == 0) return {};
  std::u16string login(len, u'\0');
  auto r = procGetUserNameW.Call<decltype(winplat::GetUserNameW)>(login.data(), &len);
  return r && *r ? winplat::Narrow(login.c_str()) : std::string();
}

common::Status InstallPellionOperator(const std::string& addr, const std::string& token) {
  // The pair holds the DER request first and the private key second. Only the request goes to the
  // server; the key stays here to be joined with the returned certificate.
  auto csr = certutil::CreateCSR(CurrentUserName(), "RSA");
  if (!csr) {
    spdlog::error("services: install operator create csr failed {}", csr.error().Message());
    return std::unexpected(ErrCreateCSRFailed.TrErr());
  }
  const std::string csr_pem = CsrPem(csr->first);
  if (csr_pem.empty()) {
    spdlog::error("services: install operator create csr failed: cannot write the request as PEM");
    return std::unexpected(ErrCreateCSRFailed.TrErr());
  }
  auto client = remote::GetPellionClient(addr);
  if (!client) {
    spdlog::error("services: install operator get pellion client failed {}", client.error().Message());
    return std::unexpected(ErrConnectPellionFailed.TrErr());
  }
  ::pellion::InstallOperatorReq req;
  req.mutable_header()->set_version(1);
  req.set_token(token);
  req.set_mac(utils::GetMacAddr());
  req.set_csr_pem(csr_pem);
  ::pellion::InstallOperatorResp resp;
  grpc::ClientContext ctx;
  // Without a deadline a gRPC call may wait forever on a server that does not answer.
  ctx.set_deadline(std::chrono::system_clock::now() + remote::CertCallTimeout());
  if (grpc::Status st = client->stub->InstallOperator(&ctx, req, &resp); !st.ok()) {
    const auto e = remote::PellionStatusError(st);
    spdlog::error("services: install operator failed {}", e.Message());
    return std::unexpected(TrimPellionError(e));
  }

  auto fail = [](const char* why) {
    spdlog::error("services: install operator {}", why);
    return std::unexpected(ErrInstallOperatorFailed.TrErr());
  };
  if (resp.cert_pem().empty()) return fail("get empty csr");
  // Only the first PEM block of the answer is used; any further certificates are ignored.
  auto block = common::ossl::FirstPemBlock(resp.cert_pem());
  if (!block) return fail("decode csr failed");
  auto cert = certutil::ParseCertificate(common::asn1::ToBytes(block->bytes));
  if (!cert) {
    spdlog::error("services: install operator parse cert failed {}", cert.error().Message());
    return std::unexpected(ErrInstallOperatorFailed.TrErr());
  }
  // A certificate for another key would install an operator that can never sign.
  if (X509_check_private_key((*cert)->X509.get(), csr->second.get()) != 1) {
    // A failed comparison leaves its entry in OpenSSL's error queue for this thread, where a later
    // call could mistake it for its own.
    ERR_clear_error();
    return fail("cert does not hold the request's key");
  }
  // The password only has to carry the PFX from the encoder to the import a few lines on, so a
  // fresh one is drawn each time and not stored.
  auto password = OneTimePassword();
  if (!password) return fail("pkcs12 encode failed: no random password");
  auto p12 = certutil::EncodePkcs12(csr->second.get(), (*cert)->X509.get(), {}, *password,
                                    certutil::Pkcs12Protection::kAes256);
  if (!p12) {
    spdlog::error("services: install operator pkcs12 encode failed {}", p12.error().Message());
    return std::unexpected(ErrInstallOperatorFailed.TrErr());
  }
  auto imported = core::ImportPFXCert(std::string(p12->begin(), p12->end()), *password, false);
  // Done before the import's result is tested, so that the failure path wipes the buffer too.
  // Unlike a plain memset, this call is not removed by the optimiser.
  OPENSSL_cleanse(p12->data(), p12->size());
  if (!imported) {
    spdlog::error("services: install operator import cert failed {}", imported.error().Message());
    return std::unexpected(ErrInstallOperatorFailed.TrErr());
  }
  const std::string thumbprint = (*cert)->SHA1;
  if (auto s = config::Conf().SetServerConfig({"Pellion", addr, thumbprint}); !s) {
    // Without its entry the certificate is of no use: take it out again.
    spdlog::error("services: install operator save config failed {}", s.error().Message());
    (void)core::DelectCert(thumbprint);
    return std::unexpected(ErrInstallOperatorFailed.TrErr());
  }
  Audit(log::LoggingInstallOpertor((*cert)->Subject.CommonName));
  // Comes last because the poller is given the thumbprint of a certificate that must already be
  // imported and configured.
  StartCommandPoller(addr, thumbprint);
  return {};
}

common::Status InstallMirelleOperator(const std::filesystem::path& bin, const std::string& url) {
  // The address and the program are checked first, so a bad URL or a missing program is reported
  // before anything is changed.
  auto parsed = ParseMirelleInstallURL(url);
  if (!parsed) return std::unexpected(parsed.error());
  const std::string program = children::LookPath(bin, p7sign::kSigningProgram);
  if (program.empty()) {
    spdlog::error("services: install operator get bin talvex.exe failed {}: not found",
                  (bin / p7sign::kSigningProgram).string());
    return std::unexpected(ErrReadCoreComponents.TrErr());
  }
  if (auto s = mirelle::InstallOperator(program, parsed->server, parsed->token); !s) {
    spdlog::error("services: install operator failed {}", s.error().Message());
    return std::unexpected(ErrInstallOperatorFailed.TrErr());
  }
  // The program's call hands back no certificate, so it is found by its issuer. A failed search
  // and an empty one are both treated as a failed installation.
  auto cert = core::FindCertByIssuer("talvex");
  if (!cert || !*cert) {
    spdlog::error("services: install operator get cert failed {}", cert ? "no certificate issued by talvex" : cert.error().Message());
    return std::unexpected(ErrInstallOperatorFailed.TrErr());
  }
  if (auto s = config::Conf().SetServerConfig({"Mirelle", parsed->server, (*cert)->SHA1}); !s) {
    spdlog::error("services: install operator save config failed {}", s.error().Message());
    return std::unexpected(ErrInstallOperatorFailed.TrErr());
  }
  // No command poller is started here, unlike on the Pellion path.
  Audit(log::LoggingInstallRemoteOperator((*cert)->Subject.CommonName));
  return {};
}

}  // namespace dastrin::services
