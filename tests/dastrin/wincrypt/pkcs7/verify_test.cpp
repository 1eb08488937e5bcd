// Verification and readable attributes, on signatures made by osslsigncode and by OpenSSL.
#include "dastrin/wincrypt/pkcs7/verify.h"

#include <gtest/gtest.h>

#include "dastrin/foundation/message.h"
#include <openssl/cms.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>

#include <cstdlib>

#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"
#include "tests/support/tsa.h"
#include "tests/support/cms_fixture.h"

namespace {

namespace a = common::asn1;
using a::Bytes;

// Signs `data` once for each identity. PKCS7_PARTIAL leaves the structure open so that signers can
// be added with an explicit SHA-256 digest, and nothing is signed until PKCS7_final runs.
Bytes OpenSslSigned(const std::vector<const testpki::Identity*>& ids, const std::string& data, int flags = 0) {
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, in, PKCS7_BINARY | PKCS7_PARTIAL | flags);
  // Adding a signer also puts its certificate into the message, so a verifier can find it without
  // outside help.
  for (auto* id : ids) PKCS7_sign_add_signer(p7, id->cert.get(), id->key.get(), EVP_sha256(), PKCS7_BINARY);
  BIO_free(in);
  in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  // The content is read and signed here, after all signers are in place. This BIO starts at the
  // beginning of the data, so the digest covers all of it.
  PKCS7_final(p7, in, PKCS7_BINARY | flags);
  BIO_free(in);
  unsigned char* der = nullptr;
  int n = i2d_PKCS7(p7, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  PKCS7_free(p7);
  return out;
}

// False for a null certificate; otherwise compares the certificates themselves, not the pointers,
// so a copy decoded from a message still matches.
bool SameCert(const pkcs7::Cert& c, const testpki::Identity& id) {
  return c && X509_cmp(c.get(), id.cert.get()) == 0;
}

const pkcs7::Attribute* Find(const pkcs7::AttributeList& l, const pkcs7::Oid& oid) { return l.Find(oid); }

// Folds absence, a parse error and a value into one string, so a failed comparison prints which of
// the three happened.
std::string Readable(const pkcs7::AttributeList& l, const pkcs7::Oid& oid) {
  const auto* at = Find(l, oid);
  if (!at) return "<absent>";
  auto r = pkcs7::ReadableString(*at);
  return r.Err ? "<error " + r.Err->Message() + ">" : r.Value;
}

// One set of keys serves the suite, while each test writes them into its own directory for
// osslsigncode to read.
class Pkcs7Verify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testpki::Pki(testpki::Make()); }
  static void TearDownTestSuite() { delete pki_; }
  void SetUp() override { pki_->WriteTo(dir_.path()); }
  static testpki::Pki* pki_;
  testsupport::TempDir dir_;
};
testpki::Pki* Pkcs7Verify::pki_ = nullptr;

