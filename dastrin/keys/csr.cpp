/*
 * Builds a DER certificate request for an RSA key reached through a signer interface. The encoding
 * grows from the inside out: the public key and subject go into the request info, the info is
 * hashed, the signer signs the digest, and info, algorithm and signature are wrapped together.
 * EncodeName produces a subject in the form SignedRequest expects.
 */
#include "dastrin/keys/csr.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>


namespace dastrin::evcert {

namespace a = common::asn1;

namespace {

const a::Oid kRsaEncryption{1, 2, 840, 113549, 1, 1, 1};

// These identifiers name RSA PKCS#1 v1.5 signatures, so the signer has to use that padding for the
// request to verify.
std::optional<a::Oid> SignatureOid(int hash_nid) {
  switch (hash_nid) {
    case NID_sha1: return a::Oid{1, 2, 840, 113549, 1, 1, 5};
    case NID_sha256: return a::Oid{1, 2, 840, 113549, 1, 1, 11};
    case NID_sha384: return a::Oid{1, 2, 840, 113549, 1, 1, 12};
    case NID_sha512: return a::Oid{1, 2, 840, 113549, 1, 1, 13};
    default: return std::nullopt;
  }
}

Bytes BitString(a::ByteView bits) {
  Bytes content{0};  // no unused bits
  a::Append(content, bits);
  return a::Tlv(a::Class::kUniversal, false, a::tag::kBitString, content);
}

// Go's printable set: letters, digits, blank and ' ( ) + , - . / : = ?
bool Printable(std::string_view s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

}  // namespace

// DER integers are signed, so the key's bytes are converted as unsigned: a modulus starting with
// 0x80 or more would otherwise read as negative.
Bytes Pkcs1PublicKey(const p11::RsaPublicKey& key) {
  return a::Sequence(a::Concat(a::BigInt::FromUnsigned(key.modulus).Encode(),
                               a::BigInt::FromUnsigned(key.exponent).Encode()));
}

Bytes EncodeName(const std::vector<NameEntry>& entries) {
  Bytes rdns;
  for (const auto& e : entries) {
    // "Acme Ltd." becomes a PrintableString, while "A&B" becomes UTF-8 because of the ampersand,
    // as does an entry with `utf8` set.
    Bytes value = !e.utf8 && Printable(e.value)
                      ? a::Tlv(a::Class::kUniversal, false, a::tag::kPrintableString, a::View(e.value))
                      : a::Utf8String(e.value);
    // Each entry gets a set of its own, which preserves the order of the entries.
    a::Append(rdns, a::Set(a::Sequence(a::Concat(e.type.Encode(), value))));
  }
  return a::Sequence(rdns);
}

// `subject` is inserted as it stands, so it must already be a complete DER name.
common::Result<Bytes> SignedRequest(p11::ISigner& signer, const Bytes& subject, int hash_nid, bool attributes) {
  auto sig_oid = SignatureOid(hash_nid);
  const EVP_MD* md = EVP_get_digestbynid(hash_nid);
  if (!sig_oid || !md) return common::Failf("certificate request: unsupported hash (NID {})", hash_nid);
  const p11::RsaPublicKey& pub = signer.Public();
  if (pub.modulus.empty() || pub.exponent.empty()) return common::Fail("public key is nil");

  const Bytes spki = a::Sequence(a::Concat(a::Sequence(a::Concat(kRsaEncryption.Encode(), a::Null())),
                                           BitString(Pkcs1PublicKey(pub))));
  Bytes info_content = a::Concat(a::Integer(0), subject, spki);
  // Adds an empty attribute set, the bytes A0 00. It has to be in place before hashing because the
  // signature covers it.
  if (attributes) a::Append(info_content, a::Tlv(a::Class::kContext, true, 0, {}));
  const Bytes info = a::Sequence(info_content);

  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(info.data(), info.size(), digest, &len, md, nullptr) != 1)
    return common::Fail("certificate request: digest failed");
  // The signer receives the digest, not the data. The same `info` bytes must go into the result,
  // since any change to them would invalidate the signature.
  auto sig = signer.Sign(std::span<const uint8_t>(digest, len), hash_nid);
  if (!sig) return common::Fail(sig.error(), "signer sign failed");

  const Bytes alg = a::Sequence(a::Concat(sig_oid->Encode(), a::Null()));
  return a::Sequence(a::Concat(info, alg, BitString(*sig)));
}

}  // namespace dastrin::evcert
