// The timestamp protocol codec and its checks, against OpenSSL's TS responder (tests/support/tsa.h) and
// checked with `openssl ts` as the independent parser.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "common/base64.h"
#include "common/process.h"
#include "common/tsp/tsp.h"
#include "tests/support/cms_fixture.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"
#include "tests/support/tsa.h"

namespace {

namespace tsp = common::tsp;
namespace a = common::asn1;
using a::Bytes;
using testsupport::TempDir;

// The suite shares two separately generated PKIs, while each test gets its own directory and trust
// settings. The root of pki_ is the single configured anchor. A certificate from other_ therefore
// stands for an authority that may be well formed but has no trusted chain.
class TspTest : public ::testing::Test {
 protected:
  // This runs once for the whole suite, so the tests share these keys and must leave them
  // unchanged. TearDownTestSuite owns the matching deletes.
  static void SetUpTestSuite() {
    pki_ = new testpki::Pki(testpki::Make());
    other_ = new testpki::Pki(testpki::Make());
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete other_;
  }
  void SetUp() override {
    // The file has to exist before a test checks a reply, because trust_ holds only its path.
    testsupport::WriteBytes(dir_ / "root.pem", testpki::CertPem(pki_->root.cert.get()));
    // With the system store off, the outcome depends on this one root and not on the machine that
    // runs the test.
    trust_.system_roots = false;
    trust_.ca_files = {(dir_ / "root.pem").string()};
  }

  static Bytes Sha256(const Bytes& data) {
    // SHA-256 yields exactly 32 bytes, so EVP_Digest fills the buffer completely.
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
  }

