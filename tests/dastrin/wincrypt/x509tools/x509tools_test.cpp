/*
 * Checks the signature helpers of x509tools against signatures made on the spot with OpenSSL.
 * SignDigest and PssParams build the raw signatures and the DER parameters, and Alg wraps OIDs
 * into the algorithm identifiers that PkixVerify takes. A table of cases then runs PkixVerify over
 * matching and mismatched combinations of key, digest and algorithm, comparing error texts
 * exactly. The parameter and ECDSA decoders are also called directly, for results the table does
 * not expose. The key pairs are created once per suite and shared by the tests.
 */
#include "dastrin/wincrypt/x509tools/x509tools.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include "tests/support/testpki.h"

namespace {

namespace a = common::asn1;
using a::Bytes;
using namespace x509tools;

// Leaving `params` out keeps the parameters field unset, which is different from passing an
// explicit a::Null(): the PSS cases below expect different results for the two. Given bytes must
// parse as one ASN.1 element, since the result is dereferenced unchecked.
AlgorithmIdentifier Alg(const char* oid, std::optional<Bytes> params = std::nullopt) {
  AlgorithmIdentifier alg;
  alg.Algorithm = Oid(oid);
  if (params) alg.Parameters = *a::ParseOne(*params);
  return alg;
}

// A raw signature over `digest`: md selects the DigestInfo (nullptr: bare digest); pss_salt >= 0 selects PSS.
Bytes SignDigest(EVP_PKEY* key, const Bytes& digest, const EVP_MD* md, int pss_salt = -1) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  // Padding applies to RSA keys only; an EC key goes straight to signing. The padding mode has to
  // be set before the salt length and the MGF1 hash, because OpenSSL accepts those two only once
  // PSS is selected.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    if (pss_salt >= 0) {
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, pss_salt);
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md);
    } else {
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    }
  }
  if (md) EVP_PKEY_CTX_set_signature_md(ctx, md);
  // The first sign call, with a null buffer, only reports an upper bound for the size. A
  // DER-encoded ECDSA signature can come out shorter, so the buffer is cut to the length the
  // second call returns; leftover bytes would make it an invalid signature, as the "ecdsa byte
  // appended" case shows.
  size_t n = 0;
  EVP_PKEY_sign(ctx, nullptr, &n, digest.data(), digest.size());
  Bytes sig(n);
  EVP_PKEY_sign(ctx, sig.data(), &n, digest.data(), digest.size());
  sig.resize(n);
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

// Encodes hash [0], MGF1 over the same hash [1] and salt length [2]. The trailer field [3] is
// written only when given, so the usual encoding leaves it to its default.
Bytes PssParams(const char* hash_oid, int64_t salt, std::optional<int64_t> trailer = std::nullopt) {
  Bytes hash = a::Sequence(a::Concat(Oid(hash_oid).Encode(), a::Null()));
  Bytes mgf = a::Sequence(a::Concat(OidMGF1.Encode(), hash));
  Bytes body = a::Concat(a::Explicit(0, hash), a::Explicit(1, mgf), a::Explicit(2, a::Integer(salt)));
  if (trailer) a::Append(body, a::Explicit(3, a::Integer(*trailer)));
  return a::Sequence(body);
}

// Both tests only read these keys, so one RSA and one EC pair, made before the first test and
// deleted after the last, can serve the whole suite.
class X509Tools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new testpki::Key(testpki::GenerateRsa(2048));
    ec_ = new testpki::Key(testpki::GenerateEc());
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
  }
  static testpki::Key* rsa_;
  static testpki::Key* ec_;
};
testpki::Key* X509Tools::rsa_ = nullptr;
testpki::Key* X509Tools::ec_ = nullptr;

TEST_F(X509Tools, DigestAlgorithmsMapToHashes) {
  // A SHA-256 identifier is accepted with NULL parameters and with none; an OID outside the map
  // yields kNone and false rather than a guess.
  EXPECT_EQ(PkixDigestToHash(Alg("2.16.840.1.101.3.4.2.1", a::Null())), std::make_pair(Hash::kSHA256, true));
  EXPECT_EQ(PkixDigestToHash(Alg("2.16.840.1.101.3.4.2.1")), std::make_pair(Hash::kSHA256, true));
  EXPECT_EQ(PkixDigestToHash(Alg("2.16.840.1.101.3.4.2.6")), std::make_pair(Hash::kNone, false));
  EXPECT_EQ(HashNames.at(Hash::kSHA1), "SHA1");
  EXPECT_EQ(HashNames.at(Hash::kSHA256), "SHA-256");
  // Pins the table size, so adding or removing a signature algorithm must be matched here.
  EXPECT_EQ(sigAlgInfos.size(), 16u);
}

