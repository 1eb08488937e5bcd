#pragma once
// Executable signing: one signing session per run holds the options, the signing context (the chain
// mirelle returned) and the remote signer, and is passed to everything that signs. Sign() gives every
// architecture of one executable an embedded signature (a sizing pass, then the real one), checks each
// signature mirelle returns, and replaces the file atomically; GetSignedData() reads the cdhash and the
// designated requirement of code that is already signed.
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "talvex/macho/app.h"
#include "talvex/macho/blobs.h"
#include "talvex/macho/macho.h"
#include "talvex/macho/remote.h"

namespace macho {

struct SignOptions {
  std::string out;           // iOS package path (bundles)
  std::string entitlements;  // the user's entitlements file
  bool deep = false;
  bool detach = false;       // developer switch: dump existing signatures instead of signing
};

struct SignResult {
  std::string cdhash;       // Base64 cdhash text
  std::string requirement;  // designated requirement text
};

class Session {
 public:
  Session(SignOptions opts, Remote& remote) : opts_(std::move(opts)), remote_(remote) {}

  // Fetches the signing certificate's chain and fills the context.
  common::Status Init(const std::string& cert_hash);

  // Signs `path` (a single file, or a bundle root with its main executable and Info.plist) in place, or,
  // for a single file, into `output` when one is named (the input is then left as it was).
  // `seal` is the bundle's CodeResources, when there is one.
  common::Result<SignResult> Sign(const std::string& path, const std::string& exec_path, const std::string& info_path,
                                  const std::optional<std::string>& seal, const std::string& output = {});

  const SignOptions& options() const { return opts_; }
  const RequirementContext& context() const { return ctx_; }
  Remote& remote() { return remote_; }

 private:
  struct Built {
    uint64_t size = 0;          // of the superblob
    std::string superblob;      // not made in the sizing pass
    std::string cdhash_text;
  };
  struct BlobInputs {
    const app::AppFile* app = nullptr;
    uint32_t code_limit = 0;
    uint32_t n_slots = 0;
    const MachO::SliceDigests* pages = nullptr;  // none: the sizing pass
    const std::optional<std::string>* seal = nullptr;
    const std::string* reqs = nullptr;
    const std::optional<std::string>* entitlements = nullptr;
    std::string identifier;
    int blob_count = 3;
    std::string sha1_hex;
    std::string arch;
    bool script = false;
  };
  common::Result<Built> BuildSignature(const BlobInputs& in, std::string* cms_out = nullptr);
  common::Result<SignResult> SignScript(const app::AppFile& a, MachO& m, const std::string& identifier,
                                        const std::string& requirement, const std::optional<std::string>& seal);

  SignOptions opts_;
  Remote& remote_;
  RequirementContext ctx_;
  std::string cert_hash_;
};

common::Result<SignResult> GetSignedData(const std::string& path);

}  // namespace macho