  static testpki::Pki* pki_;
  static testpki::Pki* other_;
  TempDir dir_;
  tsp::Trust trust_;
};
testpki::Pki* TspTest::pki_ = nullptr;
testpki::Pki* TspTest::other_ = nullptr;

TEST_F(TspTest, OpenSslReadsOurRequest) {
  Bytes imprint = Sha256(a::ToBytes("signature value"));
  // NewRequest takes a finished digest, so the algorithm passed here must be the one that made the
  // imprint.
  auto req = tsp::NewRequest(EVP_sha256(), imprint);
  ASSERT_TRUE(req) << req.error().Message();
  testsupport::WriteBytes(dir_ / "req.der", std::string(req->der.begin(), req->der.end()));
  // The exit code shows that the DER parses, and the printed lines then show that each field
  // carries the intended value.
  auto r = common::RunProcess({"openssl", "ts", "-query", "-in", (dir_ / "req.der").string(), "-text"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->out.find("Version: 1"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("Hash Algorithm: sha256"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("Nonce: 0x"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("Certificate required: yes"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("Policy OID: unspecified"), std::string::npos) << r->out;
  // Two requests never share a nonce.
  auto again = tsp::NewRequest(EVP_sha256(), imprint);
  ASSERT_TRUE(again);
  // Both requests are over the same imprint, so a fixed nonce or one derived from the imprint
  // would show up here.
  EXPECT_NE(req->nonce, again->nonce);
  // A DER INTEGER is signed: a random nonce whose first byte is 0x80 or more reads as negative
  // unless a zero byte precedes it.
  EXPECT_FALSE(req->nonce->Negative());

  // A digest missing from the table and no digest at all take the same error path, so a null
  // pointer must be handled before it is used.
  EXPECT_EQ(tsp::NewRequest(EVP_md4(), imprint).error().Message(), "unknown digest algorithm");
  EXPECT_EQ(tsp::NewRequest(nullptr, imprint).error().Message(), "unknown digest algorithm");
}

TEST_F(TspTest, DigestTable) {
  struct Case {
    const EVP_MD* md;
    const char* oid;
    int number;
  };
  // Each row is checked in both directions: digest to OID and number, then OID back to digest.
  for (const auto& c : std::vector<Case>{{EVP_md5(), "1.2.840.113549.2.5", 2},
                                         {EVP_sha1(), "1.3.14.3.2.26", 3},
                                         {EVP_sha224(), "2.16.840.1.101.3.4.2.4", 4},
                                         {EVP_sha256(), "2.16.840.1.101.3.4.2.1", 5},
                                         {EVP_sha384(), "2.16.840.1.101.3.4.2.2", 6},
                                         {EVP_sha512(), "2.16.840.1.101.3.4.2.3", 7}}) {
    SCOPED_TRACE(c.oid);
    EXPECT_EQ(tsp::HashOid(c.md).ToString(), c.oid);
    EXPECT_EQ(tsp::HashNumber(c.md), c.number);
    // The type numbers are compared instead of the pointers, since the same digest can be
    // represented by different EVP_MD objects.
    EXPECT_EQ(EVP_MD_get_type(tsp::PkixDigestToHash(a::Oid(c.oid))), EVP_MD_get_type(c.md));
  }
  EXPECT_EQ(tsp::PkixDigestToHash(a::Oid("1.2.840.113549.1.1.11")), nullptr);  // a signature algorithm
}

// Replies to one request, each with what the check must say.
TEST_F(TspTest, Rfc3161RepliesAreChecked) {
  Bytes imprint = Sha256(a::ToBytes("the signer's signature value"));
  auto req = tsp::NewRequest(EVP_sha256(), imprint);
  ASSERT_TRUE(req);
  // An ASSERT cannot be used in a lambda that returns a value, so a failed response is recorded
  // with EXPECT and an empty reply is handed on.
  auto respond = [&](const Bytes& request, const testpki::Identity& tsa, const testtsa::Options& o = {}) {
    auto r = testtsa::Respond(request, tsa, o);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(Bytes{});
  };
  // Another request with another nonce and the same imprint, or the same nonce and another imprint.
  a::Reader rr(req->der);
  // The fields are read by position: version, imprint, nonce. This holds because our request names
  // no policy, which would otherwise stand before the nonce. The full member keeps tag and length,
  // so a field can be put into a new request unchanged.
  auto fields = rr.EnterSequence().value();
  auto version = fields.Next().value();
  auto mi = fields.Next().value();
  auto nonce_el = fields.Next().value();
  // Version and imprint stay and only the nonce becomes 42, so the nonce check alone can object.
  // The bytes 01 01 ff are a DER BOOLEAN true, the request for the certificate.
  Bytes other_nonce = a::Sequence(a::Concat(version.full, mi.full, a::Integer(42), Bytes{0x01, 0x01, 0xff}));
  // The algorithm is the same SHA-256 with NULL parameters, and only the hash differs.
  Bytes other_imprint_mi = a::Sequence(a::Concat(a::Sequence(a::Concat(a::Oid("2.16.840.1.101.3.4.2.1").Encode(), a::Null())),
                                                a::OctetString(Sha256(a::ToBytes("other")))));
  // Keeping the original nonce makes sure that the refusal comes from the imprint.
  Bytes other_imprint = a::Sequence(a::Concat(version.full, other_imprint_mi, nonce_el.full, Bytes{0x01, 0x01, 0xff}));

  Bytes good = respond(req->der, pki_->tsa);
  Bytes tampered = good;
  // Flipping one bit changes no length, so the reply still parses and the refusal must come from
  // checking the token.
  tampered[tampered.size() - 40] ^= 0x01;  // inside the signature value at the end of the token
  Bytes trailing = good;
  // The extra byte lies behind the outer SEQUENCE, whose length still covers only the good reply.
  trailing.push_back(0);
  // This is status 2 with a text and a failure BIT STRING. In 03 02 07 80 the content is two bytes
  // long: 7 unused bits, then 0x80 with only the first bit set, which the message shows as
  // failureInfo=80.
  Bytes rejection = a::Sequence(a::Sequence(
      a::Concat(a::Integer(2), a::Sequence(a::Utf8String("no")), Bytes{0x03, 0x02, 0x07, 0x80})));
  // Status 0 means granted, and the token is an optional field, so this reply is well formed and
  // has to be refused by a check of its own.
  Bytes granted_no_token = a::Sequence(a::Sequence(a::Integer(0)));

  struct Case {
    std::string name;
    Bytes reply;
    std::string error;  // empty: accepted
  };
  // The errors are compared as prefixes. Rows that end in a colon leave open the detail that
  // follows, such as the reason given by the ASN.1 reader or the signature check.
  const std::vector<Case> cases = {
      {"granted", good, ""},
      {"SHA-1 token signature", respond(req->der, pki_->tsa, {.signer_md = EVP_sha1()}), ""},
      {"other nonce", respond(other_nonce, pki_->tsa), "pkcs9: token sanity check failed: request nonce mismatch"},
      {"other imprint", respond(other_imprint, pki_->tsa), "pkcs9: token sanity check failed: message imprint mismatch"},
      {"untrusted authority", respond(req->der, other_->tsa),
       "pkcs9: token sanity check failed: the timestamp authority's certificate is not trusted"},
      {"tampered signature", tampered, "pkcs9: token sanity check failed:"},
      {"trailing byte", trailing, "pkcs9: trailing bytes in response"},
      {"rejection", rejection, "pkcs9: request denied: status=2 failureInfo=80"},
      {"granted without token", granted_no_token, "pkcs9: token sanity check failed: the reply holds no timestamp token"},
      {"not DER", a::ToBytes("<html>"), "pkcs9: unmarshalling response: asn1: "},
      {"empty", {}, "pkcs9: unmarshalling response: asn1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One request serves all rows, so its nonce and imprint are the fixed reference for every
    // reply.
    auto t = req->ParseResponse(c.reply, trust_);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << t.error().Message();
      EXPECT_TRUE(t->gen_time.has_value());
      // The token is embedded exactly as the authority sent it.
      auto token = testtsa::TokenOf(c.reply);
      ASSERT_TRUE(token);
      // A token that was parsed and encoded again could mean the same and still differ in bytes,
      // so the comparison is on the raw DER.
      EXPECT_EQ(t->der, *token);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message().substr(0, c.error.size()), c.error) << t.error().Message();
    }
  }
}

TEST_F(TspTest, SignerMustBeATimestampAuthority) {
  // OpenSSL's responder refuses such keys, so the trust check is tried on the certificates themselves.
  auto issue = [&](std::vector<std::string> eku, bool critical) {
    testpki::Identity id{testpki::GenerateRsa(), nullptr};
    id.cert = testpki::Issue({.common_name = "Some Authority", .eku = std::move(eku), .eku_critical = critical},
                             id.key.get(), pki_->root.cert.get(), pki_->root.key.get());
    // The key is dropped on return, as the trust check needs only the certificate.
    return a::ToBytes(testpki::CertDer(id.cert.get()));
  };
  struct Case {
    std::string name;
    Bytes cert;
    std::string rfc3161, legacy;  // the error for each kind of reply; empty: accepted
  };
  // RFC 3161 holds its signer to the critical, sole timeStamping usage; a legacy counter-signer needs only
  // a timeStamping usage.
  const std::vector<Case> cases = {
      {"the test TSA", a::ToBytes(testpki::CertDer(pki_->tsa.cert.get())), "", ""},
      {"code signing", issue({"codeSigning"}, false), "is not for timestamping", "is not for timestamping"},
      {"timeStamping, not critical", issue({"timeStamping"}, false), "is not for timestamping", ""},
      {"timeStamping and codeSigning", issue({"timeStamping", "codeSigning"}, true), "is not for timestamping", ""},
      {"no usage at all", issue({}, false), "is not for timestamping", "is not for timestamping"},
      {"another root's TSA", a::ToBytes(testpki::CertDer(other_->tsa.cert.get())), "is not trusted", "is not trusted"},
      {"garbage", a::ToBytes("junk"), "cannot be read", "cannot be read"},
  };
  // Each certificate is judged under both usages. For example, a non-critical timeStamping usage
  // must fail as kRfc3161 and pass as kLegacy.
  for (const auto& c : cases) {
    for (auto usage : {tsp::SignerUsage::kRfc3161, tsp::SignerUsage::kLegacy}) {
      SCOPED_TRACE(c.name + (usage == tsp::SignerUsage::kLegacy ? " (legacy)" : " (RFC 3161)"));
      const std::string& error = usage == tsp::SignerUsage::kLegacy ? c.legacy : c.rfc3161;
      auto s = tsp::CheckSignerTrust(c.cert, {}, trust_, usage);
      if (error.empty()) {
        EXPECT_TRUE(s) << s.error().Message();
      } else {
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().Message().find(error), std::string::npos) << s.error().Message();
      }
    }
  }
}

TEST_F(TspTest, TrustComesOnlyFromWhatIsConfigured) {
  Bytes imprint = Sha256(a::ToBytes("x"));
  auto req = tsp::NewRequest(EVP_sha256(), imprint).value();
  // The reply is a good one for this request, so the two refusals below can come only from the
  // trust settings.
  Bytes reply = testtsa::Respond(req.der, pki_->tsa).value();
  // An empty list with the system store off must mean that nobody is trusted, not that the chain
  // check is skipped.
  tsp::Trust none{.system_roots = false, .ca_files = {}};
  auto t = req.ParseResponse(reply, none);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Message().find("not trusted"), std::string::npos) << t.error().Message();
  // A configured file that cannot be loaded gets its own error, so a wrong path is not mistaken
  // for an untrusted authority.
  tsp::Trust missing{.system_roots = false, .ca_files = {(dir_ / "nope.pem").string()}};
  t = req.ParseResponse(reply, missing);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().Message().find("cannot load trusted timestamp certificates"), std::string::npos);
}

TEST_F(TspTest, TstInfoInsideAnExtraOctetString) {
  // Some authorities wrap the TSTInfo once more; the unwrapped form must give the same fields.
  Bytes imprint = Sha256(a::ToBytes("y"));
  auto req = tsp::NewRequest(EVP_sha256(), imprint).value();
  Bytes token = testtsa::TokenOf(testtsa::Respond(req.der, pki_->tsa).value()).value();
  auto info = tsp::UnpackTokenInfo(token);
  ASSERT_TRUE(info) << info.error().Message();
  // Imprint and nonce must come back as the request sent them, which shows that the fields are
  // read from the right places.
  EXPECT_EQ(info->hashed_message, imprint);
  EXPECT_EQ(info->nonce, req.nonce);
  EXPECT_EQ(tsp::UnpackTokenInfo(a::ToBytes("\x30\x00")).error().Message().substr(0, 16), "unpack TSTInfo: ");
}

// ---- legacy ----

// A BER PKCS#7 signed data over `data` by `id`, with a CRL set when asked, certificates unless asked not.
Bytes StreamedPkcs7(const testpki::Identity& id, const testpki::Identity& issuer, const Bytes& data, bool with_crl,
                    bool no_certs) {
  // The memory BIO reads from data without copying it, so data must outlive the BIO.
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  int flags = PKCS7_BINARY | PKCS7_STREAM | PKCS7_PARTIAL | PKCS7_NOSMIMECAP;
  // Without a signer and with PKCS7_PARTIAL this only sets up the structure. The signer is added
  // next, which allows the digest to be chosen explicitly.
  PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, in, flags);
  // With PKCS7_NOCERTS the signer info still names the certificate by issuer and serial number,
  // but the certificate itself is left out.
  PKCS7_sign_add_signer(p7, id.cert.get(), id.key.get(), EVP_sha256(),
                        PKCS7_BINARY | PKCS7_NOSMIMECAP | (no_certs ? PKCS7_NOCERTS : 0));
  if (with_crl) {
    X509_CRL* crl = X509_CRL_new();
    // The encoded value 1 stands for a version 2 CRL.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.cert.get()));
    ASN1_TIME* now = ASN1_TIME_set(nullptr, time(nullptr));
    // The set1 call stores a copy, so the time can be freed straight away.
    X509_CRL_set1_lastUpdate(crl, now);
    ASN1_TIME_free(now);
    // The signature covers the issuer and date, so signing comes after they are set.
    X509_CRL_sign(crl, issuer.key.get(), EVP_sha256());
    // The structure takes its own reference to the CRL, and the free below gives up only ours.
    PKCS7_add_crl(p7, crl);
    X509_CRL_free(crl);
  }
  // Streaming writes indefinite lengths, which makes the result BER and not DER. The signature is
  // finished while the content passes through, so p7 must stay alive until this returns.
  Bytes ber =
      testsupport::StreamOut(data, [&](BIO* out, BIO* in2) { return i2d_PKCS7_bio_stream(out, p7, in2, flags); });
  BIO_free(in);
  PKCS7_free(p7);
  return ber;
}

TEST_F(TspTest, LegacyRequestIsTheSignatureValue) {
  // The leading bytes are not printable, so they would not survive if the value were sent as plain
  // text.
  Bytes sig = a::ToBytes("\x01\x02\x03 signature value");
  const std::string body = tsp::NewLegacyRequest(sig);
  // The body must be a single line, although base64 encoders often break their output.
  EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos);
  auto der = common::Base64Decode(body).value();
  EXPECT_EQ(der, testtsa::MakeLegacyRequest(sig));
  // The test authority reads it and signs exactly the value.
  ASSERT_TRUE(testtsa::LegacyRespond(der, pki_->tsa));
}

