// Signature nesting: the merged signature keeps the base byte for byte outside the first signer's
// unauthenticated attributes, and osslsigncode verifies the result as two signatures.
#include "dastrin/wincrypt/nesting/p7sign.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dastrin/wincrypt/pkcs7/verify.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"
#include "tests/support/tsa.h"

namespace {

namespace a = common::asn1;
using a::Bytes;

// The PKI, the image and its three signatures are made once for the whole suite and shared as
// static members, because each signature needs a run of an outside tool. Tests change only copies
// of the signatures.
class Nesting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testpki::Pki(testpki::Make());
    dir_ = new testsupport::TempDir();
    pki_->WriteTo(dir_->path());
    // The timestamp server lives only as long as this function, so the timestamped signature has
    // to be made here.
    testtsa::Server tsa(pki_->tsa);
    auto pe = testpe::MakePe(false, 64);
    testsupport::WriteBytes(*dir_ / "plain.exe", std::string(pe.begin(), pe.end()));
    // Three signatures of the same image: SHA-1 with an RFC 3161 timestamp, SHA-256, SHA-256 with ECDSA.
    struct S { const char* name; const char* hash; bool ts; bool ec; };
    // The tests build on the difference between these: "sha1" starts with one unauthenticated
    // attribute, its timestamp, and "sha256" starts with none.
    for (S s : {S{"sha1", "sha1", true, false}, S{"sha256", "sha256", false, false}, S{"ec", "sha256", false, true}}) {
      testsign::SignOptions o;
      o.hash = s.hash;
      o.ec_key = s.ec;
      if (s.ts) o.ts_url = tsa.Url();
      auto out = *dir_ / (std::string(s.name) + ".exe");
      auto st = testsign::Sign(dir_->path(), *dir_ / "plain.exe", out, o);
      if (!st) throw std::runtime_error(st.error().Message());
      auto sig = testsign::ExtractSignature(out);
      if (!sig) throw std::runtime_error(sig.error().Message());
      sigs_[s.name] = *sig;
    }
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  static testpki::Pki* pki_;
  static testsupport::TempDir* dir_;
  static std::map<std::string, Bytes> sigs_;
};
testpki::Pki* Nesting::pki_ = nullptr;
testsupport::TempDir* Nesting::dir_ = nullptr;
std::map<std::string, Bytes> Nesting::sigs_;

// Everything but the first signer's unauthenticated attributes is unchanged, and the attributes that
// were there keep their bytes and places.
void ExpectOnlyUnauthChanged(const Bytes& before, const Bytes& after, size_t added) {
  // added is the number of attributes the merge should have appended: 1 if the base had no
  // nested-signature attribute, 0 if an existing one was extended.
  auto b = pkcs7::Unmarshal(before), m = pkcs7::Unmarshal(after);
  ASSERT_TRUE(b.has_value() && m.has_value());
  const auto &bs = b->Content, &ms = m->Content;
  // Raw holds the encoded bytes as they were read, so this compares the encoding and not just the
  // decoded values.
  EXPECT_EQ(ms.ContentInfo.Raw, bs.ContentInfo.Raw);
  EXPECT_EQ(ms.Certificates.Raw, bs.Certificates.Raw);
  EXPECT_EQ(ms.Version, bs.Version);
  ASSERT_EQ(ms.SignerInfos.size(), bs.SignerInfos.size());
  const auto &bi = bs.SignerInfos[0], &mi = ms.SignerInfos[0];
  EXPECT_EQ(*mi.AuthenticatedAttributes.Bytes(), *bi.AuthenticatedAttributes.Bytes());
  EXPECT_EQ(mi.EncryptedDigest, bi.EncryptedDigest);
  EXPECT_EQ(mi.IssuerAndSerialNumber.IssuerName.full, bi.IssuerAndSerialNumber.IssuerName.full);
  ASSERT_EQ(mi.UnauthenticatedAttributes.items.size(), bi.UnauthenticatedAttributes.items.size() + added);
  for (size_t i = 0; i < bi.UnauthenticatedAttributes.items.size(); ++i) {
    const auto& x = bi.UnauthenticatedAttributes.items[i];
    const auto& y = mi.UnauthenticatedAttributes.items[i];
    EXPECT_EQ(y.Type, x.Type);
    // Only the nested-signature attribute may have new bytes. Its type and its index are still
    // checked above.
    if (x.Type != p7sign::oidSpcNestedSignature) {
      EXPECT_EQ(y.Encode(), x.Encode()) << i;
    }
  }
  // Re-encoding the base with the same change applied by hand gives the merged bytes exactly.
  auto rebuilt = *b;
  // This catches whatever the single comparisons above do not look at: apart from the attribute
  // list, the merged bytes must come entirely from the base.
  rebuilt.Content.SignerInfos[0].UnauthenticatedAttributes = mi.UnauthenticatedAttributes;
  EXPECT_EQ(rebuilt.Encode(), after);
}

