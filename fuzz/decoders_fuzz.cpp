// Fuzz entry point for every decoder of untrusted DER/BER: the ASN.1 core, the PKCS#7 records, the
// nesting records and the signature-parameter readers. Any input must give a value or an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/asn1/asn1.h"
#include "dastrin/wincrypt/nesting/p7sign.h"
#include "dastrin/wincrypt/pkcs7/verify.h"
#include "dastrin/wincrypt/x509tools/x509tools.h"
#include "fuzz/fuzz_util.h"

namespace {

namespace a = common::asn1;

// Walks every element of a tree; the readers bound the depth themselves.
void Walk(a::Reader r) {
  while (!r.Empty()) {
    auto e = r.Next();
    if (!e) return;
    fuzz::Check(e->Rebuilt().Encode().size() >= e->content.size());
    if (e->constructed) {
      auto in = r.Enter(*e);
      if (!in) return;
      Walk(*in);
    }
  }
}

void Pkcs7(const pkcs7::ContentInfoSignedData& m) {
  auto enc = m.Encode();
  fuzz::Check(pkcs7::Unmarshal(enc).has_value());
  const auto& sd = m.Content;
  (void)sd.ContentInfo.Bytes();
  (void)sd.Certificates.Parse();
  (void)sd.Certificates.ParseStrict();
  for (const auto& si : sd.SignerInfos) {
    for (const auto& at : si.AuthenticatedAttributes.items) (void)pkcs7::ReadableString(at);
    for (const auto& at : si.UnauthenticatedAttributes.items) {
      (void)pkcs7::UnmarshalNest(at.Values.content);
      (void)pkcs7::UnmarshalSignerInfo(at.Values.content);
    }
    (void)si.AuthenticatedAttributes.Bytes();
    (void)si.AuthenticatedAttributes.GetOne(pkcs7::OidAttributeMessageDigest);
  }
  if (!sd.SignerInfos.empty()) (void)pkcs7::Verify(sd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  a::ByteView in(data, size);

  (void)a::ParseOne(in);
  (void)a::ParseOne(in, a::Rules::kBer);
  Walk(a::Reader(in));
  Walk(a::Reader(in, a::Rules::kBer));
  if (auto der = a::BerToDer(in)) {
    // What the BER path makes must read as DER up to the bytes it passed through.
    size_t n = 0;
    fuzz::Check(a::ParseElement(*der, &n).has_value());
  }
  if (auto e = a::ParseOne(in)) {
    (void)a::DecodeOid(*e);
    (void)a::DecodeInteger(*e);
    (void)a::DecodeString(*e);
    (void)a::DecodeTime(*e);
    (void)x509tools::AlgorithmIdentifier::Decode(*e);
    (void)x509tools::UnmarshalRSAPSSParameters(x509tools::Hash::kSHA256, &*e);
  }
  (void)x509tools::UnmarshalEcdsaSignature(in);

  if (auto m = pkcs7::Unmarshal(in)) Pkcs7(*m);
  if (auto m = pkcs7::UnmarshalBer(in)) Pkcs7(*m);
  (void)pkcs7::UnmarshalNest(in);
  (void)pkcs7::UnmarshalSignerInfo(in);

  if (auto sd = p7sign::ParseSignedData(in)) {
    auto merged = p7sign::MergeSignature(in, in);
    if (merged) fuzz::Check(p7sign::ParseSignedData(*merged).has_value() || sd->SignerInfos.empty());
  }
  (void)p7sign::ParseNestSig(in);
  return 0;
}