TEST_F(X509Tools, PkixVerifyTable) {
  Bytes d1 = *Digest(Hash::kSHA1, a::View("data")), d256 = *Digest(Hash::kSHA256, a::View("data")),
        d384 = *Digest(Hash::kSHA384, a::View("data"));
  Bytes rsa256 = SignDigest(rsa_->get(), d256, EVP_sha256());
  Bytes rsa384 = SignDigest(rsa_->get(), d384, EVP_sha384());
  Bytes ec256 = SignDigest(ec_->get(), d256, nullptr);
  // One zero byte after a good signature: the decoder must refuse trailing data instead of
  // ignoring it.
  Bytes ec_plus = ec256;
  ec_plus.push_back(0);
  // A 20-byte salt equals the SHA-1 digest length, which is what NULL parameters imply; the
  // SHA-256 signature uses 32 in the same way.
  Bytes pss_sha1 = SignDigest(rsa_->get(), d1, EVP_sha1(), 20);
  Bytes pss_sha256 = SignDigest(rsa_->get(), d256, EVP_sha256(), 32);
  // Without a digest type, PKCS #1 padding is put around the 32 digest bytes directly, with no
  // DigestInfo naming the hash.
  Bytes bare = SignDigest(rsa_->get(), d256, nullptr);
  struct Case {
    const char* name;
    EVP_PKEY* key;
    AlgorithmIdentifier digest_alg, sig_alg;
    Bytes digest, sig;
    const char* err;  // nullptr: verifies
  };
  // Each failing row is meant to stop at one particular check. In "hash mismatch", SHA-1 is paired
  // with a signature algorithm fixed to SHA-256, so the types disagree before the signature
  // matters. In "ecdsa wrong digest" the signature decodes but was made over d256, not d384, so
  // the failure comes from the verification itself. In "pss explicit salt 0" the encoded 0 is
  // taken as the hash length, 32, which is why a signature with a 32-byte salt verifies.
  std::vector<Case> cases = {
      {"sha256WithRSA", rsa_->get(), Alg("2.16.840.1.101.3.4.2.1"), Alg("1.2.840.113549.1.1.11"), d256, rsa256, nullptr},
      {"rsaEncryption with SHA-384", rsa_->get(), Alg("2.16.840.1.101.3.4.2.2"), Alg("1.2.840.113549.1.1.1"), d384,
       rsa384, nullptr},
      {"unknown digest", rsa_->get(), Alg("2.16.840.1.101.3.4.2.6"), Alg("1.2.840.113549.1.1.11"), d256, rsa256,
       "unknown hash with OID 2.16.840.1.101.3.4.2.6"},
      {"hash mismatch", rsa_->get(), Alg("1.3.14.3.2.26"), Alg("1.2.840.113549.1.1.11"), d1, rsa256,
       "signature type does not match digest type"},
      {"ec key under RSA OID", ec_->get(), Alg("2.16.840.1.101.3.4.2.1"), Alg("1.2.840.113549.1.1.11"), d256, ec256,
       "incorrect key type for signature"},
      {"DSA", rsa_->get(), Alg("1.3.14.3.2.26"), Alg("1.2.840.10040.4.3"), d1, rsa256, "unsupported public key algorithm"},
      {"unknown signature algorithm", rsa_->get(), Alg("1.3.14.3.2.26"), Alg("1.2.3.4"), d1, rsa256,
       "unsupported public key algorithm"},
      {"ecdsa", ec_->get(), Alg("2.16.840.1.101.3.4.2.1"), Alg("1.2.840.10045.4.3.2"), d256, ec256, nullptr},
      {"ecdsa wrong digest", ec_->get(), Alg("2.16.840.1.101.3.4.2.1"), Alg("1.2.840.10045.2.1"), d384, ec256,
       "ECDSA verification failed"},
      {"ecdsa byte appended", ec_->get(), Alg("2.16.840.1.101.3.4.2.1"), Alg("1.2.840.10045.4.3.2"), d256, ec_plus,
       "invalid ECDSA signature"},
      {"rsa key under ECDSA OID", rsa_->get(), Alg("2.16.840.1.101.3.4.2.1"), Alg("1.2.840.10045.4.3.2"), d256, ec256,
       "incorrect key type for signature"},
      {"pss NULL params SHA-1", rsa_->get(), Alg("1.3.14.3.2.26"), Alg("1.2.840.113549.1.1.10", a::Null()), d1,
       pss_sha1, nullptr},
      {"pss NULL params SHA-256", rsa_->get(), Alg("2.16.840.1.101.3.4.2.1"), Alg("1.2.840.113549.1.1.10", a::Null()),
       d256, pss_sha256, "RSA-PSS parameters not provided but digest type is not SHA-1"},
      {"pss explicit salt 0", rsa_->get(), Alg("2.16.840.1.101.3.4.2.1"),
       Alg("1.2.840.113549.1.1.10", PssParams("2.16.840.1.101.3.4.2.1", 0)), d256, pss_sha256, nullptr},
      {"pss trailer 2", rsa_->get(), Alg("2.16.840.1.101.3.4.2.1"),
       Alg("1.2.840.113549.1.1.10", PssParams("2.16.840.1.101.3.4.2.1", 32, 2)), d256, pss_sha256,
       "invalid RSA-PSS parameters"},
      {"pss hash mismatch", rsa_->get(), Alg("2.16.840.1.101.3.4.2.1"),
       Alg("1.2.840.113549.1.1.10", PssParams("1.3.14.3.2.26", 32)), d256, pss_sha256,
       "digest type mismatch in RSA-PSS parameters"},
      {"pss without params", rsa_->get(), Alg("2.16.840.1.101.3.4.2.1"), Alg("1.2.840.113549.1.1.10"), d256,
       pss_sha256, "invalid RSA-PSS parameters"},
      {"bare digest", rsa_->get(), Alg("2.16.840.1.101.3.4.2.1"), Alg("1.2.840.113549.1.1.11"), d256, bare,
       "crypto/rsa: verification error"},
  };
  for (const auto& c : cases) {
    auto st = PkixVerify(c.key, c.digest_alg, c.sig_alg, c.digest, c.sig);
    if (!c.err) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      // Must be an ASSERT: error() is read next and exists only on failure.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.err) << c.name;
    }
  }
  // The bare-digest form fails the DigestInfo check with the RSA verifier's own kind, and passes Verify.
  auto st = PkixVerify(rsa_->get(), Alg("2.16.840.1.101.3.4.2.1"), Alg("1.2.840.113549.1.1.11"), d256, bare);
  EXPECT_EQ(st.error().Kind(), kRsaVerificationError);
  // Verify takes no algorithm identifiers and expects exactly the bare form. It refuses an EC key
  // by type, and a different digest gives the same error kind as the failed DigestInfo check.
  EXPECT_TRUE(Verify(rsa_->get(), d256, bare).has_value());
  EXPECT_EQ(Verify(ec_->get(), d256, bare).error().Message(), "unsupported public key algorithm");
  EXPECT_EQ(Verify(rsa_->get(), d1, bare).error().Kind(), kRsaVerificationError);
}