TEST_F(Nesting, MergeAddsOneAttributeAndVerifiesWithOsslsigncode) {
  const Bytes& base = sigs_["sha1"];
  auto merged = p7sign::MergeSignature(base, sigs_["sha256"]);
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  ExpectOnlyUnauthChanged(base, *merged, 1);

  auto sd = p7sign::ParseSignedData(*merged);
  ASSERT_TRUE(sd.has_value()) << sd.error().Message();
  const auto& ua = sd->SignerInfos[0].UnauthenticatedAttributes;
  // The base had its timestamp as the only attribute, so the new one is appended behind it, as the
  // last of two.
  ASSERT_EQ(ua.back().Type, p7sign::oidSpcNestedSignature);
  // The content of the attribute's value set is a row of complete signatures, one here.
  auto nested = p7sign::ParseNestSig(ua.back().Values.content);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->size(), 1u);

  // The base signature still verifies, timestamp and all.
  auto msg = pkcs7::Unmarshal(*merged);
  // An unauthenticated attribute is not covered by the signer's signature, which is why it can be
  // added without signing again.
  ASSERT_TRUE(pkcs7::Verify(msg->Content).has_value());

  auto sigfile = *dir_ / "merged.p7";
  testsupport::WriteBytes(sigfile, std::string(merged->begin(), merged->end()));
  auto out = *dir_ / "attached.exe";
  // A file left from before must not pass for the tool's result.
  std::filesystem::remove(out);
  // Both signatures were made over plain.exe, so they can be attached to that unsigned image. The
  // second CA file is for the timestamp's certificate, which comes from the same root.
  auto attach = common::RunProcess({"osslsigncode", "attach-signature", "-sigin", sigfile.string(), "-CAfile",
                                    (*dir_ / "root.pem").string(), "-TSA-CAfile", (*dir_ / "root.pem").string(),
                                    "-in", (*dir_ / "plain.exe").string(), "-out", out.string()},
                                   testsign::LocalOnly());
  ASSERT_TRUE(attach.has_value());
  ASSERT_EQ(attach->exit_code, 0) << attach->out << attach->err;
  auto v = testsign::Verify(dir_->path(), out);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->exit_code, 0) << v->out << v->err;
  // Indexes start at 0, so index 1 is the nested signature.
  EXPECT_NE(v->out.find("Signature Index: 1"), std::string::npos) << v->out;
  EXPECT_NE(v->out.find("Number of verified signatures: 2"), std::string::npos) << v->out;
}

TEST_F(Nesting, SecondMergeExtendsTheExistingAttributeInPlace) {
  // Put the timestamp after the nested-signature attribute, then nest once more.
  auto once = p7sign::MergeSignature(sigs_["sha1"], sigs_["sha256"]);
  ASSERT_TRUE(once.has_value());
  auto msg = pkcs7::Unmarshal(*once);
  auto& items = msg->Content.SignerInfos[0].UnauthenticatedAttributes.items;
  ASSERT_EQ(items.size(), 2u);
  // With the nested attribute now first, code that looks only at the last one, or that removes and
  // appends it, would fail the position checks below.
  std::swap(items[0], items[1]);
  ASSERT_EQ(items[0].Type, p7sign::oidSpcNestedSignature);
  Bytes base = msg->Encode();

  auto twice = p7sign::MergeSignature(base, sigs_["ec"]);
  ASSERT_TRUE(twice.has_value()) << twice.error().Message();
  // Nothing may be appended this time: the attribute at index 0 grows from one signature to two,
  // and the timestamp behind it keeps its bytes.
  ExpectOnlyUnauthChanged(base, *twice, 0);
  auto sd = p7sign::ParseSignedData(*twice);
  const auto& ua = sd->SignerInfos[0].UnauthenticatedAttributes;
  ASSERT_EQ(ua.size(), 2u);
  ASSERT_EQ(ua[0].Type, p7sign::oidSpcNestedSignature);
  auto nested = p7sign::ParseNestSig(ua[0].Values.content);
  ASSERT_TRUE(nested.has_value());
  ASSERT_EQ(nested->size(), 2u);
  // The old one first: same encrypted digest as the SHA-256 signature.
  auto sha256 = p7sign::ParseSignedData(sigs_["sha256"]);
  auto ec = p7sign::ParseSignedData(sigs_["ec"]);
  // The encrypted digest is the signature value itself, so it serves to tell which signature
  // stands in which place.
  EXPECT_EQ((*nested)[0].SignerInfos[0].EncryptedDigest, sha256->SignerInfos[0].EncryptedDigest);
  EXPECT_EQ((*nested)[1].SignerInfos[0].EncryptedDigest, ec->SignerInfos[0].EncryptedDigest);
}