TEST_F(Pkcs7Verify, OsslsigncodeSignaturesParseVerifyAndRead) {
  testtsa::Server tsa(pki_->tsa);
  struct Case { const char* hash; bool legacy; bool ec; size_t digest_len; };
  // The rows vary one thing at a time around SHA-256 with an RFC 3161 stamp and an RSA key: SHA-1,
  // then the legacy countersignature, then an EC key. The last column is the digest size in bytes.
  std::vector<Case> cases = {{"sha1", false, false, 20}, {"sha256", false, false, 32},
                             {"sha256", true, false, 32}, {"sha256", false, true, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hash) + (c.legacy ? " legacy" : " rfc3161") + (c.ec ? " ec" : " rsa"));
    auto in = dir_ / "in.exe", out = dir_ / "out.exe";
    auto pe = testpe::MakePe(true, 100);
    testsupport::WriteBytes(in, std::string(pe.begin(), pe.end()));
    testsign::SignOptions opts;
    opts.hash = c.hash;
    opts.ts_url = tsa.Url();
    opts.legacy_ts = c.legacy;
    opts.ec_key = c.ec;
    opts.url = "https://example.test/info";
    auto signed_ok = testsign::Sign(dir_.path(), in, out, opts);
    ASSERT_TRUE(signed_ok.has_value()) << signed_ok.error().Message();
    auto sig = testsign::ExtractSignature(out);
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();

    auto msg = pkcs7::Unmarshal(*sig);
    ASSERT_TRUE(msg.has_value()) << msg.error().Message();
    // The round trip matters for a signature made by another tool: any byte altered in the signed
    // parts would invalidate it.
    EXPECT_EQ(msg->Encode(), *sig);
    const auto& sd = msg->Content;
    auto v = pkcs7::Verify(sd);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_TRUE(SameCert(v->Certificate, c.ec ? pki_->leaf_ec : pki_->leaf_rsa));

    const auto& si = sd.SignerInfos[0];
    EXPECT_EQ(pkcs7::GetOIDName(si.DigestAlgorithm.Algorithm), std::string(c.hash) == "sha1" ? "SHA1" : "SHA256");
    EXPECT_EQ(pkcs7::GetOIDName(sd.ContentInfo.ContentType), "SPC_INDIRECT_DATA_OBJID");
    const auto& aa = si.AuthenticatedAttributes;
    EXPECT_EQ(Readable(aa, pkcs7::OidAttributeContentType), "SPC_INDIRECT_DATA_OBJID");
    // osslsigncode writes the program name as the ASCII choice, which the readable form leaves blank.
    EXPECT_EQ(Readable(aa, pkcs7::OidSpcSpOpusInfo), "  https://example.test/info");
    std::string md = Readable(aa, pkcs7::OidAttributeMessageDigest);
    EXPECT_EQ(md.substr(0, md.find(']') + 1), fmt::format("[{}]", c.digest_len));
    // The form is the length in brackets followed by the digest in hex. SHA-1 gives "[20]" and 40
    // digits, 44 characters in all; SHA-256 gives "[32]" and 64 digits, 68 in all.
    EXPECT_EQ(md.size(), md.find(']') + 1 + 2 * c.digest_len);
    EXPECT_EQ(Readable(aa, pkcs7::OidSpcStatementType), "Microsoft Individual Code Signing");

    const auto& ua = si.UnauthenticatedAttributes;
    if (c.legacy) {
      const auto* cs = Find(ua, pkcs7::OidAttributeCounterSign);
      ASSERT_NE(cs, nullptr);
      // A legacy countersignature is a bare SignerInfo, not a whole message, so it needs the
      // lone-signer entry point.
      auto ts = pkcs7::UnmarshalSignerInfo(cs->Values.content);
      ASSERT_TRUE(ts.has_value()) << ts.error().Message();
      auto certs = sd.Certificates.Parse();
      ASSERT_TRUE(certs.has_value());
      // The countersignature covers the main signer's encrypted digest, and having no certificates
      // of its own it relies on those in the outer message. The call returns a certificate and a
      // separate status, so both are checked.
      auto [tcert, st] = pkcs7::Verify(ts->SignerInfos[0], si.EncryptedDigest, *certs);
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_TRUE(SameCert(tcert, pki_->tsa));
    } else {
      const auto* tok = Find(ua, pkcs7::OidSpcTimeStampToken);
      ASSERT_NE(tok, nullptr);
      // An RFC 3161 token is a complete signed message with its own certificates, so it is decoded
      // and verified on its own, without the outer set.
      auto token = pkcs7::Unmarshal(tok->Values.content);
      ASSERT_TRUE(token.has_value()) << token.error().Message();
      EXPECT_EQ(pkcs7::GetOIDName(token->Content.ContentInfo.ContentType), "id-ct-TSTInfo");
      auto tv = pkcs7::Verify(token->Content);
      ASSERT_TRUE(tv.has_value()) << tv.error().Message();
      EXPECT_TRUE(SameCert(tv->Certificate, pki_->tsa));
      // The token stamps this signature: its imprint is the digest of the encrypted digest.
      auto tst = token->Content.ContentInfo.Bytes();
      // Two layers are tested: decoding may fail, and a successful result may still hold no
      // content. Only then is the double dereference below valid.
      ASSERT_TRUE(tst.has_value() && tst->has_value());
      // The content octets are the DER of TSTInfo, and the reader moves forward only, so its
      // fields are taken in order: version, policy, then the imprint, which is an algorithm
      // followed by the hash.
      a::Reader r(**tst);
      auto info = r.EnterSequence();
      ASSERT_TRUE(info.has_value());
      ASSERT_TRUE(info->ReadSmallInt().has_value());
      ASSERT_TRUE(info->ReadOid().has_value());
      auto imprint = info->EnterSequence();
      ASSERT_TRUE(imprint.has_value());
      auto alg = x509tools::AlgorithmIdentifier::Read(*imprint);
      ASSERT_TRUE(alg.has_value());
      auto hashed = imprint->ReadOctetString();
      ASSERT_TRUE(hashed.has_value());
      // The stamp's hash algorithm is its own choice and need not be the signer's, so it is taken
      // from the imprint.
      auto [h, found] = x509tools::PkixDigestToHash(*alg);
      ASSERT_TRUE(found);
      EXPECT_EQ(*hashed, *x509tools::Digest(h, si.EncryptedDigest));
    }
  }
}

