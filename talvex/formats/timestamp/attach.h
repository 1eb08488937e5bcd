#pragma once
// Timestamps on an Authenticode PKCS#7 signature, whatever file holds it (PE image, cabinet, catalog,
// installer package): a handler extracts the signature (a DER ContentInfo of signed data), calls AttachTS
// or RemoveTS, and embeds the bytes that come back. No file access, no command-line state.
//
// AttachTS gives a new timestamp to the first signer of the signature and, depth first in stored order,
// to the first signer of every nested signature (1.3.6.1.4.1.311.2.4.1). A SHA-1 signer gets a legacy
// Authenticode counter-signature (1.2.840.113549.1.9.6) and the authority's certificates are appended
// to that signature's certificate set; any other signer gets an RFC 3161 token (1.3.6.1.4.1.311.3.3.1).
// The new attribute goes at the end of the signer's unauthenticated attributes; existing timestamps stay.
// Every reply is checked before it is used (common/tsp).
//
// RemoveTS drops both kinds of timestamp attribute from the same signers.
//
// Everything not changed is written back byte for byte (the utils records keep raw elements).
//
// Errors carry the library catalogue's texts; handlers put their own context in front:
//   AttachTS: "递归附加发生错误: 请求时间戳发生错误: <client error>", "解析数字签名发生错误: ..."
//   RemoveTS: "数字签名没有时间戳" (kind kNoTimestamp) when no signer at any depth has one.
//
// Example (a format handler's timestamp action):
//   auto sig = ExtractTheSignature(file);
//   auto stamped = talvex::timestamp::AttachTS(sig, ts_name);   // ts_name as given to `timestamp -t`
//   if (!stamped) return Fail(Message("附加时间戳发生错误").Wrap(stamped.error()));
//   EmbedTheSignature(out, *stamped);
#include <string_view>

#include "common/asn1/asn1.h"
#include "common/error.h"
#include "common/tsp/client.h"

namespace talvex::timestamp {

using common::asn1::Bytes;
using common::asn1::ByteView;

// Error kind of RemoveTS on a signature without any timestamp.
inline constexpr int kNoTimestamp = 0x54530001;

// Nested signatures deeper than this are refused (a real file has one or two levels).
inline constexpr int kMaxNesting = 16;

// Servers from `spec` (see GetTimestampByName), client settings from the environment (ClientConfig).
common::Result<Bytes> AttachTS(ByteView signature, std::string_view spec);
// The same with any timestamp source; `spec` only names it in error texts.
common::Result<Bytes> AttachTS(ByteView signature, common::tsp::Timestamper& ts, std::string_view spec = {});

common::Result<Bytes> RemoveTS(ByteView signature);

}  // namespace talvex::timestamp