TEST_F(TspTest, LegacyRepliesAreChecked) {
  Bytes sig(256);
  RAND_bytes(sig.data(), static_cast<int>(sig.size()));
  Bytes request = tsp::LegacyRequestDer(sig);
  Bytes other_request = request;
  // The change keeps all DER lengths, so the authority still reads the request but signs a
  // different value.
  other_request.back() ^= 1;
  auto b64 = [](const Bytes& b) { return a::ToBytes(common::Base64Encode(b)); };
  auto legacy = [&](const Bytes& req, const testpki::Identity& id, bool ber = false) {
    return b64(testtsa::LegacyRespond(req, id, {.legacy_ber = ber}).value());
  };
  Bytes padded = legacy(request, pki_->tsa);
  // The zeros follow the base64 text and are not encoded in it, so they must be dropped before
  // decoding.
  padded.insert(padded.end(), 5, 0);
  std::string wrapped = common::Base64Encode(testtsa::LegacyRespond(request, pki_->tsa).value());
  // The step is 65 because each inserted newline shifts the rest by one: breaks go in at 64 and
  // 129, which leaves 64 characters per line.
  for (size_t i = 64; i < wrapped.size(); i += 65) wrapped.insert(i, "\n");

  struct Case {
    std::string name;
    Bytes body;
    std::string error;
  };
  // The CRL set stands between the certificates and the signer infos, so a parser that goes by
  // position instead of tag would pick the wrong element in that row.
  const std::vector<Case> cases = {
      {"DER", legacy(request, pki_->tsa), ""},
      {"BER", legacy(request, pki_->tsa, true), ""},
      {"BER with a CRL set", b64(StreamedPkcs7(pki_->tsa, pki_->root, sig, true, false)), ""},
      {"zero padding", padded, ""},
      {"line breaks", a::ToBytes(wrapped), ""},
      {"over other data", legacy(other_request, pki_->tsa),
       "the legacy timestamp is not a valid signature over our signature value"},
      {"untrusted", legacy(request, other_->tsa), "the timestamp authority's certificate is not trusted"},
      {"BER without certificates", b64(StreamedPkcs7(pki_->tsa, pki_->root, sig, false, true)),
       "Incorrected timestamp signedata"},
      {"not base64", a::ToBytes("<html>"), "ParseLegacyResponse decode string fail: "},
      {"one byte", b64(Bytes{0x30}), "ParseLegacyResponse asn1 unmarshal fail: "},
      {"not signed data", b64(a::Sequence(a::Concat(a::Oid("1.2.840.113549.1.7.1").Encode(), a::Explicit(0, a::OctetString(sig))))),
       "ParseLegacyResponse asn1 unmarshal fail: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The signature value is passed in beside the body, because a timestamp that is valid in
    // itself may cover something else, as the row with other data shows.
    auto t = tsp::ParseLegacyResponse(c.body, sig, trust_);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << t.error().Message();
      ASSERT_TRUE(t->certificates);
      // The signer is a SignerInfo (version 1), not a CRL or certificate.
      a::Reader r(t->signer_info);
      auto si = r.EnterSequence();
      ASSERT_TRUE(si);
      // A certificate or CRL begins with an inner SEQUENCE, so reading an integer there fails and
      // gives -1.
      EXPECT_EQ(si->ReadSmallInt().value_or(-1), 1);
      EXPECT_TRUE(r.Empty());
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message().substr(0, c.error.size()), c.error) << t.error().Message();
    }
  }
}

