// Helper of bench/dastrin-certs:
//   cert-list-bench populate N          puts N code-signing certificates with keys into the MY store of
//                                       $WINPLAT_ROOT, through the signing engine's PFX import (one RSA key
//                                       for all of them, each imported into a container of its own: making a
//                                       key per certificate would only slow the set-up down)
//   cert-list-bench call ADDR ROUNDS    GetCertList {All, refresh} on dastrin at ADDR: one warm-up call, then
//                                       ROUNDS timed calls; prints "entries median_s min_s"
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "dastrin/wincrypt/certsummary/certsummary.h"
#include "dastrin/wincrypt/core.h"
#include "proto/cert.grpc.pb.h"

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// Makes and signs one certificate. With a null issuer the certificate names itself as issuer, and
// with a null issuer_key it is signed with its own key; Populate passes both as null for the root
// and both set for the rest.
Cert Issue(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  Cert c(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 version 3, which the extensions below require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  // Validity ends 30 days after creation, so a store filled longer ago than that holds expired
  // certificates.
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // For a self-issued certificate the name is copied from its own subject, so the subject has to
  // be filled in first.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(c.get()));
  X509_set_pubkey(c.get(), key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
  const char* usage = ca ? "critical,CA:true" : "CA:false";
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, usage);
  // X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(c.get(), bc, -1);
  X509_EXTENSION_free(bc);
  if (!ca) {
    X509_EXTENSION* eku = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, "codeSigning");
    X509_add_ext(c.get(), eku, -1);
    X509_EXTENSION_free(eku);
  }
  // The signature covers every field set above, so signing comes last.
  X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return c;
}

// Each run makes a new root and a new publisher key; the root signs but is not itself imported.
// The first failure ends the run, and certificates imported before it stay in the store.
int Populate(int n) {
  Key root_key(EVP_RSA_gen(2048), EVP_PKEY_free);
  Cert root = Issue("Bench Root", root_key.get(), nullptr, nullptr, 1, true);
  Key key(EVP_RSA_gen(2048), EVP_PKEY_free);
  for (int i = 0; i < n; ++i) {
    char cn[64];
    std::snprintf(cn, sizeof cn, "Bench Publisher %05d", i);
    Cert cert = Issue(cn, key.get(), root.get(), root_key.get(), 1000 + i, false);
    auto pfx = certutil::EncodePkcs12(key.get(), cert.get(), {}, "bench");
    if (!pfx) {
      std::fprintf(stderr, "pkcs12: %s\n", pfx.error().Message().c_str());
      return 1;
    }
    if (auto s = dastrin::core::ImportPFXCert(std::string(pfx->begin(), pfx->end()), "bench", false); !s) {
      std::fprintf(stderr, "import: %s\n", s.error().Message().c_str());
      return 1;
    }
  }
  return 0;
}

int Call(const std::string& addr, int rounds) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // 64 MiB. The gRPC default limit for a received message is 4 MiB, which a long certificate list
  // could exceed.
  args.SetMaxReceiveMessageSize(64 << 20);
  auto stub = drpc::DastrinCertService::NewStub(
      grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args));
  drpc::GetCertListReq req;
  req.set_from(drpc::All);
  req.set_refresh(true);
  std::vector<double> times;
  int entries = 0;
  // The channel connects on first use, so round 0 also pays for the connection and is left out of
  // times: 3 rounds make 4 calls and 3 measurements.
  for (int r = 0; r <= rounds; ++r) {
    // A ClientContext serves a single call, so each round needs a new one.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    drpc::GetCertListResp resp;
    const auto start = std::chrono::steady_clock::now();
    grpc::Status st = stub->GetCertList(&ctx, req, &resp);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!st.ok()) {
      std::fprintf(stderr, "GetCertList: %s\n", st.error_message().c_str());
      return 1;
    }
    // A refresh message is printed, but the round still counts.
    if (!resp.async_status().empty()) std::fprintf(stderr, "refresh: %s\n", resp.async_status().c_str());
    entries = resp.list_size();
    if (r > 0) times.push_back(took.count());
  }
  std::sort(times.begin(), times.end());
  // Needs at least one measurement, which main ensures. With an even number this takes the upper
  // of the two middle values: of 4 sorted times, the third.
  std::printf("%d %.3f %.3f\n", entries, times[times.size() / 2], times.front());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "populate" && argc == 3) return Populate(std::atoi(argv[2]));
  // atoi gives 0 for text that is not a number; raising it to 1 keeps Call from indexing an empty
  // list of times.
  if (cmd == "call" && argc == 4) return Call(argv[2], std::max(1, std::atoi(argv[3])));
  std::fprintf(stderr, "usage: cert-list-bench populate N | call ADDR ROUNDS\n");
  return 2;
}