TEST_F(Nesting, SignerWithoutUnauthenticatedAttributesGetsAList) {
  const Bytes& base = sigs_["sha256"];
  // Guards the premise of the test: the optional field is absent from the base altogether, so the
  // merge has to create it.
  ASSERT_FALSE(p7sign::ParseSignedData(base)->SignerInfos[0].unauth_present);
  auto merged = p7sign::MergeSignature(base, sigs_["ec"]);
  ASSERT_TRUE(merged.has_value());
  ExpectOnlyUnauthChanged(base, *merged, 1);
  auto sd = p7sign::ParseSignedData(*merged);
  EXPECT_EQ(sd->SignerInfos[0].UnauthenticatedAttributes.size(), 1u);
  // Re-marshalling an unchanged decoded signature is the identity.
  EXPECT_EQ(p7sign::Marshal({p7sign::oidPKCS7SignedData, *sd}), *merged);
}

TEST_F(Nesting, Failures) {
  const Bytes& base = sigs_["sha256"];
  Bytes extra = base;
  extra.push_back(0);
  // A well-formed SignedData with version 1, no digest algorithms and an empty signer set. It
  // parses, but has no signer to which an attribute could be added.
  Bytes no_signers = a::Sequence(a::Concat(p7sign::oidPKCS7SignedData.Encode(),
                                           a::Explicit(0, a::Sequence(a::Concat(a::Integer(1), a::Set({}),
                                                                                a::Sequence(pkcs7::OidData.Encode()),
                                                                                a::Set({}))))));
  // A NULL stands where the version INTEGER belongs, which gives the error its numbers: tag 2
  // expected, tag 5 found.
  Bytes damaged = a::Sequence(a::Concat(p7sign::oidPKCS7SignedData.Encode(), a::Explicit(0, a::Sequence(a::Null()))));
  // The [0] around the signed data turned primitive, its content unchanged.
  Bytes primitive = base;
  const Bytes oid = p7sign::oidPKCS7SignedData.Encode();
  // The wrapper's tag is the byte right behind the encoded content type, so its place is found by
  // searching for that encoding and adding its length.
  const size_t wrap_at = static_cast<size_t>(std::search(primitive.begin(), primitive.end(), oid.begin(), oid.end()) -
                                             primitive.begin()) + oid.size();
  ASSERT_EQ(primitive.at(wrap_at), 0xa0);
  // 0xa0 is context tag 0 with the constructed bit 0x20. Without that bit it is 0x80, and the
  // length and the content stay valid.
  primitive[wrap_at] = 0x80;
  // A null parse text means that parsing succeeds and only the merge fails. In the other rows the
  // merge gives the parse error behind a prefix of its own.
  struct Case { const char* name; Bytes input; const char* parse; const char* merge; };
  std::vector<Case> cases = {
      {"empty", {}, "p7sign: invalid data length", "p7sign: merge signture failed: p7sign: invalid data length"},
      {"extra byte", extra, "asn1: syntax error: contentInfo trailing data",
       "p7sign: merge signture failed: asn1: syntax error: contentInfo trailing data"},
      {"damaged signed data", damaged,
       "asn1: structure error: tags don't match (class 0 tag 2 expected, got class 0 tag 5)",
       "p7sign: merge signture failed: asn1: structure error: tags don't match (class 0 tag 2 expected, got class 0 tag 5)"},
      {"no signers", no_signers, nullptr, "p7sign: merge signture failed: signature has no signer"},
      {"primitive wrapper", primitive, "asn1: structure error: primitive [0] content",
       "p7sign: merge signture failed: asn1: structure error: primitive [0] content"},
  };
  for (const auto& c : cases) {
    auto p = p7sign::ParseSignedData(c.input);
    if (c.parse) {
      ASSERT_FALSE(p.has_value()) << c.name;
      EXPECT_EQ(p.error().Message(), c.parse) << c.name;
    } else {
      EXPECT_TRUE(p.has_value()) << c.name;
    }
    // The second argument is a valid signature, so the error can come only from the damaged base.
    auto m = p7sign::MergeSignature(c.input, base);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().Message(), c.merge) << c.name;
  }
  // The SignedData inside [0] followed by more bytes.
  auto inner = a::ParseOne(base);
  // The reader moves forward through the content, so the object identifier has to be read before
  // Next can return the [0] wrapper.
  a::Reader r(inner->content);
  (void)r.ReadOid();
  auto wrapper = r.Next();
  // Here the extra NULL sits inside the wrapper with all the lengths correct, unlike the "extra
  // byte" case, where the surplus follows the whole structure. The two have different messages.
  Bytes trailing = a::Sequence(a::Concat(p7sign::oidPKCS7SignedData.Encode(),
                                         a::Explicit(0, a::Concat(wrapper->content, a::Null()))));
  auto t = p7sign::ParseSignedData(trailing);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "asn1: syntax error: SignedData trailing data");
  // No content is a valid list of no signatures. A single zero byte is a tag without a length, so
  // it is an error and not an empty list.
  EXPECT_TRUE(p7sign::ParseNestSig({})->empty());
  EXPECT_FALSE(p7sign::ParseNestSig(Bytes{0x00}).has_value());
}

}  // namespace
