#pragma once
// EV code-signing enrolment onto a USB key, on two roads:
//  - the outside CA's installer endpoint (evcert_ca.cpp): check the initialization code, check it with the
//    token's device data, then a hand-built SHA-1 request signed on the token, answered with a PKCS#7 bundle;
//  - the certificate-management service Brevant (evcert_bv.cpp), for codes starting with "bv-": request
//    parameters and an extract code, then a standard PKCS #10 request, answered with PEM certificates.
// Progress goes to the InstallEVCert stream: each step keeps a state text and sends it when it returns.
//
// Differences from the vendor client, each for soundness:
//  - A verification is bound to the token it was made for (its serial) and kept for the next installation
//    only: installing on another token, or with nothing verified, fails before a key is made; a successful
//    installation clears it. Verifications and installations do not overlap (the second one fails at once).
//  - Brevant: any non-zero "code" is a refusal, with a generic text when no error entry explains it.
//  - No initialization code, extract code, PIN or whole reply body is logged (lengths only).
//  - Every request has connect and total deadlines and a reply cap; TLS peers are verified; server text
//    that reaches the user is capped and has its control characters replaced.
//  - Before anything is imported, one of the certificates must carry the public key just made on the token;
//    otherwise nothing is imported.
//  - An installation that fails once its key pair is made (a refusal, a reply that does not read, a
//    transport error, a client that went away or a stop of dastrin, a failed import) removes that pair, so a
//    retry never piles up orphan keys; the requests of an installation end when its call is cancelled.
//  - The key pair carries CKA_ID = SHA-256 of its public key, as the imported certificate does.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/asn1/asn1.h"
#include "common/error.h"
#include "common/http/client.h"
#include "dastrin/api/streams.h"
#include "dastrin/keys/ukey.h"

namespace dastrin::evcert {

using InstallStream = api::DastrinCertService_InstallEVCertServer;

// The token described to the outside CA.
struct DevInfo {
  std::string SerialNumber;
  std::string HardwareVersion;
  std::string FirmwareVersion;
  std::string ProductName;
  std::string Model;
  bool FipsSupported = true;
  std::string FipsCertified;
  std::string CommonCriteriaCertified;
  std::string Manufacturer;
};

struct CertDetail {
  std::string Product;
  std::string CommonName;
  std::string Organization;
  std::string ExpirationDate;
};

struct ErrorInfo {
  int64_t Code = 0;
  std::string Msg;
};

// The outside CA's reply to "verify".
struct RespData {
  int64_t MaxPasswdRetryCounter = 0;
  bool CustomInstall = false;
  std::string Label;
  CertDetail CertDetails;
  std::string Result;
  ErrorInfo Error;
};

// Brevant's request parameters.
struct BVCSR {
  std::string HashAlgo;
  std::string SignAlgo;  // "key_algorithm": sha1, sha256, sha384; anything else gives sha256
  std::string OU;
  std::string KeyStrength;
  std::string CN;
  std::string ProductName;
  std::string Org;
};

struct Options {
  // Host (and port) of the outside CA's installer endpoint; empty: that road fails with a clear error.
  std::string ca_host;
  // Host of Brevant; by default the configuration's BREVANT setting.
  std::function<std::string()> brevant_host;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  uint64_t max_reply = 1u << 20;
};

// $DASTRIN_EV_HOST as the CA host, Brevant's host from the configuration.
Options OptionsFromEnvironment();

class Enrolment {
 public:
  Enrolment(p11::Manager& keys, Options opts);

  // ---- The outside CA ----
  // Plain check of the code; the label the CA hands out.
  common::Result<std::string> Verify(std::string_view code);
  // Check with the token's device data; on success the verification is kept for the next installation on
  // this token.
  common::Result<RespData> VerifyWithTokenInfo(std::string_view code, CK_SLOT_ID slot);
  common::Status ExtractToToken(CK_SLOT_ID slot, std::string_view pin, InstallStream& stream);

  // ---- Brevant ----
  // Parameters and extract code for `code`, kept for the next installation on the token in `slot`.
  common::Result<BVCSR> VerifyBVCode(std::string_view code, CK_SLOT_ID slot);
  common::Status ExtractBVCert(CK_SLOT_ID slot, std::string_view pin, InstallStream& stream);

