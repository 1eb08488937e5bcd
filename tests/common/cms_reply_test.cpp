/*
 * Builds signed CMS replies in memory and checks that VerifySignReply accepts the sound ones and
 * turns the altered ones down with a message that names the reason. The helpers feed each other:
 * IndirectData makes the content, Genuine signs it with a key from Pki, and Replace or Forged
 * supply variants that no signer produced. The table test pairs each reply with the expectations
 * it is held against. The later tests look at the reported fields, a swapped certificate and a BER
 * encoding. The key set is the only state the tests share.
 */
#include "common/cms_reply.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <functional>
#include <string>

#include "common/pe/pe.h"
#include "tests/support/authenticode_signer.h"
#include "tests/support/cms_fixture.h"
#include "tests/support/testpki.h"

namespace {

namespace a = common::asn1;
using common::cms::ReplyExpectations;
using common::cms::VerifySignReply;

// The function-local static is built on the first call and then reused, so a thumbprint taken
// anywhere in a test belongs to the same certificate that Genuine puts into the reply.
const testpki::Pki& Pki() {
  static const testpki::Pki pki = testpki::Make();
  return pki;
}

// The digest is made up; only its length, 32 bytes as for SHA-256, has to fit. Two fills give
// contents that differ in the digest alone, which lets one replace the other inside a finished
// reply. A failure yields an empty string.
std::string IndirectData(char fill = 0x5a) {
  std::string digest(32, fill);
  auto d = common::pe::PeIndirectData(EVP_sha256(), a::View(digest));
  return d ? *d : std::string();
}

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Signs with the RSA leaf, or with the EC leaf when `ec` is set, and hands the intermediate over
// as an extra certificate. `nested` is a complete reply to embed as a second signature; empty
// means none.
std::string Genuine(const std::string& indirect, const EVP_MD* md = EVP_sha256(), bool ec = false,
                    const std::string& nested = {}) {
  const auto& p = Pki();
  const auto& id = ec ? p.leaf_ec : p.leaf_rsa;
  return testsign::SignIndirectData(indirect, id.key.get(), id.cert.get(), {p.intermediate.cert.get()}, md, nested);
}

// Replaces the first occurrence of `from` (which must be there) by `to`.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  // An EXPECT, since the fatal ASSERT forms cannot be used in a function that returns a value. The
  // check after it keeps npos away from replace, which would throw.
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// What a forger without the key can send: the right indirect data, no certificate, a junk signature value.
std::string Forged(const std::string& indirect) {
  // 256 bytes is the length of an RSA-2048 signature, so the value has a plausible size and only
  // its content is junk.
  const std::string sig(256, '\x42');
  const a::Bytes sha256 = a::Sequence(a::Concat(a::Oid{2, 16, 840, 1, 101, 3, 4, 2, 1}.Encode(), a::Null()));
  // The signer info in its fixed order: version, issuer with serial 7, digest algorithm,
  // rsaEncryption, signature value. It carries no signed attributes.
  a::Bytes si = a::Sequence(a::Concat(
      a::Integer(1), a::Sequence(a::Concat(a::Sequence(a::Utf8String("Forged Issuer")), a::Integer(7))), sha256,
      a::Sequence(a::Concat(a::Oid{1, 2, 840, 113549, 1, 1, 1}.Encode(), a::Null())), a::OctetString(a::View(sig))));
  // The optional certificates field would stand between the content and the signer infos. Leaving
  // it out keeps the structure readable, so the reply gets as far as the search for the signer's
  // certificate and fails there.
  a::Bytes sd = a::Sequence(a::Concat(
      a::Integer(1), a::Set(sha256),
      a::Sequence(a::Concat(a::Oid{1, 3, 6, 1, 4, 1, 311, 2, 1, 4}.Encode(), a::Explicit(0, a::View(indirect)))),
      a::Set(si)));
  a::Bytes ci = a::Sequence(a::Concat(a::Oid{1, 2, 840, 113549, 1, 7, 2}.Encode(), a::Explicit(0, sd)));
  return std::string(ci.begin(), ci.end());
}

// `reply` and `want` are functions so that they run inside the loop, under the trace that names
// their case. `error` is a part of the expected message, not the whole of it.
struct Case {
  const char* name;
  std::function<std::string()> reply;
  std::function<void(ReplyExpectations&)> want;
  const char* error;  // nullptr: the reply is accepted
};

TEST(CmsReplyTest, ChecksEveryReply) {
  const std::string indirect = IndirectData();
  const std::string other = IndirectData(0x33);
  const auto& p = Pki();
  const std::string leaf_sha1 = Lower(testpki::Sha1Thumbprint(p.leaf_rsa.cert.get()));
  const std::string ec_sha1 = Lower(testpki::Sha1Thumbprint(p.leaf_ec.cert.get()));
  // The basic expectation, that the reply covers the content sent. Cases that also ask for a
  // certificate call it first and then add to it.
  auto sent = [&](ReplyExpectations& w) { w.content = indirect; };

  const Case cases[] = {
      {"genuine RSA SHA-256", [&] { return Genuine(indirect); }, sent, nullptr},
      {"genuine RSA SHA-1", [&] { return Genuine(indirect, EVP_sha1()); }, sent, nullptr},
      {"genuine ECDSA", [&] { return Genuine(indirect, EVP_sha256(), true); }, sent, nullptr},
      {"zero padding after the signature", [&] { return Genuine(indirect) + std::string(7, '\0'); }, sent, nullptr},
      {"requested thumbprint, upper case in a list",
       [&] { return Genuine(indirect); },
       [&](ReplyExpectations& w) {
         sent(w);
         // The wanted thumbprint stands second, behind one that does not match, and in the other
         // case. Acceptance therefore needs the list to be split, each entry tried and letter case
         // ignored.
         std::string up = leaf_sha1;
         std::transform(up.begin(), up.end(), up.begin(), ::toupper);
         w.cert_hash = ec_sha1 + ", " + up;
       },
       nullptr},
      {"signer certificate not first in the set",
       [&] {
         return testsign::SignIndirectData(indirect, p.leaf_rsa.key.get(), p.leaf_rsa.cert.get(), {}, EVP_sha256());
       },
       sent, nullptr},
      {"last byte flipped",
       [&] {
         auto r = Genuine(indirect);
         // Without a nested signature the signature value ends the encoding, so this flip leaves
         // the structure intact and the reply fails in the verification, not in the parser.
         r.back() ^= 0x01;
         return r;
       },
       sent, "does not verify"},
      {"forged: right content, no certificates, junk signature value", [&] { return Forged(indirect); }, sent,
       "no certificate"},
      {"another certificate than the one asked for", [&] { return Genuine(indirect, EVP_sha256(), true); },
       [&](ReplyExpectations& w) {
         sent(w);
         w.cert_hash = leaf_sha1;
       },
       "is not the one asked for"},
      {"signs other indirect data", [&] { return Genuine(other); }, sent, "other data than what was sent"},
      {"content changed after signing",
       [&] { return Replace(Genuine(indirect), indirect, other); },
       [&](ReplyExpectations& w) { w.content = other; }, "message digest does not match"},
      {"trailing garbage", [&] { return Genuine(indirect) + "xx"; }, sent, "trailing garbage"},
      {"not PKCS#7", [] { return std::string("<html>not a signature</html>"); }, sent, "not PKCS#7"},
      {"empty", [] { return std::string(); }, sent, "empty"},
      {"truncated", [&] { auto r = Genuine(indirect); return r.substr(0, r.size() / 2); }, sent, "not PKCS#7"},
      {"primitive signed attributes", [&] { return testsupport::PrimitiveSignedAttributes(Genuine(indirect)); }, sent,
       "not a constructed set"},
      {"nested signature verifies",
       [&] { return Genuine(indirect, EVP_sha256(), false, Genuine(indirect, EVP_sha1())); },
       [&](ReplyExpectations& w) {
         sent(w);
         // The outer and the nested signature both come from the RSA leaf, so one thumbprint
         // satisfies both.
         w.cert_hash = leaf_sha1;
       },
       nullptr},
      {"nested signature with a broken value",
       [&] {
         auto n = Genuine(indirect, EVP_sha1());
         // Broken before it is embedded: the outer signature is made normally around it, and only
         // the check of the nested one can fail.
         n.back() ^= 0x01;
         return Genuine(indirect, EVP_sha256(), false, n);
       },
       sent, "nested signature"},
      {"nested signature by a certificate not asked for",
       [&] { return Genuine(indirect, EVP_sha256(), false, Genuine(indirect, EVP_sha1(), true)); },
       [&](ReplyExpectations& w) {
         sent(w);
         // The outer signer matches and the nested one, the EC leaf, does not. The requested
         // certificate thus binds nested signatures too.
         w.cert_hash = leaf_sha1;
       },
       "nested signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = c.reply();
    // Fresh for each case, so nothing that one case asks for carries over to the next.
    ReplyExpectations want;
    c.want(want);
    auto v = VerifySignReply(a::View(reply), want);
    if (!c.error) {
      ASSERT_TRUE(v.has_value()) << v.error().Message();
      EXPECT_EQ(v->content, indirect);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_NE(v.error().Message().find(c.error), std::string::npos) << v.error().Message();
    }
  }
}

TEST(CmsReplyTest, ReportsTheSignerFoundAndNested) {
  const std::string indirect = IndirectData();
  auto reply = Genuine(indirect, EVP_sha256(), false, Genuine(indirect, EVP_sha1()));
  // Default expectations ask for no particular content or certificate, which leaves the reported
  // fields as the subject of this test.
  auto v = VerifySignReply(a::View(reply), {});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->signer_sha1, Lower(testpki::Sha1Thumbprint(Pki().leaf_rsa.cert.get())));
  EXPECT_EQ(v->signer_cert, testpki::CertDer(Pki().leaf_rsa.cert.get()));
  // The nested signature uses SHA-1, so a mix-up of the two signers would show here.
  EXPECT_EQ(v->digest_name, "sha256");
  EXPECT_EQ(v->nested, 1);
  // No padding was added, so the whole reply counts as used.
  EXPECT_EQ(v->used, reply.size());
}

// The signer is chosen by issuer and serial: a certificate with the same issuer and serial but another
// key (what a server swapping certificates would send) must not verify the signature.
TEST(CmsReplyTest, SwappedCertificateWithTheSameIssuerAndSerialFails) {
  const auto& p = Pki();
  testpki::CertSpec spec{.common_name = "Swap Test Signer", .eku = {"codeSigning"}, .serial = 4242};
  auto key_a = testpki::GenerateRsa(), key_b = testpki::GenerateRsa();
  auto cert_a = testpki::Issue(spec, key_a.get(), p.intermediate.cert.get(), p.intermediate.key.get());
  auto cert_b = testpki::Issue(spec, key_b.get(), p.intermediate.cert.get(), p.intermediate.key.get());
  const std::string der_a = testpki::CertDer(cert_a.get()), der_b = testpki::CertDer(cert_b.get());
  // The swap below overwrites bytes without adjusting the enclosing DER lengths. With certificates
  // of different sizes the reply would fail as malformed and prove nothing about the key.
  ASSERT_EQ(der_a.size(), der_b.size());
  const std::string indirect = IndirectData();
  std::string reply = testsign::SignIndirectData(indirect, key_a.get(), cert_a.get(), {}, EVP_sha256());
  // The control: the reply verifies before the swap, so the later failure comes from the
  // certificate alone.
  ASSERT_TRUE(VerifySignReply(a::View(reply), {}).has_value());
  reply = Replace(reply, der_a, der_b);
  auto v = VerifySignReply(a::View(reply), {});
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().Message().find("does not verify"), std::string::npos) << v.error().Message();
}

// A BER reply (OpenSSL streams indefinite lengths) of plain data is read and checked the same way.
TEST(CmsReplyTest, BerStreamedReplyVerifies) {
  const auto& p = Pki();
  const std::string data = "payload that was sent for signing";
  auto ber = testsupport::StreamedCms(p.leaf_rsa.cert.get(), p.leaf_rsa.key.get(), data);
  ASSERT_FALSE(ber.empty());
  ReplyExpectations want;
  want.content_type = a::Oid{1, 2, 840, 113549, 1, 7, 1};
  // The expected content is the whole OCTET STRING in definite-length form, header included: 04 21
  // and then the 33 bytes of text. The streamed form has to be brought to this encoding before the
  // two can match.
  const a::Bytes os = a::OctetString(a::View(data));
  want.content = std::string(os.begin(), os.end());
  auto v = VerifySignReply(ber, want);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  ber[ber.size() - 40] ^= 0x01;  // inside the signature value (the end-of-contents octets follow it)
  EXPECT_FALSE(VerifySignReply(ber, want).has_value());
}

}  // namespace
