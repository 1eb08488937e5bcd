#include "talvex/command/reply_check.h"

#include <spdlog/spdlog.h>

#include "common/asn1/asn1.h"
#include "common/catalog/catalog.h"
#include "common/cms_reply.h"
#include "talvex/pipeline/base_file.h"

namespace talvex::command {

namespace {

namespace asn1 = common::asn1;

constexpr int kTypePe = 6, kTypeMsi = 7, kTypeCab = 8, kTypePdf = 16;

const asn1::Oid kSpcIndirectData{1, 3, 6, 1, 4, 1, 311, 2, 1, 4};

// An Authenticode signature over exactly the indirect data we sent. Returns the bytes it takes.
common::Result<size_t> CheckSignature(const std::string& der, const std::string& indirect_data,
                                      const std::string& cert_hash) {
  common::cms::ReplyExpectations want;
  want.cert_hash = cert_hash;
  want.content_type = kSpcIndirectData;
  want.content = indirect_data;
  auto v = common::cms::VerifySignReply(asn1::View(der), want);
  if (!v) return std::unexpected(v.error());
  spdlog::debug("server signature verified: signer {}, {} nested", v->signer_sha1, v->nested);
  return v->used;
}

// A PDF signature is a detached CMS over the document's byte ranges: its message digest must be the digest
// we sent, made with the algorithm we asked for, with no content of its own. Returns the bytes it takes.
common::Result<size_t> CheckDetachedSignature(const std::string& der, const std::string& digest, const EVP_MD* md,
                                              const std::string& cert_hash) {
  common::cms::ReplyExpectations want;
  want.content_type = asn1::Oid{1, 2, 840, 113549, 1, 7, 1};
  want.detached_digest = digest;
  want.cert_hash = cert_hash;
  auto v = common::cms::VerifySignReply(asn1::View(der), want);
  if (!v) return std::unexpected(v.error());
  if (!v->content.empty()) return common::Fail("the server's signature is not detached");
  const EVP_MD* used = EVP_get_digestbyname(v->digest_name.c_str());
  if (!used || EVP_MD_get_type(used) != EVP_MD_get_type(md)) {
    return common::Failf("the server's signature uses {} where {} was asked for", v->digest_name,
                         EVP_MD_get0_name(md));
  }
  spdlog::debug("server signature verified: signer {}", v->signer_sha1);
  return v->used;
}

}  // namespace

common::Result<std::string> CheckDigestReply(const pipeline::BaseFile& f, std::string reply,
                                             const std::string& cert_hash) {
  common::Result<size_t> used = reply.size();
  if (f.Type == kTypePe || f.Type == kTypeMsi || f.Type == kTypeCab) {
    used = CheckSignature(reply, f.IndirectData, cert_hash);
  } else if (f.Type == kTypePdf) {
    used = CheckDetachedSignature(reply, f.IndirectData, f.Cryptohash, cert_hash);
  }
  if (!used) return std::unexpected(used.error());
  // Zero padding after the signature is the server's, not part of what was verified: embedded, it would
  // only grow the file (or the placeholder).
  reply.resize(*used);
  return reply;
}

common::Result<std::string> CheckCatalogReply(const pipeline::BaseFile& f, std::string reply,
                                              const std::string& cert_hash) {
  auto sent = common::catalog::ParseBer(asn1::View(f.Content));
  if (!sent) return std::unexpected(sent.error());
  common::cms::ReplyExpectations want;
  want.content_type = asn1::Oid(common::catalog::kCtlOid);
  want.content = sent->ctl;
  want.cert_hash = cert_hash;
  auto v = common::cms::VerifySignReply(asn1::View(reply), want);
  if (!v) return std::unexpected(v.error());
  reply.resize(v->used);  // the signed catalog is the file: no padding after it
  return reply;
}

}  // namespace talvex::command