TEST_F(Pkcs7Verify, FailuresNameTheirCause) {
  const Bytes good = OpenSslSigned({&pki_->leaf_rsa}, "payload");
  auto base = pkcs7::Unmarshal(good);
  ASSERT_TRUE(base.has_value());
  // The untouched message has to verify first, so that each failure below can be put down to the
  // row's change alone.
  ASSERT_TRUE(pkcs7::Verify(base->Content).has_value());

  struct Case {
    const char* name;
    std::function<void(pkcs7::SignedData&)> change;
    const char* text;
  };
  // The expected texts also pin the order of the checks. Removing the message digest attribute
  // spoils the signature too, yet the missing attribute is what gets reported. A replaced content
  // leaves the signature over the attributes intact and is caught by the digest comparison, while
  // a flipped signature bit gets past that and fails in RSA.
  std::vector<Case> cases = {
      {"detached", [](pkcs7::SignedData& sd) { sd.ContentInfo.Raw = a::Sequence(pkcs7::OidData.Encode()); },
       "pkcs7: missing content"},
      {"other content",
       [](pkcs7::SignedData& sd) {
         sd.ContentInfo.Raw =
             a::Sequence(a::Concat(pkcs7::OidData.Encode(), a::Explicit(0, a::OctetString(a::ToBytes("other")))));
       },
       "pkcs7: content digest does not match"},
      {"no message digest",
       [](pkcs7::SignedData& sd) {
         auto& items = sd.SignerInfos[0].AuthenticatedAttributes.items;
         std::erase_if(items, [](const pkcs7::Attribute& at) { return at.Type == pkcs7::OidAttributeMessageDigest; });
       },
       "attribute not found: 1.2.840.113549.1.9.4"},
      {"no signers", [](pkcs7::SignedData& sd) { sd.SignerInfos.clear(); }, "pkcs7: no signers in signedData"},
      {"no certificates", [](pkcs7::SignedData& sd) { sd.Certificates.Raw.clear(); },
       "pkcs7: certificate missing from signedData"},
      {"same serial, other issuer",
       [&](pkcs7::SignedData& sd) {
         // The serial number stays right and only the issuer becomes the root's name, so a lookup
         // by serial alone would wrongly find the leaf. With der null, i2d_X509_NAME allocates the
         // buffer, which is released once the name has been parsed.
         unsigned char* der = nullptr;
         int n = i2d_X509_NAME(X509_get_subject_name(pki_->root.cert.get()), &der);
         sd.SignerInfos[0].IssuerAndSerialNumber.IssuerName = *a::ParseOne(a::ByteView(der, static_cast<size_t>(n)));
         OPENSSL_free(der);
       },
       "pkcs7: certificate missing from signedData"},
      {"signature changed", [](pkcs7::SignedData& sd) { sd.SignerInfos[0].EncryptedDigest[5] ^= 1; },
       "crypto/rsa: verification error"},
      {"unknown digest",
       [](pkcs7::SignedData& sd) { sd.SignerInfos[0].DigestAlgorithm.Algorithm = pkcs7::Oid("2.16.840.1.101.3.4.2.6"); },
       "pkcs7: unknown hash with OID 2.16.840.1.101.3.4.2.6"},
  };
  for (const auto& c : cases) {
    // Each row edits its own copy, so no change carries over to the next.
    auto m = *base;
    c.change(m.Content);
    // Through the encoder and decoder, so the change is what a reader of the bytes sees.
    auto re = pkcs7::Unmarshal(m.Encode());
    ASSERT_TRUE(re.has_value()) << c.name << ": " << re.error().Message();
    auto v = pkcs7::Verify(re->Content);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error().Message(), c.text) << c.name;
  }
}

