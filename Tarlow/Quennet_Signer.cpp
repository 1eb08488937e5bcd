#include "Tarlow/Quennet_Signer.h"

namespace tarlow {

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

void TSignerThread::Execute() { throw ENotImplemented("Tarlow sign: the sign run is not built yet"); }

}  // namespace tarlow
