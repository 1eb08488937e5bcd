// Timestamp replies as a server sends them: RFC 3161 TimeStampResp (DER), legacy base64 bodies (DER or
// BER inside), the BER signed-data reader and the TSTInfo reader. The checks run too, against an empty
// trust, so the signature code sees hostile tokens.
#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

#include "common/tsp/tsp.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tsp = common::tsp;
  fuzz::QuietLogs();  // the BER reader logs what it refuses
  const common::asn1::ByteView in(data, size);
  static const tsp::Trust trust{.system_roots = false, .ca_files = {}};
  static const common::asn1::Bytes imprint(32, 0x5a);
  static const tsp::TimeStampReq req = tsp::NewRequest(EVP_sha256(), imprint).value();
  (void)req.ParseResponse(in, trust);
  (void)tsp::ReadToken(in);
  (void)tsp::UnpackTokenInfo(in);
  (void)tsp::ParseSignResponseBER(in);
  (void)tsp::DecodeLegacyResponse(in);
  (void)tsp::ParseLegacyResponse(in, imprint, trust);
  return 0;
}