TEST_F(Pkcs7Verify, TwoSignersAreBothCheckedAndTheLastIsNamed) {
  auto m = pkcs7::Unmarshal(OpenSslSigned({&pki_->leaf_rsa, &pki_->leaf_ec}, "two"));
  ASSERT_TRUE(m.has_value());
  auto v = pkcs7::Verify(m->Content);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // OpenSSL sorts the signer SET; the result names whichever signer comes last on the wire.
  auto certs = m->Content.Certificates.Parse();
  ASSERT_TRUE(certs.has_value());
  // Both signers are looked up the way a caller would do it, since which key comes first depends
  // on the encoded bytes and must not be assumed.
  auto last = m->Content.SignerInfos.back().FindCertificate(*certs);
  auto first = m->Content.SignerInfos.front().FindCertificate(*certs);
  ASSERT_TRUE(last.has_value() && first.has_value());
  EXPECT_EQ(X509_cmp(v->Certificate.get(), last->get()), 0);
  EXPECT_NE(X509_cmp(v->Certificate.get(), first->get()), 0);
  // The message holds one certificate for each signer, so a count of 2 means the list includes the
  // signers' own certificates.
  EXPECT_EQ(v->Intermediates.size(), 2u);
  // The damaged signature belongs to the first signer, not the one the result names, so a Verify
  // that looked only at the last would still pass.
  m->Content.SignerInfos[0].EncryptedDigest[3] ^= 1;
  EXPECT_FALSE(pkcs7::Verify(m->Content).has_value());
}