  const Options& options() const { return opts_; }

 private:
  struct CaVerified {
    std::string label;
    std::string code;
    DevInfo dev;
    const std::string& token() const { return dev.SerialNumber; }
  };
  struct BvVerified {
    BVCSR params;
    std::string extract_code;
    std::string serial;
    const std::string& token() const { return serial; }
  };
  // An installation's start: the step guard held, and a copy of the verification it installs.
  template <class V>
  struct Taken {
    std::unique_lock<std::mutex> busy;
    V verified;
  };
  // The key pair an installation makes on the token. Both keys are removed again when the installation
  // ends, on whatever path, unless Keep() was called once its certificates were stored.
  class NewKeyPair {
   public:
    NewKeyPair(p11::Manager& keys, CK_SLOT_ID slot, std::string_view pin) : keys_(keys), slot_(slot), pin_(pin) {}
    ~NewKeyPair();
    NewKeyPair(const NewKeyPair&) = delete;
    NewKeyPair& operator=(const NewKeyPair&) = delete;
    // The pair now exists on the token (GenKeyPair gave both keys the ID of `pub`).
    void Made(p11::RsaPublicKey pub);
    const p11::RsaPublicKey& pub() const { return pub_; }
    void Keep() { id_.clear(); }

   private:
    p11::Manager& keys_;
    const CK_SLOT_ID slot_;
    const std::string_view pin_;
    p11::RsaPublicKey pub_;
    p11::Bytes id_;  // empty: nothing to remove
  };
  using Cancelled = std::function<bool()>;

  // The step guard, or an error when another verification or installation runs.
  common::Result<std::unique_lock<std::mutex>> Claim();
  // Claim(), then the verification kept in `kept` (copied under its lock), which must exist and have been made
  // for the token now in `slot`.
  template <class V>
  common::Result<Taken<V>> TakeVerified(std::optional<V> Enrolment::*kept, CK_SLOT_ID slot);

  // `cancelled` (when set) ends the request.
  common::Result<std::string> PostData(const std::string& json, Cancelled cancelled = {});
  common::Result<common::http::Response> Send(common::http::Request req, Cancelled cancelled = {});
  // The key pair goes into `made` as soon as it exists.
  common::Result<common::asn1::Bytes> CreateCSR(CK_SLOT_ID slot, std::string_view pin, const std::string& label,
                                                InstallStream& stream, NewKeyPair& made);
  common::Result<std::string> CreateBVCSR(CK_SLOT_ID slot, std::string_view pin, const BVCSR& params,
                                          InstallStream& stream, NewKeyPair& made);
  // The token's serial in `slot`.
  common::Result<std::string> Serial(CK_SLOT_ID slot);
  // Refuses certificates none of which carries `pub`.
  static common::Status CheckLeafKey(const std::vector<std::shared_ptr<X509>>& certs, const p11::RsaPublicKey& pub);
  // The issued certificates onto the token under `label`, once CheckLeafKey accepted them; then the new key
  // pair is kept.
  common::Status ImportIssued(const std::vector<std::shared_ptr<X509>>& certs, NewKeyPair& made, CK_SLOT_ID slot,
                              std::string_view pin, const std::string& label);

  p11::Manager& keys_;
  const Options opts_;
  std::mutex busy_;  // one verification or installation at a time
  std::mutex state_mu_;
  std::optional<CaVerified> ca_;
  std::optional<BvVerified> bv_;
};

// dastrin's enrolment, on p11::Global(); its options are read at the first call (at start).
Enrolment& Global();

// Helpers shared by the two roads and their tests.
// Certificates of a PEM text holding a PKCS#7 bundle: the first PEM block, whatever its type, read as BER.
common::Result<std::vector<std::shared_ptr<X509>>> parseP7CSR(std::string_view pem);
// Certificates of Brevant's two PEM texts (CA certificates, then the issued one); blocks of other types
// are skipped.
common::Result<std::vector<std::shared_ptr<X509>>> parseBVCert(std::string_view ca, std::string_view cert);

}  // namespace dastrin::evcert
