/*
 * Keeps the stub's operators and call counts, on disk and in memory, and runs the checks that open
 * a call. Load fills a Stub from its folder, making what is missing, and AddOperator later adds to
 * both the folder and the operators map. Begin counts the call, applies the fault word, then finds
 * the header's operator in that map and verifies the signature. Threads share the map and counts
 * under stub.mu; Load takes no lock, so it must finish before calls are served.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

#include "common/atomic_file.h"
#include "tools/pellion-stub/stub.h"

namespace pellion_stub {

namespace {

// Each digit takes one random byte below 250, which is 25 full runs of 0 to 9; bytes 250 to 255
// would favour 0 to 5, so they are drawn again. Byte 137 yields '7'.
std::string RandomDigits(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    unsigned char b = 0;
    do RAND_bytes(&b, 1);
    while (b >= 250);  // no bias towards the low digits
    out.push_back(static_cast<char>('0' + b % 10));
  }
  return out;
}

// Keyed by thumbprint, so the same certificate again replaces its entry. Takes no lock: once calls
// are being served the caller must hold stub.mu, as AddOperator does.
void Remember(Stub& stub, const testpki::Cert& cert) {
  Operator op{testpki::Sha1Thumbprint(cert.get()), {}, cert};
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  op.name = cn;
  stub.operators[op.sha1] = op;
}

// A ready credential in the form an operator installation imports: <stem>.p12, .pass (its password) and
// .sha1 (the certificate's thumbprint). Returns the certificate.
testpki::Cert WriteCredential(const Stub& stub, const std::string& stem, const testpki::CertSpec& spec,
                              const testpki::Identity& issuer, const std::vector<X509*>& chain) {
  testpki::Identity id{testpki::GenerateRsa(), nullptr};
  id.cert = testpki::Issue(spec, id.key.get(), issuer.cert.get(), issuer.key.get());
  const std::string pass = RandomDigits(6);
  common::WriteFileAtomic(stub.dir / (stem + ".p12"), testpki::Pkcs12(id.key.get(), id.cert.get(), chain, pass), 0600)
      .value();
  stubkit::WriteStateText(stub.dir / (stem + ".pass"), pass + "\n");
  // Written last because Load takes a non-empty .sha1 as proof that the credential is complete; if
  // an earlier write throws, the next Load makes a new one.
  stubkit::WriteStateText(stub.dir / (stem + ".sha1"), testpki::Sha1Thumbprint(id.cert.get()) + "\n");
  return id.cert;
}

void SaveOperator(const Stub& stub, const testpki::Cert& cert) {
  fs::create_directories(stub.dir / "operators");
  common::WriteFileAtomic(stub.dir / "operators" / (testpki::Sha1Thumbprint(cert.get()) + ".pem"),
                          testpki::CertPem(cert.get()), 0600)
      .value();
}

void WriteCounts(Stub& stub) {
  std::string text;
  for (const auto& [method, n] : stub.counts) text += method + " " + std::to_string(n) + "\n";
  stubkit::WriteStateText(stub.dir / "requests", text);
}

grpc::Status InvalidOperator(const std::string& method, const std::string& why) {
  std::cerr << "pellion-stub: " << method << ": invalid operator: " << why << std::endl;
  return grpc::Status(grpc::StatusCode::UNKNOWN, "invalid operator");
}

}  // namespace

void Load(Stub& stub) {
  stub.pki = stubkit::LoadOrCreatePki(stub.dir);
  stub.operator_issuer = stub.pki.operator_ca;
  stub.install_token = stubkit::ReadStateText(stub.dir / "install-token");
  if (stub.install_token.empty()) {
    stub.install_token = stubkit::RandomHex(16);
    stubkit::WriteStateText(stub.dir / "install-token", stub.install_token + "\n");
  }
  for (const auto& [stem, name] :
       {std::pair{"operator", "Pellion Operator 1"}, std::pair{"operator2", "Pellion Operator 2"}}) {
    if (!stubkit::ReadStateText(stub.dir / (std::string(stem) + ".sha1")).empty()) continue;
    SaveOperator(stub, WriteCredential(stub, stem, {.common_name = name, .eku = {"clientAuth"}}, stub.operator_issuer,
                                       {}));
  }
  // Issued by pki.ca and not passed to SaveOperator, so this certificate does not become an
  // operator that Begin accepts.
  if (stubkit::ReadStateText(stub.dir / "shared.sha1").empty()) {
    WriteCredential(stub, "shared", {.common_name = "Shared Test Publisher", .eku = {"codeSigning"}}, stub.pki.ca,
                    {stub.pki.ca.cert.get()});
  }
  // Fills the operators map, including the credentials made just above, so it must follow them.
  // directory_iterator would throw on a missing folder.
  if (fs::exists(stub.dir / "operators")) {
    for (const auto& e : fs::directory_iterator(stub.dir / "operators")) {
      if (e.path().extension() != ".pem") continue;
      Remember(stub, testpki::LoadCertPem(stubkit::ReadStateText(e.path())));
    }
  }
}

// New operators are kept in the state folder too, so a restarted stub still knows them.
void AddOperator(Stub& stub, const testpki::Cert& cert) {
  // The file comes first and outside the lock: disk work does not block other calls, and a failed
  // write leaves the map unchanged.
  SaveOperator(stub, cert);
  std::lock_guard lock(stub.mu);
  Remember(stub, cert);
}

std::string Fault(const Stub& stub) { return stubkit::ReadStateText(stub.dir / "pellion-fault"); }

// Polls in 50 ms steps, so a cancelled call is noticed within about that time. The steady clock
// ignores changes to the system time.
bool SleepUnlessCancelled(grpc::ServerContext* ctx, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ctx->IsCancelled()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !ctx->IsCancelled();
}

// Fills from the last byte back: 0x0102 puts 02 in out[7] and 01 in out[6], and the six bytes
// before them are zero.
std::string BigEndian64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool VerifyData(EVP_PKEY* key, const EVP_MD* md, const std::string& data, const std::string& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The hash is set after verify_init and makes OpenSSL expect that algorithm's prefix inside the
// signature and a digest of its length, 32 bytes for SHA-256.
bool VerifyDigest(EVP_PKEY* key, const EVP_MD* md, const std::string& digest, const std::string& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
            EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

std::string CertPem(X509* cert) { return testpki::CertPem(cert); }

grpc::Status Begin(Stub& stub, grpc::ServerContext* ctx, const std::string& method, const pellion::Header* header,
                   const std::string& signed_bytes, Operator* op) {
  {
    // Counted before any check, so refused calls show in the totals too. The lock ends with this
    // block; otherwise a slow fault would stall other calls.
    std::lock_guard lock(stub.mu);
    ++stub.counts[method];
    WriteCounts(stub);
  }
  const std::string fault = Fault(stub);
  if (fault == "unavailable") return grpc::Status(grpc::StatusCode::UNAVAILABLE, "pellion is unavailable");
  if (fault == "slow" && !SleepUnlessCancelled(ctx, std::chrono::seconds(60)))
    return grpc::Status(grpc::StatusCode::CANCELLED, "the client gave up");
  if (!header) return grpc::Status::OK;
  if (fault == "invalid-operator") return grpc::Status(grpc::StatusCode::UNKNOWN, "invalid operator");
  if (fault == "expired-zh") return grpc::Status(grpc::StatusCode::UNKNOWN, "操作员证书已过期");

  if (header->version() != 1) return InvalidOperator(method, "header version " + std::to_string(header->version()));
  Operator found;
  {
    // Copied under the lock, so the signature can be checked without it even while AddOperator
    // replaces the entry.
    std::lock_guard lock(stub.mu);
    auto it = stub.operators.find(header->operator_sha1());
    if (it == stub.operators.end())
      return InvalidOperator(method, "unknown operator '" + header->operator_sha1() + "'");
    found = it->second;
  }
  const auto now = static_cast<int64_t>(std::time(nullptr));
  const auto ts = static_cast<int64_t>(header->timestamp());
  // Both ends are included: with now at 1000, timestamps 700 to 1300 pass and 699 is refused.
  // Signed values let the difference go negative.
  if (ts < now - 300 || ts > now + 300)
    return InvalidOperator(method, "timestamp " + std::to_string(ts) + " is " + std::to_string(now - ts) +
                                       " s from now");
  if (!VerifyData(X509_get0_pubkey(found.cert.get()), EVP_sha256(), signed_bytes, header->signature()))
    return InvalidOperator(method, "the signature does not verify");
  // Set last, so a refused call leaves op untouched; it may be null.
  if (op) *op = std::move(found);
  return grpc::Status::OK;
}

}  // namespace pellion_stub