TEST_F(Pkcs7Verify, BareDigestSignatureVerifiesThroughTheSecondCheck) {
  // A legacy timestamp signer that signs the digest without a DigestInfo and without attributes.
  const std::string content = "stamped signature bytes";
  auto digest = *x509tools::Digest(x509tools::Hash::kSHA1, a::View(content));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pki_->tsa.key.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
  // No signature digest is set on the context, so PKCS#1 v1.5 padding goes straight around the 20
  // digest bytes. Setting one would add the DigestInfo header this test has to do without.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  size_t n = 0;
  // The call without an output buffer only reports the size needed; the second call does the
  // signing.
  EVP_PKEY_sign(ctx, nullptr, &n, digest.data(), digest.size());
  Bytes sig(n);
  ASSERT_EQ(EVP_PKEY_sign(ctx, sig.data(), &n, digest.data(), digest.size()), 1);
  EVP_PKEY_CTX_free(ctx);

  // Built by hand to match the signature. Issuer and serial come from the TSA certificate, because
  // that pair is how the signer's certificate is found.
  pkcs7::SignerInfo si;
  si.Version = 1;
  unsigned char* der = nullptr;
  int len = i2d_X509_NAME(X509_get_issuer_name(pki_->tsa.cert.get()), &der);
  si.IssuerAndSerialNumber.IssuerName = *a::ParseOne(a::ByteView(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(pki_->tsa.cert.get());
  // OpenSSL keeps the serial as an unsigned magnitude. Reading it as signed would turn one with
  // its top bit set, such as 0x80, negative, and the lookup would miss.
  si.IssuerAndSerialNumber.SerialNumber =
      a::BigInt::FromUnsigned(a::ByteView(ASN1_STRING_get0_data(serial), static_cast<size_t>(ASN1_STRING_length(serial))));
  si.DigestAlgorithm.Algorithm = pkcs7::OidSHA1;
  si.DigestEncryptionAlgorithm.Algorithm = pkcs7::OidPKCS1RSAEncryption;
  si.EncryptedDigest = sig;
  // Encoding and decoding first means the check runs on what a reader of the bytes would get.
  auto lone = pkcs7::UnmarshalSignerInfo(si.Encode());
  ASSERT_TRUE(lone.has_value());
  // The root comes first, so the match has to be by issuer and serial and not by position.
  std::vector<pkcs7::Cert> certs = {pki_->root.cert, pki_->tsa.cert};
  // With no authenticated attributes the signature covers the content's digest directly. The usual
  // RSA check expects a DigestInfo and fails, so success has to come from comparing the bare
  // digest.
  auto [cert, st] = pkcs7::Verify(lone->SignerInfos[0], a::View(content), certs);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(SameCert(cert, pki_->tsa));
  // With a wrong content both checks fail; the certificate is still named.
  auto [cert2, st2] = pkcs7::Verify(lone->SignerInfos[0], a::View("other"), certs);
  EXPECT_FALSE(st2.has_value());
  EXPECT_TRUE(SameCert(cert2, pki_->tsa));
}

// OpenSSL streams CMS as BER (indefinite lengths, content in segments); the BER entry point reads it and
// the signer still verifies over the joined content.
TEST_F(Pkcs7Verify, StreamedBerMessageThroughTheBerEntryPoint) {
  // The two leading bytes are checked below because a fixture that produced plain DER would leave
  // the BER path untested.
  Bytes ber = testsupport::StreamedCms(pki_->leaf_ec.cert.get(), pki_->leaf_ec.key.get(), std::string(3000, 'x'));
  ASSERT_GE(ber.size(), 2u);
  ASSERT_EQ(ber[0], 0x30);
  ASSERT_EQ(ber[1], 0x80);
  EXPECT_FALSE(pkcs7::Unmarshal(ber).has_value());
  auto m = pkcs7::UnmarshalBer(ber);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_EQ(m->Content.SignerInfos.size(), 1u);
  // The signature covers the attributes, and this one ties them to the content, so verification
  // depends on the segments being joined without their headers.
  EXPECT_TRUE(m->Content.SignerInfos[0].AuthenticatedAttributes.GetOne(pkcs7::OidAttributeMessageDigest).has_value());
  auto v = pkcs7::Verify(m->Content);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_TRUE(SameCert(v->Certificate, pki_->leaf_ec));
}

TEST(Pkcs7Readable, AttributeTable) {
  // POSIX zone strings count westward, so CST-8 is eight hours ahead of UTC: 05:18:39 UTC is
  // expected as 13:18:39 +0800 CST. tzset makes the C library pick up the change.
  testsupport::ScopedEnv tz("TZ", "CST-8");
  tzset();
  using namespace std::chrono;
  sys_seconds t = sys_days(year(2020) / 10 / 30) + hours(5) + minutes(18) + seconds(39);
  Bytes digest(32, 0xab);
  // Both fields are optional and explicitly tagged, [0] for the name and [1] for the link; an
  // empty argument leaves its field out entirely.
  auto opus = [](Bytes name_choice, Bytes link) {
    Bytes body;
    if (!name_choice.empty()) a::Append(body, a::Explicit(0, name_choice));
    if (!link.empty()) a::Append(body, a::Explicit(1, link));
    return a::Sequence(body);
  };
  // The Unicode choice of the name is implicitly tagged, so the BMPString's own header is dropped
  // and its content octets go under [0]. The two characters take four bytes: 5d e5 51 77.
  Bytes unicode_name = a::Tlv(a::Class::kContext, false, 0, a::ParseOne(a::BmpString("工具"))->content);
  // The URL choice of the link is also context tag 0; it means something different from the name's
  // [0] because it sits inside the [1] field.
  Bytes url = a::Tlv(a::Class::kContext, false, 0, a::View("https://x.test"));
  // An empty `err` means that no error is expected, so a row can have an empty value with an
  // error, or a value without one.
  struct Case { const char* name; pkcs7::Oid type; Bytes value; std::string want_name; std::string want; std::string err; };
  // A broken value still gets its attribute name. A link that cannot be read is dropped without an
  // error and the name is kept, and types with no readable form fall back to the hex of the whole
  // value, so NULL reads "0500". An unknown type is named by its dotted OID.
  std::vector<Case> cases = {
      {"content type", pkcs7::OidAttributeContentType, pkcs7::OidData.Encode(), "内容类型", "Pkcs7-Data", ""},
      {"content type broken", pkcs7::OidAttributeContentType, a::Integer(1), "内容类型", "",
       "解析Content-Type发生错误: asn1: structure error: tags don't match (class 0 tag 6 expected for OBJECT IDENTIFIER, got class 0 tag 2)"},
      {"signing time", pkcs7::OidAttributeSigningTime, a::UtcTime(t), "签名时间", "2020-10-30 13:18:39 +0800 CST", ""},
      {"message digest", pkcs7::OidAttributeMessageDigest, a::OctetString(digest), "信息摘要",
       "[32]" + a::Hex(digest), ""},
      {"statement type", pkcs7::OidSpcStatementType,
       a::Sequence(pkcs7::Oid("1.3.6.1.4.1.311.2.1.22").Encode()), "用途声明", "Microsoft Individual Code Signing", ""},
      {"statement type broken", pkcs7::OidSpcStatementType, a::OctetString({}), "用途声明", "",
       "解析SPC_SP_STATEMENT_INFO发生错误: asn1: structure error: tags don't match (SpcSpStatementType)"},
      {"description", pkcs7::OidSpcSpOpusInfo, opus(unicode_name, url), "信息描述", "工具  https://x.test", ""},
      {"description url only", pkcs7::OidSpcSpOpusInfo, opus({}, url), "信息描述", "  https://x.test", ""},
      {"description broken link", pkcs7::OidSpcSpOpusInfo, opus(unicode_name, Bytes{0x80}), "信息描述", "工具  ", ""},
      {"operator", pkcs7::OidOrvalmarkSignOperator, a::Utf8String("op-1"), "防伪标识", "op-1", ""},
      {"signing certificate", pkcs7::OidSigningCert, a::Integer(5), "签名证书", "020105", ""},
      {"signing certificate v2", pkcs7::OidSigningCertV2, a::Integer(5), "签名证书V2", "020105", ""},
      {"unknown", pkcs7::Oid("1.2.3.4"), a::Null(), "1.2.3.4", "0500", ""},
  };
  for (const auto& c : cases) {
    auto r = pkcs7::ReadableString(pkcs7::Attribute::Make(c.type, c.value));
    EXPECT_EQ(r.Name, c.want_name) << c.name;
    EXPECT_EQ(r.Value, c.want) << c.name;
    EXPECT_EQ(r.Err ? r.Err->Message() : "", c.err) << c.name;
  }
  // A localizer supplied by the caller names the attribute.
  auto english = pkcs7::ReadableString(pkcs7::Attribute::Make(pkcs7::OidAttributeContentType, a::Integer(1)),
                                       [](std::string_view id, const common::TemplateData& d) {
                                         // The same callback serves both the attribute name and
                                         // the error text, so it tells them apart by id; "Info"
                                         // carries the part that failed to parse.
                                         return id == "内容类型" ? std::string("Content type")
                                                                 : "Parse " + d.at("Info").Plain() + " failed";
                                       });
  EXPECT_EQ(english.Name, "Content type");
  // Without one, the names follow the catalogue's current language.
  dastrin::message::SetLangLocalizer("en");
  auto current = pkcs7::ReadableString(pkcs7::Attribute::Make(pkcs7::OidAttributeSigningTime, a::Integer(1)));
  // The setting outlives the call, so it goes back to the language the table above expects.
  // `current` was named while English was active and must keep that name.
  dastrin::message::SetLangLocalizer("zh");
  EXPECT_EQ(current.Name, "Signing time");
  // The error keeps the supplied localizer: its text is still English although the catalogue is
  // back to Chinese.
  EXPECT_EQ(english.Err->Text(), "Parse Content-Type failed");
  // An OID without a known name comes back in dotted form, so callers always have something to
  // print.
  EXPECT_EQ(pkcs7::GetOIDName(pkcs7::Oid("1.2.840.113549.1.1.11")), "1.2.840.113549.1.1.11");
  EXPECT_EQ(pkcs7::GetOIDName(pkcs7::OidData), "Pkcs7-Data");
}

}  // namespace
