/*
 * Adds or removes timestamps by decoding a signature into records, editing the first signer's
 * unauthenticated attributes and encoding the result again. Both directions recurse, because a
 * nested signature is a complete signature stored inside such an attribute: it is unpacked,
 * treated the same way, and its new bytes replace the old ones before the enclosing level is
 * encoded. Adding hands decoded records down and gets bytes back, while removal passes bytes both
 * ways and shares one flag saying whether a timestamp has been seen. An error at any depth ends
 * the call, except that removal keeps a nested signature that merely has no timestamp.
 */
#include "talvex/formats/timestamp/attach.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "talvex/formats/i18n/message.h"
#include "talvex/formats/timestamp/servers.h"
#include "talvex/formats/utils/pkcs7.h"

namespace talvex::timestamp {

namespace {

namespace asn1 = common::asn1;
namespace u = talvex::utils;
using message::Message;

const asn1::Oid kOidCounterSignature{1, 2, 840, 113549, 1, 9, 6};
const asn1::Oid kOidRfc3161Timestamp{1, 3, 6, 1, 4, 1, 311, 3, 3, 1};
const asn1::Oid kOidSha1{1, 3, 14, 3, 2, 26};

std::unexpected<common::Error> Wrap(Message m, const common::Error& cause) { return std::unexpected(m.Wrap(cause)); }

// Depth is 0 for the outermost signature and the callers test with `>`, so at a limit of 16 depth
// 16 is still processed and depth 17 is refused. This bounds the recursion, whose depth is set by
// the input.
common::Error TooDeep() {
  return common::Error(fmt::format("nested signatures deeper than {} levels", kMaxNesting));
}

// The attribute that timestamps the first signer; for a legacy counter-signature the authority's
// certificates also join the signature's certificate set.
common::Result<u::Attribute> requestTimeStamp(u::SignedData& sd, common::tsp::Timestamper& ts) {
  if (sd.SignerInfos.empty()) return common::Fail("the signature has no signer");
  const auto& signer = sd.SignerInfos.front();
  const EVP_MD* md = common::tsp::PkixDigestToHash(signer.DigestAlgorithm.Algorithm);
  if (!md) return common::Fail("unsupport algorithm");
  common::tsp::Request req;
  // The authority stamps the signer's signature value, not the attributes around it, so attributes
  // added later, here or in nested signatures, leave this timestamp valid.
  req.EncryptedDigest = signer.EncryptedDigest;
  req.Hash = md;
  // The signer's digest picks the protocol: a SHA-1 signer ends up with `signer_info` under the
  // counter-signature type, a SHA-256 signer with the whole token in `der`.
  req.Legacy = signer.DigestAlgorithm.Algorithm == kOidSha1;
  auto token = ts.Timestamp(req);
  if (!token) return std::unexpected(token.error());
  if (!req.Legacy) return u::NewAttribute(kOidRfc3161Timestamp, token->der);
  if (token->signer_info.empty()) return common::Fail("the legacy timestamp has no signer");
  if (token->certificates && !token->certificates->empty()) {
    // The set is rebuilt as one [0] element: the existing certificates' bytes come first and the
    // authority's follow. A signature without a set starts from empty content and gains one.
    asn1::Bytes content = sd.Certificates ? sd.Certificates->content : asn1::Bytes{};
    asn1::Append(content, *token->certificates);
    sd.Certificates = asn1::RawElement::Make(asn1::Class::kContext, 0, true, std::move(content));
  }
  return u::NewAttribute(kOidCounterSignature, token->signer_info);
}

common::Result<Bytes> attachNewTS(u::SignedData sd, common::tsp::Timestamper& ts, std::string_view spec, int depth) {
  if (depth > kMaxNesting) return std::unexpected(TooDeep());
  if (sd.SignerInfos.empty()) return common::Fail("the signature has no signer");
  auto attr = requestTimeStamp(sd, ts);
  if (!attr) return Wrap("请求时间戳发生错误", attr.error());
  auto& signer = sd.SignerInfos.front();
  if (!signer.UnauthenticatedAttributes) signer.UnauthenticatedAttributes.emplace();
  auto& attrs = *signer.UnauthenticatedAttributes;
  attrs.push_back(std::move(*attr));
  // The attribute just added is visited too, but its type is not the nested one, so it is skipped.
  // Requests therefore go out for the outer signer first, then for its nested signatures.
  for (auto& a : attrs) {
    spdlog::debug("attr type: {}", a.Type.ToString());
    if (a.Type != u::kOidNestedSignature) continue;
    auto nested = u::ParseNestSig(a.Values.content);
    if (!nested) return Wrap("解析嵌套签名失败", nested.error());
    spdlog::debug("nestsig count: {}", nested->size());
    asn1::Bytes content;
    for (auto& n : *nested) {
      auto stamped = attachNewTS(std::move(n), ts, spec, depth + 1);
      if (!stamped) {
        return std::unexpected(
            common::Error::Wrap(stamped.error(), Message("附加Nest时间戳[%s]失败").Format({std::string(spec)})));
      }
      asn1::Append(content, *stamped);
    }
    // All nested signatures are replaced together, in their old order, because stamping changes
    // their lengths and the enclosing SET needs a new header.
    a.Values = asn1::RawElement::Make(asn1::Class::kUniversal, asn1::tag::kSet, true, std::move(content));
  }
  return u::Encode(u::Container{u::kOidSignedData, std::move(sd)});
}

// RemoveTS's own console logger: attribute types on standard output whatever the program's level.
spdlog::logger& TypeLogger() {
  // Built once, on first use, and not registered with spdlog, so a global level change does not
  // reach it.
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>("removets", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    l->set_level(spdlog::level::debug);
    l->set_pattern("%Y/%m/%d %H:%M:%S [debug] %v");
    return l;
  }();
  return *logger;
}

// `found` belongs to one top-level call and is shared by the nested ones.
common::Result<Bytes> removeTS(ByteView signature, bool& found, int depth) {
  if (depth > kMaxNesting) return std::unexpected(TooDeep());
  auto sd = u::ParseSignedData(signature);
  if (!sd) return Wrap("解析数字签名发生错误", sd.error());
  if (sd->SignerInfos.empty()) return common::Fail("the signature has no signer");
  auto& signer = sd->SignerInfos.front();
  std::vector<u::Attribute> kept;
  // `value_or` yields a copy, so elements can be moved out of it while the signer's own list stays
  // intact until it is replaced below.
  for (auto& a : signer.UnauthenticatedAttributes.value_or(std::vector<u::Attribute>{})) {
    TypeLogger().debug("{}", a.Type.ToString());
    if (a.Type == kOidCounterSignature || a.Type == kOidRfc3161Timestamp) {
      found = true;
      spdlog::debug("skip timestamp attr");
      continue;
    }
    if (a.Type == u::kOidNestedSignature) {
      auto nested = u::ParseNestSig(a.Values.content);
      if (!nested) return Wrap("解析嵌套签名失败", nested.error());
      spdlog::debug("nestsig count: {}", nested->size());
      asn1::Bytes content;
      for (auto& n : *nested) {
        Bytes one = u::Encode(u::Container{u::kOidSignedData, std::move(n)});
        auto r = removeTS(one, found, depth + 1);
        if (!r) {
          // Lacking a timestamp is no failure for a nested signature, since another level may have
          // one: its encoded bytes are kept. Other errors stop the removal.
          if (r.error().Kind() != kNoTimestamp) return r;
          r = one;
        }
        asn1::Append(content, *r);
      }
      a.Values = asn1::RawElement::Make(asn1::Class::kUniversal, asn1::tag::kSet, true, std::move(content));
    }
    kept.push_back(std::move(a));
  }
  // Tested only after the nested signatures were visited. With no timestamp on the outer signer
  // but one in the second nested signature, the first nested call returns this error and is kept
  // as is, the second sets `found`, and the outer call succeeds.
  if (!found) return std::unexpected(Message("数字签名没有时间戳").TrErr().WithKind(kNoTimestamp));
  // When timestamps were the only attributes, the optional is cleared so that the [1] field is
  // left out rather than written as an empty set.
  if (kept.empty()) {
    signer.UnauthenticatedAttributes.reset();
  } else {
    signer.UnauthenticatedAttributes = std::move(kept);
  }
  return u::Encode(u::Container{u::kOidSignedData, std::move(*sd)});
}

}  // namespace

common::Result<Bytes> AttachTS(ByteView signature, common::tsp::Timestamper& ts, std::string_view spec) {
  auto sd = u::ParseSignedData(signature);
  if (!sd) return Wrap("解析数字签名发生错误", sd.error());
  auto r = attachNewTS(std::move(*sd), ts, spec, 0);
  if (!r) return Wrap("递归附加发生错误", r.error());
  return r;
}

// Here `spec` does two jobs: it selects the servers and names them in error texts. The client
// lives only for this call.
common::Result<Bytes> AttachTS(ByteView signature, std::string_view spec) {
  common::tsp::TsClient client(ClientConfig(spec));
  return AttachTS(signature, client, spec);
}

common::Result<Bytes> RemoveTS(ByteView signature) {
  bool found = false;
  return removeTS(signature, found, 0);
}

}  // namespace talvex::timestamp
