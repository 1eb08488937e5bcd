#pragma once
// The pellion stand-in's state: operators, shares and their tokens, the owners' command queues, the
// signing requests waiting for an owner, and the call counts. One mutex guards it all; one condition
// variable wakes both the long polls and the waiting signing requests.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "proto/pellion.grpc.pb.h"
#include "tools/stubkit/stubkit.h"

namespace pellion_stub {

namespace fs = std::filesystem;

struct Operator {
  std::string sha1;  // upper-case hex, as headers name it
  std::string name;  // the certificate's common name
  testpki::Cert cert;
};

// A certificate an owner shared; it reaches a recipient when the recipient redeems its token.
struct Share {
  std::string key;  // the entry key both sides delete it by
  std::string token;
  std::string owner_sha1, owner_name;
  std::string recipient_name;  // as the owner named the recipient
  std::string recipient_sha1;  // the operator that redeemed the token; empty until then
  std::string sha1, common_name;
  std::string chain_pem;  // as the owner sent it
  testpki::Cert cert;
  std::vector<testpki::Cert> chain;  // the certificates after the leaf
  std::chrono::system_clock::time_point created, expires;
};

// One signature a shared certificate's owner is asked for; answered by the owner's SignDone.
struct Event {
  std::string id, owner_sha1;
  testpki::Cert cert;  // the shared certificate
  int md_nid = 0;
  std::string digest;
  bool answered = false;
  std::string signature, reason;
};

struct Stub {
  fs::path dir;
  stubkit::StatePki pki;
  std::string install_token;
  testpki::Identity operator_issuer;  // operator-ca
  std::chrono::milliseconds hold{1000};  // longest wait of a GetCommands poll with nothing to hand out

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Operator> operators;       // by thumbprint
  std::map<std::string, Share> shares;             // by key
  std::map<std::string, std::string> tokens;       // token -> share key
  std::map<std::string, std::deque<pellion::Command>> commands;  // owner thumbprint -> queue
  std::map<std::string, std::shared_ptr<Event>> events;          // by event id
  // operator -> own certificates it deleted from its list (lower-case thumbprints)
  std::map<std::string, std::set<std::string>> removed_own;
  std::map<std::string, int> counts;                             // method -> calls
  std::string withdrawn;  // event ids of requests taken back unanswered, one a line (the state file's text)
};

// Loads or creates the state folder: PKI, install-token, the two ready operators, the shared signer, and the
// operators installed earlier (operators/<SHA1>.pem).
void Load(Stub& stub);
// Records a newly issued operator certificate (in memory and in the state folder).
void AddOperator(Stub& stub, const testpki::Cert& cert);

// The first steps of every call: count it, obey the fault switch, and check the header. `signed_bytes` is
// what the header's signature covers; with `header` null (InstallOperator) only the switch is obeyed. On
// success `op` names the caller.
grpc::Status Begin(Stub& stub, grpc::ServerContext* ctx, const std::string& method, const pellion::Header* header,
                   const std::string& signed_bytes, Operator* op);

// The word in the state folder's pellion-fault file, empty when none.
std::string Fault(const Stub& stub);

// Waits up to `limit`, returning early (false) when the client has gone.
bool SleepUnlessCancelled(grpc::ServerContext* ctx, std::chrono::milliseconds limit);

// The 8 bytes of a header timestamp, most significant first: what a desktop service's header signs.
std::string BigEndian64(uint64_t v);

// "2006-01-02 15:04:05" in UTC.
std::string TimeText(std::chrono::system_clock::time_point t);

// True when `sig` is an RSASSA-PKCS1-v1_5 signature of `data` hashed with `md` under `key`.
bool VerifyData(EVP_PKEY* key, const EVP_MD* md, const std::string& data, const std::string& sig);
// The same over a ready digest.
bool VerifyDigest(EVP_PKEY* key, const EVP_MD* md, const std::string& digest, const std::string& sig);

std::string CertPem(X509* cert);

grpc::Status SignStart(Stub& stub, grpc::ServerContext* ctx, const pellion::SignStartReq& req,
                       pellion::SignStartResp* resp);

}  // namespace pellion_stub
