#pragma once
// The sign run: the sign modes and the worker thread that signs the listed files with the selected rule's
// certificates. The run itself (signer parameters, chain stores, the loop over the files and the signing of
// one file) is not built yet; the modes are what the tool object chooses from the rule.
#include <cstdint>
#include <string>

#include "Tarlow/Rtl.h"

namespace tarlow {

enum TSignHashMode : int {
  shSha1 = 0,          // one SHA-1 signature with the rule's Cert
  shSha256 = 1,        // one SHA-256 signature with the rule's Sha2Cert
  shSha256Append = 2,  // a SHA-256 signature nested into the file's existing signature
  shDualSigning = 3,   // SHA-1 with Cert, carrying a nested SHA-256 signature with Sha2Cert
  shTimestamping = 4,  // timestamp only
};

// The mode's name in the log and in the console note.
const char* SignHashModeName(TSignHashMode Mode);

class TSignerThread : public TThread {
 public:
  TSignerThread() = default;
  bool UseDriver() const { return FUseDriver; }
  void SetUseDriver(bool Value) { FUseDriver = Value; }
  TSignHashMode SignHashMode() const { return FSignHashMode; }
  void SetSignHashMode(TSignHashMode Value) { FSignHashMode = Value; }

  int32_t FailNum = 0;

 protected:
  void Execute() override;

 private:
  bool FUseDriver = false;
  TSignHashMode FSignHashMode = shSha1;
};

}  // namespace tarlow
