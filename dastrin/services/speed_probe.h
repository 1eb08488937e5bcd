#pragma once
// The two fixed requests with which the timestamp speed test times a server, one per protocol. Their digest
// and signature value are arbitrary fixed bytes: the test only measures how long an answer takes.
// Header-only so that the timestamp stand-in can tell these requests apart from real ones.
#include <array>
#include <cstddef>
#include <cstdint>

namespace dastrin::services::probe {

// RFC 3161 TimeStampReq: version 1, imprint SHA-256 (with NULL parameters) over 32 fixed bytes, certReq
// true; no policy, no nonce, no extensions.
inline constexpr std::array<uint8_t, 59> kRfc3161 = [] {
  std::array<uint8_t, 59> r{0x30, 0x39, 0x02, 0x01, 0x01, 0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                            0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  for (size_t i = 0; i < 32; ++i) r[24 + i] = static_cast<uint8_t>(0xa0 + i);
  r[56] = 0x01;  // BOOLEAN TRUE: certReq
  r[57] = 0x01;
  r[58] = 0xff;
  return r;
}();

// Legacy Authenticode request (DER): the counter-signature type 1.3.6.1.4.1.311.3.2.1, then a content-info of
// type data holding a 256-byte signature value.
inline constexpr std::array<uint8_t, 295> kAuthenticode = [] {
  std::array<uint8_t, 295> r{
      0x30, 0x82, 0x01, 0x23,                                                  // SEQUENCE, 291 bytes
      0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x03, 0x02, 0x01,  // 1.3.6.1.4.1.311.3.2.1
      0x30, 0x82, 0x01, 0x13,                                                  // content-info, 275 bytes
      0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01,        // data
      0xa0, 0x82, 0x01, 0x04,                                                  // [0], 260 bytes
      0x04, 0x82, 0x01, 0x00};                                                 // OCTET STRING, 256 bytes
  for (size_t i = 0; i < 256; ++i) r[39 + i] = static_cast<uint8_t>(0x5a ^ i);
  return r;
}();

}  // namespace dastrin::services::probe