TEST_F(X509Tools, PssParameterDetails) {
  auto null = *a::ParseOne(a::Null());
  auto p = UnmarshalRSAPSSParameters(Hash::kSHA1, &null);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->SaltLength, 20);
  // Salt 0 with SHA-512 comes back as 64, the digest length, the same substitution the table
  // relies on for SHA-256.
  auto explicit0 = *a::ParseOne(PssParams("2.16.840.1.101.3.4.2.3", 0));
  EXPECT_EQ(UnmarshalRSAPSSParameters(Hash::kSHA512, &explicit0)->SaltLength, 64);
  EXPECT_EQ(UnmarshalRSAPSSParameters(Hash::kNone, &explicit0).error().Message(), "unsupported digest algorithm");
  // The hash field agrees with the SHA-256 passed in, so the unknown OID 1.2.3 in the MGF field is
  // what gets reported.
  Bytes bad_mgf = a::Sequence(a::Concat(a::Explicit(0, a::Sequence(Oid("2.16.840.1.101.3.4.2.1").Encode())),
                                        a::Explicit(1, a::Sequence(Oid("1.2.3").Encode())),
                                        a::Explicit(2, a::Integer(32))));
  auto bm = *a::ParseOne(bad_mgf);
  EXPECT_EQ(UnmarshalRSAPSSParameters(Hash::kSHA256, &bm).error().Message(), "unsupported MGF in RSA-PSS parameters");
  // A sequence holding a single integer is refused, since both halves of the signature are
  // required. With 7 and 9 the second integer, 9, must land in S, which would catch swapped
  // fields.
  EXPECT_EQ(UnmarshalEcdsaSignature(a::Sequence(a::Integer(1))).error().Message(), "invalid ECDSA signature");
  auto ok = UnmarshalEcdsaSignature(a::Sequence(a::Concat(a::Integer(7), a::Integer(9))));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->S.ToInt64(), 9);
}

}  // namespace
