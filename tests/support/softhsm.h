#pragma once
// SoftHSM2 tokens in a temporary folder, reached through the eToken stand-in module (etoken_shim), as dastrin
// finds the vendor's module: <bin>/lib/libeToken.so. SOFTHSM2_CONF points at the folder while the fixture
// lives, for this process and for the tools it starts (softhsm2-util, pkcs11-tool).
#include <p11-kit/pkcs11.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "tests/support/tempdir.h"

namespace testsupport {

// SoftHSM2's own module (absolute path); what pkcs11-tool is pointed at for independent checks.
std::filesystem::path SoftHsmModule();
// The stand-in module as built.
std::filesystem::path EtokenShimModule();

// The shim's control functions, bound from the loaded module.
struct ShimControl {
  void (*Unplug)(CK_SLOT_ID) = nullptr;
  void (*Plug)(CK_SLOT_ID) = nullptr;
  void (*SetFips)(const char* serial, int present, int support, int state) = nullptr;
  void (*FailNextInitialize)(CK_RV) = nullptr;
  void (*ZeroSessionOnInit)(int) = nullptr;
  int (*LastInitTokenInit)(CK_SLOT_ID*, CK_ULONG*, char* label33, CK_ULONG* pin_len) = nullptr;
  CK_ULONG (*LastSignInputLen)() = nullptr;
  void (*WaitUnsupported)(int) = nullptr;
  int (*WaitCalls)() = nullptr;
  // Calls of `function` ("C_Sign", "C_GetTokenInfo", "C_CreateObject", "C_GenerateKeyPair",
  // "C_GetAttributeValue" of the token's objects, "C_SetAttributeValue") answer `rv`, once `after` (when not
  // null) has been called; rv CKR_OK removes it, a null function removes all.
  void (*Fail)(const char* function, CK_RV rv, const char* after) = nullptr;
};

struct SoftToken {
  CK_SLOT_ID slot = 0;
  std::string serial;
  std::string label;
};

class SoftHsm {
 public:
  SoftHsm();
  // The bin folder holding lib/libeToken.so.
  const std::filesystem::path& bin() const { return bin_; }
  std::filesystem::path module() const { return bin_ / "lib" / "libeToken.so"; }
  // A new initialised token (softhsm2-util --init-token --free).
  SoftToken AddToken(const std::string& label, const std::string& so_pin, const std::string& user_pin);
  // The control functions of the shim loaded in this process (loads it when needed).
  const ShimControl& shim();
  // pkcs11-tool against SoftHSM2's own module; exit status and both streams.
  common::Result<std::pair<int, std::string>> Pkcs11Tool(const std::vector<std::string>& args);

 private:
  TempDir dir_;
  std::filesystem::path bin_;
  std::unique_ptr<ScopedEnv> conf_;
  ShimControl shim_;
  bool bound_ = false;
};

}  // namespace testsupport
