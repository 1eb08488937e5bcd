/*
 * Signs a file with a PKCS#7 signed-data message and adds timestamps to signatures that files
 * already carry. Signing hashes the subject's content, signs the digest of the sorted
 * authenticated attributes with a key from an NCrypt container, and hands the assembled message to
 * the prepared subject's Commit. Timestamping works inside EditSubjectSignature: it finds the
 * chosen signer's signature value, asks the server for a token over it, and embeds the token in
 * the same signature. Lookup and embedding share one walk (StampAt over EditFirstSigner), so an
 * index means the same signer in both. The entry points return 0 and clear the last error on
 * success, or return the failure's code.
 */
#include "platform/signer.h"

#include <openssl/ecdsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "common/asn1/asn1.h"
#include "common/digest.h"
#include "common/tsp/client.h"
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include "platform/internal.h"
#include "platform/sip.h"

namespace winplat {

namespace {

namespace a = common::asn1;
using a::Bytes;

constexpr const char* kOidSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kOidContentType = "1.2.840.113549.1.9.3";
constexpr const char* kOidMessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* kOidOpusInfo = "1.3.6.1.4.1.311.2.1.12";
constexpr const char* kOidStatementType = "1.3.6.1.4.1.311.2.1.11";
constexpr const char* kOidIndividualPurpose = "1.3.6.1.4.1.311.2.1.21";
// Names only the key algorithm, so with RSA the hash is told by the signer's digest algorithm
// field; the two ECDSA identifiers below name hash and signature together.
constexpr const char* kOidRsa = "1.2.840.113549.1.1.1";
constexpr const char* kOidSha1 = "1.3.14.3.2.26";
constexpr const char* kOidSha256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* kOidEcdsaSha1 = "1.2.840.10045.4.1";
constexpr const char* kOidEcdsaSha256 = "1.2.840.10045.4.3.2";

// The code is returned as it stands, with no Win32-to-HRESULT mapping: ERROR_INVALID_HANDLE comes
// back as 6, not 0x80070006.
HRESULT Fails(DWORD code) {
  SetLastError(code);
  return static_cast<HRESULT>(code);
}
// A failure with its reason: the error's code (else `fallback`) and, where the code's text hides it, why.
HRESULT Fails(const common::Error& e, DWORD fallback) {
  return static_cast<HRESULT>(detail::SetLastErrorFrom(e, fallback));
}

Bytes Oid(const char* dotted) { return a::Oid(std::string_view(dotted)).Encode(); }
Bytes B(std::string_view s) { return a::ToBytes(s); }

// `value` must already be a complete encoding. It becomes the only member of the value set, so no
// SET OF ordering is needed here.
Bytes Attribute(const char* oid, const Bytes& value) { return a::Sequence(a::Concat(Oid(oid), a::Set(value))); }

// UTF-16 big-endian of a NUL-terminated wide text.
Bytes Utf16Be(LPCWSTR s) {
  // Each 16-bit unit goes out high byte first, so 0x20AC becomes 20 AC, and a surrogate pair is
  // simply two units in turn. No byte order mark or terminator is written, and `s` must not be
  // null.
  Bytes out;
  for (; *s; ++s) {
    out.push_back(static_cast<uint8_t>(*s >> 8));
    out.push_back(static_cast<uint8_t>(*s & 0xFF));
  }
  return out;
}

// SpcSpOpusInfo { [0] SpcString unicode, [1] SpcLink url }, each only when given.
Bytes OpusInfo(const SIGNER_ATTR_AUTHCODE* auth) {
  // With no `auth`, or with both texts null or empty, the result is an empty SEQUENCE (30 00), so
  // the attribute is still present in the signature.
  Bytes content;
  // The inner [0] picks the unicode form of SpcString and replaces the string's own tag. The outer
  // [0] has to be explicit, because a CHOICE cannot be tagged implicitly.
  if (auth && auth->pwszName && *auth->pwszName)
    a::Append(content, a::Explicit(0, a::Tlv(a::Class::kContext, false, 0, Utf16Be(auth->pwszName))));
  // Here the inner [0] picks the url form of SpcLink, whose text is single-byte, hence the
  // narrowing.
  if (auth && auth->pwszInfo && *auth->pwszInfo)
    a::Append(content, a::Explicit(1, a::Tlv(a::Class::kContext, false, 0, B(Narrow(auth->pwszInfo)))));
  return a::Sequence(content);
}

// Owns both handles. The key is released before the provider it came from, and a handle still 0 is
// skipped, so a return after a failed open frees just what was opened.
struct PassKey {
  NCRYPT_PROV_HANDLE prov = 0;
  NCRYPT_KEY_HANDLE key = 0;
  ~PassKey() {
    if (key) NCryptFreeObject(key);
    if (prov) NCryptFreeObject(prov);
  }
};

// The signature value and its algorithm identifier, from the key container.
DWORD SignDigest(const SIGNER_PROVIDER_INFO* provider, const EVP_MD* md, const std::string& digest,
                 EVP_PKEY* cert_key, Bytes* algorithm, std::string* value) {
  // The outputs count only after a return of 0: *algorithm is written before the final check of
  // the signature, *value after it.
  PassKey k;
  if (auto st = NCryptOpenStorageProvider(&k.prov, provider->pwszProviderName, 0)) return static_cast<DWORD>(st);
  if (auto st = NCryptOpenKey(k.prov, &k.key, provider->pwszKeyContainer, provider->dwKeySpec, 0))
    return static_cast<DWORD>(st);
  // The padding and the output format follow the certificate's key type, not the container's;
  // every key that is not RSA takes the ECDSA path.
  const bool rsa = EVP_PKEY_get_base_id(cert_key) == EVP_PKEY_RSA;
  // The digest is compared by pointer and everything but SHA-1 is treated as SHA-256, so a further
  // hash would need changes here and in the algorithm identifiers.
  const bool sha1 = md == EVP_sha1();
  BCRYPT_PKCS1_PADDING_INFO pad{sha1 ? u"SHA1" : u"SHA256"};
  const void* pad_info = rsa ? &pad : nullptr;
  const DWORD flags = rsa ? BCRYPT_PAD_PKCS1 : 0;
  const auto* h = reinterpret_cast<const BYTE*>(digest.data());
  const auto hn = static_cast<DWORD>(digest.size());
  DWORD need = 0;
  // With no output buffer this call only reports the size needed; the second call signs.
  if (auto st = NCryptSignHash(k.key, pad_info, h, hn, nullptr, 0, &need, flags)) return static_cast<DWORD>(st);
  std::string sig(need, '\0');
  if (auto st = NCryptSignHash(k.key, pad_info, h, hn, reinterpret_cast<BYTE*>(sig.data()), need, &need, flags))
    return static_cast<DWORD>(st);
  sig.resize(need);
  if (rsa) {
    *algorithm = a::Sequence(a::Concat(Oid(kOidRsa), a::Null()));
  } else {
    // CNG gives r || s; CMS wants the DER ECDSA-Sig-Value.
    const size_t half = sig.size() / 2;
    ECDSA_SIG* es = ECDSA_SIG_new();
    // Both halves have a fixed width: a 64-byte P-256 signature splits into 32 bytes of r and 32
    // of s. Going through BIGNUM drops leading zeros, which DER integers must not carry.
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data() + half), static_cast<int>(half), nullptr);
    // ECDSA_SIG_set0 takes over r and s only when it succeeds, so on this path all three are freed
    // one by one; the free functions accept null.
    if (!es || !r || !s || ECDSA_SIG_set0(es, r, s) != 1) {
      BN_free(r);
      BN_free(s);
      ECDSA_SIG_free(es);
      return NTE_FAIL;
    }
    // A null `der` makes i2d_ECDSA_SIG allocate the buffer, which then has to be released with
    // OPENSSL_free once it is copied.
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(es, &der);
    ECDSA_SIG_free(es);
    if (n <= 0) return NTE_FAIL;
    sig.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    *algorithm = a::Sequence(Oid(sha1 ? kOidEcdsaSha1 : kOidEcdsaSha256));
  }
  // A key that does not belong to the certificate would give a signature nobody can verify.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> vctx(EVP_PKEY_CTX_new(cert_key, nullptr),
                                                                   EVP_PKEY_CTX_free);
  // EVP_PKEY_verify takes the finished digest, not the data. Setting the hash lets RSA
  // verification expect the matching DigestInfo around it.
  bool ok = vctx && EVP_PKEY_verify_init(vctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(vctx.get(), md) == 1;
  if (ok && rsa) ok = EVP_PKEY_CTX_set_rsa_padding(vctx.get(), RSA_PKCS1_PADDING) == 1;
  ok = ok && EVP_PKEY_verify(vctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  // Also returned when the verification could not be set up, not just on a mismatch.
  if (!ok) return NTE_BAD_KEY;
  *value = std::move(sig);
  return 0;
}

}  // namespace