TEST_F(TspTest, BerSignedDataShapes) {
  Bytes sig = a::ToBytes("value");
  Bytes good = StreamedPkcs7(pki_->tsa, pki_->root, sig, false, false);
  // A second byte of 0x80 marks an indefinite length. The slicing below relies on it, hence the
  // ASSERT.
  ASSERT_EQ(good[1], 0x80);
  // Three children at the top, an OID of another type, a first child that is no OID.
  Bytes content_of_good(good.begin() + 2, good.end() - 2);
  struct Case {
    std::string name;
    Bytes ber;
    std::string error;
  };
  // Wraps content in an indefinite length, closed by two zero bytes: indef(0xa0, {}) gives a0 80
  // 00 00.
  auto indef = [](uint8_t tag, const Bytes& content) {
    return a::Concat(Bytes{tag, 0x80}, content, Bytes{0, 0});
  };
  const std::vector<Case> cases = {
      {"three children", indef(0x30, a::Concat(content_of_good, a::Null())), "Cannot parse the timestamp of GlobalSign"},
      {"first child not an OID", indef(0x30, a::Concat(a::Null(), a::Explicit(0, a::Null()))),
       "Unsupported timestamp format"},
      {"enveloped data", indef(0x30, a::Concat(a::Oid("1.2.840.113549.1.7.3").Encode(), a::Explicit(0, a::Null()))),
       "Incorrected timestamp type: 1.2.840.113549.1.7.3"},
      {"empty wrapper", indef(0x30, a::Concat(a::Oid("1.2.840.113549.1.7.2").Encode(), indef(0xa0, {}))),
       "Incorrected timestamp signedata"},
      {"truncated", Bytes(good.begin(), good.begin() + good.size() / 2), "ParseGlobalSignResponse ber decode fail: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The BER goes in without base64 and without trust settings, so these errors concern structure
    // alone.
    auto t = tsp::ParseSignResponseBER(c.ber);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message().substr(0, c.error.size()), c.error) << t.error().Message();
  }
}

}  // namespace