// Arguments, key reference and certificate are checked before the file is looked at. Commit is the
// last step that can fail, and the finished message is passed to it whole.
HRESULT SignerSign(SIGNER_SUBJECT_INFO* subject, SIGNER_CERT* cert, SIGNER_SIGNATURE_INFO* signature,
                   SIGNER_PROVIDER_INFO* provider, LPCWSTR http_timestamp, CRYPT_ATTRIBUTES* request,
                   void* sip_data) {
  (void)sip_data;
  // One file per call: the index pointer may be null or point to 0.
  if (!subject || subject->dwSubjectChoice != SIGNER_SUBJECT_FILE || !subject->pSignerFileInfo ||
      !subject->pSignerFileInfo->pwszFileName || (subject->pdwIndex && *subject->pdwIndex != 0))
    return Fails(E_INVALIDARG);
  if (!cert || cert->dwCertChoice != SIGNER_CERT_STORE || !cert->pCertStoreInfo ||
      !cert->pCertStoreInfo->pSigningCert)
    return Fails(E_INVALIDARG);
  // Caller-supplied attributes and a timestamp URL are refused rather than silently left out of
  // the signature. An empty URL counts as none; timestamps are added by the separate calls below.
  if (!signature || signature->psAuthenticated || signature->psUnauthenticated || request ||
      (http_timestamp && *http_timestamp))
    return Fails(E_INVALIDARG);
  if (provider && (provider->dwPvkChoice != PVK_TYPE_KEYCONTAINER || !provider->pwszKeyContainer))
    return Fails(E_INVALIDARG);
  const EVP_MD* md = signature->algidHash == CALG_SHA1      ? EVP_sha1()
                     : signature->algidHash == CALG_SHA_256 ? EVP_sha256()
                                                            : nullptr;
  if (!md) return Fails(E_INVALIDARG);
  const SIGNER_ATTR_AUTHCODE* auth =
      signature->dwAttrChoice == SIGNER_AUTHCODE_ATTR ? signature->pAttrAuthcode : nullptr;

  PCCERT_CONTEXT signer = cert->pCertStoreInfo->pSigningCert;
  // Without provider information the key is the one the certificate's key-provider property names.
  std::vector<BYTE> prov_info;
  // Its string pointers lead into `prov_info`, so both have to stay alive and unchanged until
  // SignDigest has returned.
  SIGNER_PROVIDER_INFO from_cert{};
  if (!provider) {
    DWORD size = 0;
    // Asks for the size only. The property is a structure followed by the strings it points to, so
    // the buffer must be larger than CRYPT_KEY_PROV_INFO itself.
    if (!CertGetCertificateContextProperty(signer, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
      return Fails(CRYPT_E_NO_KEY_PROPERTY);
    prov_info.resize(size);
    if (!CertGetCertificateContextProperty(signer, CERT_KEY_PROV_INFO_PROP_ID, prov_info.data(), &size))
      return Fails(CRYPT_E_NO_KEY_PROPERTY);
    const auto* kp = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(prov_info.data());
    if (!kp->pwszContainerName) return Fails(CRYPT_E_NO_KEY_PROPERTY);
    from_cert.cbSize = sizeof from_cert;
    from_cert.pwszProviderName = kp->pwszProvName;
    from_cert.dwProviderType = kp->dwProvType;
    from_cert.dwKeySpec = kp->dwKeySpec;
    from_cert.dwPvkChoice = PVK_TYPE_KEYCONTAINER;
    from_cert.pwszKeyContainer = kp->pwszContainerName;
    provider = &from_cert;
  }
  // This one copy serves for parsing the public key, reading issuer and serial number, and
  // recognising the certificate among the store's entries byte by byte.
  const std::string signer_der(reinterpret_cast<const char*>(signer->pbCertEncoded), signer->cbCertEncoded);
  std::unique_ptr<X509, decltype(&X509_free)> x509(detail::ParseX509(signer_der), X509_free);
  if (!x509) return Fails(CRYPT_E_BAD_ENCODE);
  // Borrowed from `x509`, so that object must outlive the SignDigest call.
  EVP_PKEY* cert_key = X509_get0_pubkey(x509.get());
  if (!cert_key) return Fails(NTE_BAD_PUBLIC_KEY);

  const std::filesystem::path path(Narrow(subject->pSignerFileInfo->pwszFileName));
  auto form = IdentifySubject(path);
  if (!form) {
    spdlog::info("platform: SignerSign {}: {}", path.string(), form.error().Message());
    // An error code of 0 means the error carries none, and the general "unknown subject form" code
    // is returned instead.
    return Fails(static_cast<DWORD>(form.error().Code() ? form.error().Code() : TRUST_E_SUBJECT_FORM_UNKNOWN));
  }
  auto pass = PrepareSubject(path, *form, md);
  if (!pass) {
    spdlog::info("platform: SignerSign {}: {}", path.string(), pass.error().Message());
    return Fails(pass.error(), CRYPT_E_FILE_ERROR);
  }
  const PendingSubject& p = **pass;

  // The message digest covers the content's value octets.
  auto content = a::ParseOne(a::View(p.Content()));
  if (!content) return Fails(CRYPT_E_BAD_ENCODE);
  common::Digester cd(md);
  // For a content encoded as 30 03 02 01 05 the hash runs over 02 01 05; the tag and length octets
  // are left out.
  if (!cd.Update(content->content)) return Fails(NTE_FAIL);
  auto content_digest = cd.Final();
  if (!content_digest) return Fails(NTE_FAIL);

  // The order in this list does not matter, as it is sorted below. The content type must equal the
  // one in `content_info`, which is why both come from p.ContentType().
  std::vector<Bytes> attrs = {
      Attribute(kOidContentType, Oid(p.ContentType().c_str())),
      Attribute(kOidOpusInfo, OpusInfo(auth)),
      Attribute(kOidStatementType, a::Sequence(Oid(kOidIndividualPurpose))),
      Attribute(kOidMessageDigest, a::OctetString(a::View(*content_digest))),
  };
  // DER order of a SET OF: by encoding.
  std::sort(attrs.begin(), attrs.end());
  Bytes attr_content;
  for (const auto& at : attrs) a::Append(attr_content, at);

  common::Digester ad(md);
  // The hash covers the attributes under the universal SET tag (31), while the signer info stores
  // the same content under [0] (A0). CMS defines it so, and a verifier swaps the tag back before
  // hashing; both forms must come from the same `attr_content`.
  if (!ad.Update(a::Set(attr_content))) return Fails(NTE_FAIL);
  auto attr_digest = ad.Final();
  if (!attr_digest) return Fails(NTE_FAIL);
  Bytes sig_alg;
  std::string sig_value;
  if (DWORD code = SignDigest(provider, md, *attr_digest, cert_key, &sig_alg, &sig_value)) return Fails(code);

  // IssuerAndSerialNumber from the certificate's own encodings.
  auto tbs = [&]() -> common::Result<Bytes> {
    auto c = a::ParseOne(a::View(signer_der));
    if (!c) return std::unexpected(c.error());
    a::Reader r(c->content, a::Rules::kDer);
    auto t = r.EnterSequence();
    if (!t) return std::unexpected(t.error());
    // The version is optional in a certificate, so the body starts either with [0] or directly
    // with the serial number.
    if (t->PeekIs(a::Class::kContext, 0)) (void)t->Next();
    auto serial = t->Next();
    // The fields follow as serial number, signature algorithm, issuer. A failed step is handed on
    // to `issuer`, so the single check below also vouches for `serial`.
    auto alg = serial ? t->Next() : serial;
    auto issuer = alg ? t->Next() : alg;
    if (!issuer) return std::unexpected(issuer.error());
    // The signer identifier wants the issuer first, the reverse of the certificate's order.
    // Reusing the raw encodings keeps the name byte for byte as the issuer wrote it.
    return a::Sequence(a::Concat(issuer->Encode(), serial->Encode()));
  }();
  if (!tbs) return Fails(CRYPT_E_BAD_ENCODE);

  // Used twice, in the signer info and in the message's set of digest algorithms, which must
  // agree.
  const Bytes digest_alg = a::Sequence(a::Concat(Oid(md == EVP_sha1() ? kOidSha1 : kOidSha256), a::Null()));
  // Version 1 goes with a signer named by issuer and serial number.
  const Bytes signer_info =
      a::Sequence(a::Concat(a::Integer(1), *tbs, digest_alg, a::Tlv(a::Class::kContext, true, 0, attr_content),
                            sig_alg, a::OctetString(a::View(sig_value))));

  // Store policy: every certificate of the store, the signing one first when the store lacks it.
  Bytes certs;
  bool has_signer = false;
  // Without a store the message carries the signing certificate alone.
  if (HCERTSTORE store = cert->pCertStoreInfo->hCertStore) {
    auto entries = detail::StoreEntries(store);
    if (!entries) return Fails(ERROR_INVALID_HANDLE);
    for (const auto& e : *entries) {
      a::Append(certs, a::View(e->der));
      has_signer = has_signer || e->der == signer_der;
    }
  }
  if (!has_signer) {
    Bytes with(a::View(signer_der).begin(), a::View(signer_der).end());
    a::Append(with, certs);
    certs = std::move(with);
  }

  // The content goes under [0] in its own encoding, with no OCTET STRING put around it.
  const Bytes content_info =
      a::Sequence(a::Concat(Oid(p.ContentType().c_str()), a::Explicit(0, a::View(p.Content()))));
  const Bytes signed_data =
      a::Sequence(a::Concat(a::Integer(1), a::Set(digest_alg), content_info,
                            a::Tlv(a::Class::kContext, true, 0, certs), a::Set(signer_info)));
  const Bytes message = a::Sequence(a::Concat(Oid(kOidSignedData), a::Explicit(0, signed_data)));

  if (auto c = (*pass)->Commit(message); !c) {
    spdlog::info("platform: SignerSign {}: {}", path.string(), c.error().Message());
    return Fails(c.error(), CRYPT_E_FILE_ERROR);
  }
  SetLastError(0);
  return 0;
}

// --- timestamps ---

namespace {

constexpr const char* kOidCounterSignature = "1.2.840.113549.1.9.6";
constexpr const char* kOidRfc3161Token = "1.3.6.1.4.1.311.3.3.1";
constexpr const char* kOidNestedSignature = "1.3.6.1.4.1.311.2.4.1";

std::unexpected<common::Error> Coded(DWORD code, std::string text) {
  return std::unexpected(common::Error(std::move(text), code));
}
// The new code is set after wrapping, so callers see this one while the cause's text is kept for
// the log.
std::unexpected<common::Error> Coded(DWORD code, const common::Error& cause, std::string context) {
  common::Error e = common::Error::Wrap(cause, std::move(context));
  e.WithCode(code);
  return std::unexpected(e);
}

// The first signer of a message, as one edit sees it.
struct FirstSigner {
  // For reading only: EditFirstSigner writes back `unauthenticated` and `extra_certificates`, and
  // a change an edit makes to the digest identifier or signature value is dropped.
  a::Oid digest_oid;
  Bytes encrypted_digest;
  std::vector<a::RawElement> unauthenticated;  // attributes, in stored order
  Bytes extra_certificates;                    // encodings to add to the message's certificate set
};
using SignerEdit = std::function<common::Status(FirstSigner&)>;

// Reads just the leading identifier; the attribute's values are not looked at.
common::Result<a::Oid> AttributeType(const a::RawElement& attr) {
  a::Reader r(attr.content);
  return r.ReadOid();
}

// Rewrites the first signer of a DER ContentInfo of signed data; every other element is written back as read.
common::Result<Bytes> EditFirstSigner(a::ByteView der, const SignerEdit& edit) {
  // Walks down to the first signer, lets `edit` change its copy, then rebuilds each enclosing
  // element so that the lengths fit again.
  auto bad = [](const common::Error& e) { return Coded(CRYPT_E_BAD_ENCODE, e, "signature"); };
  auto ci = a::ParseOne(der);
  if (!ci) return bad(ci.error());
  // Only constructed elements are walked: the content of a primitive one was never checked as elements.
  if (!ci->IsUniversal(a::tag::kSequence) || !ci->constructed)
    return Coded(CRYPT_E_BAD_ENCODE, "signature: not a content info");
  a::Reader cr(ci->content);
  auto type = cr.ReadOid();
  if (!type) return bad(type.error());
  if (type->ToString() != kOidSignedData) return Coded(CRYPT_E_BAD_ENCODE, "signature: not signed data");
  auto wrap = cr.Expect(a::Class::kContext, 0);
  if (!wrap) return bad(wrap.error());
  if (!wrap->constructed) return Coded(CRYPT_E_BAD_ENCODE, "signature: primitive content wrapper");
  auto er = cr.Enter(*wrap);
  if (!er) return bad(er.error());
  auto sd = er->ExpectUniversal(a::tag::kSequence);
  if (!sd) return bad(sd.error());
  std::vector<a::RawElement> fields;
  a::Reader sr(sd->content);
  while (!sr.Empty()) {
    auto e = sr.Next();
    if (!e) return bad(e.error());
    fields.push_back(std::move(*e));
  }
  // The fields are version, digest algorithms, content, optional certificates [0] and revocation
  // lists [1], then signers. That makes at least four, with the signer set last.
  if (fields.size() < 4 || !fields.back().IsUniversal(a::tag::kSet))
    return Coded(CRYPT_E_BAD_ENCODE, "signature: no signer set");
  a::Reader sir(fields.back().content);
  auto first = sir.ExpectUniversal(a::tag::kSequence);
  // A message with an empty signer set is well formed but unsigned, hence a code of its own.
  if (!first) return Coded(TRUST_E_NOSIGNATURE, first.error(), "signature: no signer");
  // A view, not a copy, of the signers after the first. It is joined into the new set before the
  // old element is replaced.
  const a::ByteView others = sir.Rest();

  std::vector<a::RawElement> sf;
  a::Reader fr(first->content);
  while (!fr.Empty()) {
    auto e = fr.Next();
    if (!e) return bad(e.error());
    sf.push_back(std::move(*e));
  }
  // version, sid, digest algorithm, [0] attributes?, signature algorithm, signature, [1] attributes?
  size_t at = sf.size() > 3 && sf[3].Is(a::Class::kContext, 0) ? 4 : 3;
  // With authenticated attributes `at` is 4, so the signature algorithm is sf[4], the value sf[5]
  // and the unauthenticated set sf[6]; without them each index is one lower.
  if (sf.size() < at + 2 || !sf[at + 1].IsUniversal(a::tag::kOctetString))
    return Coded(CRYPT_E_BAD_ENCODE, "signature: signer without a signature value");
  FirstSigner signer;
  a::Reader dr(sf[2].content);
  auto oid = dr.ReadOid();
  if (!oid) return bad(oid.error());
  signer.digest_oid = *oid;
  signer.encrypted_digest = sf[at + 1].content;
  const size_t unauth_at = at + 2;
  if (sf.size() > unauth_at) {
    // Nothing but a single constructed [1] may follow the signature value. Refusing other fields
    // matters because the rebuild below would lose them.
    if (sf.size() != unauth_at + 1 || !sf[unauth_at].Is(a::Class::kContext, 1) || !sf[unauth_at].constructed)
      return Coded(CRYPT_E_BAD_ENCODE, "signature: unexpected signer field");
    a::Reader ur(sf[unauth_at].content);
    while (!ur.Empty()) {
      auto e = ur.ExpectUniversal(a::tag::kSequence);
      if (!e) return bad(e.error());
      signer.unauthenticated.push_back(std::move(*e));
    }
  }
  // The edit's error is passed on unchanged and ends the walk before anything is rebuilt;
  // FindTimestampTarget uses this to stop early.
  if (auto s = edit(signer); !s) return std::unexpected(s.error());

  Bytes si;
  // Everything up to and including the signature value is copied as read, so the signature over
  // the authenticated attributes still holds.
  for (size_t i = 0; i < unauth_at; ++i) a::Append(si, sf[i].Encode());
  // When no attribute is left the whole [1] field is omitted, since the set may not be empty.
  if (!signer.unauthenticated.empty()) {
    Bytes attrs;
    for (const auto& at2 : signer.unauthenticated) a::Append(attrs, at2.Encode());
    a::Append(si, a::Tlv(a::Class::kContext, true, 1, attrs));
  }
  fields.back() = a::RawElement::Make(a::Class::kUniversal, a::tag::kSet, true, a::Concat(a::Sequence(si), others));

  if (!signer.extra_certificates.empty()) {
    // Certificates the set lacks go at its end; a message without a set gets one after its content.
    size_t cert_at = fields.size();
    // The search starts after version, digest algorithms and content and stops short of the signer
    // set. `cert_at` equal to fields.size() means the message has no certificate set.
    for (size_t i = 3; i + 1 < fields.size(); ++i)
      if (fields[i].Is(a::Class::kContext, 0)) cert_at = i;
    Bytes certs = cert_at < fields.size() ? fields[cert_at].content : Bytes{};
    a::Reader xr(signer.extra_certificates);
    while (!xr.Empty()) {
      auto c = xr.Next();
      if (!c) return bad(c.error());
      const Bytes enc = c->Encode();
      // Looks for the certificate's whole encoding anywhere in the set's bytes. As `certs` grows
      // in the loop, a certificate repeated among the extra ones is added once.
      if (std::search(certs.begin(), certs.end(), enc.begin(), enc.end()) == certs.end()) a::Append(certs, enc);
    }
    auto set = a::RawElement::Make(a::Class::kContext, 0, true, std::move(certs));
    // Position 3 lies right after the content and before any revocation lists, where the
    // certificate set belongs.
    if (cert_at < fields.size()) fields[cert_at] = std::move(set);
    else fields.insert(fields.begin() + 3, std::move(set));
  }
  Bytes sd_content;
  for (const auto& f : fields) a::Append(sd_content, f.Encode());
  return a::Sequence(a::Concat(Oid(kOidSignedData), a::Explicit(0, a::Sequence(sd_content))));
}

// What one timestamp adds to a signer: its attribute and the certificates the message must carry for it.
struct Stamp {
  // One complete attribute: a SEQUENCE of identifier and value set.
  Bytes attribute;
  // Certificate encodings one after another; may be empty.
  Bytes certificates;
};
using Stamper = std::function<common::Result<Stamp>(const FirstSigner&)>;

// The stamper runs first, so when it fails the old timestamp has not been touched.
common::Result<Bytes> StampFirstSigner(a::ByteView der, const Stamper& stamper) {
  return EditFirstSigner(der, [&](FirstSigner& s) -> common::Status {
    auto stamp = stamper(s);
    if (!stamp) return std::unexpected(stamp.error());
    // A new timestamp replaces the one the signer had.
    std::erase_if(s.unauthenticated, [](const a::RawElement& at) {
      // Both kinds of timestamp are removed, so an RFC 3161 token also replaces a legacy
      // countersignature and the other way round. An attribute whose type cannot be read is kept.
      auto t = AttributeType(at);
      return t && (t->ToString() == kOidCounterSignature || t->ToString() == kOidRfc3161Token);
    });
    auto attr = a::ParseOne(stamp->attribute);
    if (!attr) return Coded(CRYPT_E_BAD_ENCODE, attr.error(), "timestamp attribute");
    s.unauthenticated.push_back(std::move(*attr));
    s.extra_certificates = std::move(stamp->certificates);
    return {};
  });
}

// Index 0: the message's own first signer; k > 0: the k-th nested signature of that signer, counted in order
// across all its nested-signature attributes.
common::Result<Bytes> StampAt(a::ByteView der, DWORD index, const Stamper& stamper) {
  if (index == 0) return StampFirstSigner(der, stamper);
  // `seen` runs on across attributes: if the first holds two nested signatures and the second one,
  // index 3 is the only value of the second. Signatures nested inside nested ones are not counted.
  DWORD seen = 0;
  bool done = false;
  auto r = EditFirstSigner(der, [&](FirstSigner& s) -> common::Status {
    for (auto& attr : s.unauthenticated) {
      a::Reader ar(attr.content);
      auto type = ar.ReadOid();
      if (!type || type->ToString() != kOidNestedSignature) continue;
      auto set = ar.ExpectUniversal(a::tag::kSet);
      if (!set) return Coded(CRYPT_E_BAD_ENCODE, set.error(), "nested signature");
      Bytes values;
      a::Reader vr(set->content);
      while (!vr.Empty()) {
        auto v = vr.Next();
        if (!v) return Coded(CRYPT_E_BAD_ENCODE, v.error(), "nested signature");
        Bytes enc = v->Encode();
        if (++seen == index) {
          // A nested signature is a complete message of its own, so it is stamped the same way as
          // the outer one and the result takes its place.
          auto stamped = StampFirstSigner(enc, stamper);
          if (!stamped) return std::unexpected(stamped.error());
          enc = std::move(*stamped);
          done = true;
        }
        // The loop goes on after the match, so the values behind the stamped one are kept in their
        // order.
        a::Append(values, enc);
      }
      if (done) {
        attr = a::RawElement::Make(a::Class::kUniversal, a::tag::kSequence, true,
                                   a::Concat(type->Encode(), a::Set(values)));
        return {};
      }
    }
    return {};
  });
  if (!r) return r;
  // An index past the last nested signature lets the edit succeed without a change; only `done`
  // reveals it.
  if (!done) return Coded(TRUST_E_NOSIGNATURE, fmt::format("no nested signature at index {}", index));
  return r;
}

// Seconds from the environment (fractions allowed); `fallback` when unset or not a positive number.
std::chrono::milliseconds SecondsSetting(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const double s = std::strtod(v, &end);
  // `*end` rejects trailing text such as "5s", and !(s > 0) also catches NaN. Values above one day
  // fall back too; "2.5" gives 2500 ms.
  if (*end || !(s > 0) || s > 24 * 3600) return fallback;
  return std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
}

// Timestamp authorities are trusted when they chain to the ROOT store or to the system's roots.
common::tsp::Trust TimestampTrust() {
  // A ROOT store that cannot be opened or read is not an error here: no certificates are added
  // from it.
  common::tsp::Trust t;
  if (HCERTSTORE root = CertOpenSystemStoreW(0, u"ROOT")) {
    if (auto entries = detail::StoreEntries(root))
      for (const auto& e : *entries) t.ca_ders.emplace_back(e->der.begin(), e->der.end());
    CertCloseStore(root, 0);
  }
  return t;
}

}  // namespace

common::Result<std::string> detail::AddUnauthenticatedAttribute(std::string_view message,
                                                                std::string_view attribute) {
  // The attribute must be a SEQUENCE of exactly an identifier and a SET, with nothing behind them;
  // this is checked before the message is opened.
  auto attr = a::ParseOne(a::View(attribute));
  bool ok = attr && attr->IsUniversal(a::tag::kSequence) && attr->constructed;
  if (ok) {
    a::Reader r(attr->content);
    ok = r.ReadOid() && r.ExpectUniversal(a::tag::kSet) && r.Empty();
  }
  if (!ok) return Coded(CRYPT_E_BAD_ENCODE, "attribute: not one encoded attribute");
  // `message` must already be DER, as it does not go through the BerToDer step that the timestamp
  // functions take first.
  auto out = EditFirstSigner(a::View(message), [&](FirstSigner& s) -> common::Status {
    // Added behind the existing attributes; one of the same type is not replaced.
    s.unauthenticated.push_back(*attr);
    return {};
  });
  if (!out) return std::unexpected(out.error());
  return std::string(out->begin(), out->end());
}

TimestampDeadlines CurrentTimestampDeadlines() {
  TimestampDeadlines d;
  // Each variable overrides its own limit, and the defaults come from TimestampDeadlines itself.
  d.connect = SecondsSetting("WINPLAT_TSA_CONNECT_TIMEOUT", d.connect);
  d.total = SecondsSetting("WINPLAT_TSA_TIMEOUT", d.total);
  return d;
}

common::Result<TimestampTarget> FindTimestampTarget(std::string_view signature, DWORD index) {
  auto der = a::BerToDer(a::View(signature));
  if (!der) return Coded(CRYPT_E_BAD_ENCODE, der.error(), "signature");
  std::optional<TimestampTarget> found;
  // Runs the same walk as EmbedTimestamp but with a stamper that notes the signer and then fails
  // on purpose, so nothing is rebuilt.
  auto r = StampAt(*der, index, [&](const FirstSigner& s) -> common::Result<Stamp> {
    found = TimestampTarget{s.digest_oid.ToString(), std::string(s.encrypted_digest.begin(), s.encrypted_digest.end())};
    return std::unexpected(common::Error("found"));  // the search ends here
  });
  // Tested before `r`, because a successful search also ends in an error. If `found` is empty, the
  // error is a real one, such as an index that does not exist.
  if (found) return *found;
  return std::unexpected(r.error());
}

common::Result<std::string> EmbedTimestamp(std::string_view signature, DWORD index, std::string_view attribute,
                                           std::string_view certificates) {
  auto der = a::BerToDer(a::View(signature));
  if (!der) return Coded(CRYPT_E_BAD_ENCODE, der.error(), "signature");
  // The stamper ignores the signer it is given, so the caller has to pass the same signature and
  // index that the token was requested for.
  auto out = StampAt(*der, index, [&](const FirstSigner&) -> common::Result<Stamp> {
    return Stamp{a::ToBytes(attribute), a::ToBytes(certificates)};
  });
  if (!out) return std::unexpected(out.error());
  return std::string(out->begin(), out->end());
}

namespace {

HRESULT TimeStampAt(DWORD flags, DWORD index, SIGNER_SUBJECT_INFO* subject, LPCWSTR url, LPCSTR algorithm,
                    bool extras) {
  if (!subject || subject->dwSubjectChoice != SIGNER_SUBJECT_FILE || !subject->pSignerFileInfo ||
      !subject->pSignerFileInfo->pwszFileName || (subject->pdwIndex && *subject->pdwIndex != 0) || extras)
    return Fails(E_INVALIDARG);
  if (!url || !*url) return Fails(E_INVALIDARG);
  // The flag must match one of the two protocols exactly; combined flags are refused.
  const bool legacy = flags == SIGNER_TIMESTAMP_AUTHENTICODE;
  if (!legacy && flags != SIGNER_TIMESTAMP_RFC3161) return Fails(E_INVALIDARG);
  const EVP_MD* imprint_md = nullptr;
  // `algorithm` matters for RFC 3161 only, where it names the hash of the timestamp request. A
  // legacy request takes its hash from the signature instead.
  if (!legacy) {
    if (!algorithm) return Fails(E_INVALIDARG);
    auto oid = a::Oid::Parse(algorithm);
    imprint_md = oid ? common::tsp::PkixDigestToHash(*oid) : nullptr;
    if (!imprint_md) return Fails(NTE_BAD_ALGID);
  }
  const std::filesystem::path path(Narrow(subject->pSignerFileInfo->pwszFileName));
  auto form = IdentifySubject(path);
  if (!form) return Fails(static_cast<DWORD>(form.error().Code() ? form.error().Code() : TRUST_E_SUBJECT_FORM_UNKNOWN));

  common::tsp::TimestampConfig conf;
  (legacy ? conf.MsURLs : conf.URLs).push_back(Narrow(url));
  conf.TrustAnchors = TimestampTrust();
  const TimestampDeadlines deadlines = CurrentTimestampDeadlines();
  conf.ConnectTimeout = deadlines.connect;
  conf.Timeout = deadlines.total;
  common::tsp::TsClient client(std::move(conf));
  // Under the file's writer lock: find the signer, ask the server, put the checked token in.
  auto done = EditSubjectSignature(path, *form, [&](const std::string& old) -> common::Result<std::string> {
    // Lookup and embedding both use `old`, so the token goes into the very signature it was
    // requested for. A wrong index fails here, before the server is contacted.
    auto target = FindTimestampTarget(old, index);
    if (!target) return std::unexpected(target.error());
    common::tsp::Request req;
    // The timestamp covers the signature value, not the file, and so proves when that signature
    // existed.
    req.EncryptedDigest = a::ToBytes(target->encrypted_digest);
    req.Legacy = legacy;
    auto oid = a::Oid::Parse(target->digest_oid);
    req.Hash = legacy ? (oid ? common::tsp::PkixDigestToHash(*oid) : nullptr) : imprint_md;
    // A signer digest that is not recognised falls back to SHA-1 for legacy requests.
    if (legacy && !req.Hash) req.Hash = EVP_sha1();
    auto token = client.Timestamp(req);
    if (!token) return Coded(TRUST_E_TIME_STAMP, token.error(), "timestamp");
    // The legacy form stores just the authority's signer info, so its certificates have to join
    // the message's own set. An RFC 3161 token is embedded whole and nothing is added to that set.
    const Bytes attr = legacy ? Attribute(kOidCounterSignature, token->signer_info)
                              : Attribute(kOidRfc3161Token, token->der);
    const Bytes certs = legacy ? token->certificates.value_or(Bytes{}) : Bytes{};
    return EmbedTimestamp(old, index, std::string_view(reinterpret_cast<const char*>(attr.data()), attr.size()),
                          std::string_view(reinterpret_cast<const char*>(certs.data()), certs.size()));
  });
  if (!done) {
    spdlog::info("platform: timestamp {} (index {}): {}", path.string(), index, done.error().Message());
    // Codes set inside the edit, such as TRUST_E_NOSIGNATURE for a bad index, come through; the
    // timestamp code serves errors that carry none.
    return Fails(done.error(), TRUST_E_TIME_STAMP);
  }
  SetLastError(0);
  return 0;
}

}  // namespace

HRESULT SignerTimeStamp(SIGNER_SUBJECT_INFO* subject, LPCWSTR http_timestamp, CRYPT_ATTRIBUTES* request,
                        void* sip_data) {
  // The legacy protocol needs no algorithm, hence the null. Any `request` or `sip_data` makes the
  // call fail with E_INVALIDARG.
  return TimeStampAt(SIGNER_TIMESTAMP_AUTHENTICODE, 0, subject, http_timestamp, nullptr, request || sip_data);
}

HRESULT SignerTimeStampEx2(DWORD flags, SIGNER_SUBJECT_INFO* subject, LPCWSTR http_timestamp, LPCSTR algorithm,
                           CRYPT_ATTRIBUTES* request, void* sip_data, SIGNER_CONTEXT** context) {
  // Cleared before any check, so the caller finds null there after a failure too; no context is
  // created on success either.
  if (context) *context = nullptr;
  return TimeStampAt(flags, 0, subject, http_timestamp, algorithm, request || sip_data);
}

HRESULT SignerTimeStampEx3(DWORD flags, DWORD index, SIGNER_SUBJECT_INFO* subject, LPCWSTR http_timestamp,
                           LPCSTR algorithm, CRYPT_ATTRIBUTES* request, void* sip_data, SIGNER_CONTEXT** context,
                           void* crypto_policy, void* reserved) {
  if (context) *context = nullptr;
  // The index reaches StampAt unchanged: 0 is the file's outer signature, 1 the first one nested
  // in it.
  return TimeStampAt(flags, index, subject, http_timestamp, algorithm,
                     request || sip_data || crypto_policy || reserved);
}

}  // namespace winplat
