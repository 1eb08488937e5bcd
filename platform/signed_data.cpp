/*
 * Takes a PKCS#7 SignedData message apart into plain fields and finds the certificate that belongs
 * to a signer; it checks no signature or digest. ReadSignedData normalises the message to DER and
 * walks it in the order the standard fixes, handing each signer info to ReadSigner. The attribute
 * sets kept there stay unparsed until ReadAttributes is called on them. FindSignerCertificate
 * compares bytes with the identifiers ReadSigner stored, so both must keep the same form.
 * NestedSignatures combines the first two steps to pull out embedded messages.
 */
#include "platform/signed_data.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "platform/internal.h"

namespace winplat::detail {

namespace {

namespace a = common::asn1;
using common::Result;
using common::Status;

constexpr const char* kOidSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kOidNestedSignature = "1.3.6.1.4.1.311.2.4.1";

std::string Str(a::ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

std::unexpected<common::Error> Bad(const common::Error& e, const char* what) {
  return std::unexpected(common::Error::Wrap(e, std::string("signed data: ") + what));
}

// Parameters are kept as a whole element, so an explicit NULL gives the two bytes 05 00, while
// absent parameters leave the caller's string untouched. A third element in the sequence is an
// error.
Status ReadAlgorithm(a::Reader& r, std::string* oid, std::string* params) {
  auto seq = r.EnterSequence();
  if (!seq) return std::unexpected(seq.error());
  auto o = seq->ReadOid();
  if (!o) return std::unexpected(o.error());
  *oid = o->ToString();
  if (!seq->Empty()) {
    auto p = seq->Next();
    if (!p) return std::unexpected(p.error());
    *params = Str(p->full);
  }
  return seq->ExpectEnd();
}

Result<SignerFields> ReadSigner(const a::RawElement& seq, a::Rules rules) {
  SignerFields s;
  auto r = a::Reader(a::ByteView(seq.content), rules);
  auto v = r.ReadSmallInt();
  if (!v) return std::unexpected(v.error());
  s.version = *v;
  auto sid = r.Next();
  if (!sid) return std::unexpected(sid.error());
  // A signer is named either by issuer and serial number, a SEQUENCE, or by subject key
  // identifier, a primitive [0]. The form found here decides which comparison
  // FindSignerCertificate makes.
  if (sid->IsUniversal(a::tag::kSequence)) {
    a::Reader ir(sid->content);
    auto issuer = ir.ExpectUniversal(a::tag::kSequence);
    if (!issuer) return std::unexpected(issuer.error());
    auto serial = ir.ExpectUniversal(a::tag::kInteger);
    if (!serial) return std::unexpected(serial.error());
    // The issuer keeps its tag and length but the serial only its value bytes: serial 5, encoded
    // 02 01 05, is stored as 05. FindSignerCertificate relies on exactly this.
    s.issuer = Str(issuer->full);
    s.serial = Str(serial->content);
  } else if (sid->Is(a::Class::kContext, 0) && !sid->constructed) {
    s.by_issuer_serial = false;
    s.key_id = Str(sid->content);
  } else {
    return std::unexpected(a::StructureError("unknown signer identifier"));
  }
  if (auto st = ReadAlgorithm(r, &s.digest_oid, &s.digest_params); !st) return std::unexpected(st.error());
  auto auth = r.Optional(a::Class::kContext, 0);
  if (!auth) return std::unexpected(auth.error());
  s.authenticated = std::move(*auth);
  if (auto st = ReadAlgorithm(r, &s.signature_oid, &s.signature_params); !st) return std::unexpected(st.error());
  auto sig = r.ReadOctetString();
  if (!sig) return std::unexpected(sig.error());
  s.encrypted_digest.assign(sig->begin(), sig->end());
  auto unauth = r.Optional(a::Class::kContext, 1);
  if (!unauth) return std::unexpected(unauth.error());
  s.unauthenticated = std::move(*unauth);
  // Both attribute fields are implicitly tagged sets, so they must be constructed; ReadAttributes
  // later reads their content as a series of attributes.
  if (s.authenticated && !s.authenticated->constructed) return std::unexpected(a::StructureError("primitive attributes"));
  if (s.unauthenticated && !s.unauthenticated->constructed)
    return std::unexpected(a::StructureError("primitive attributes"));
  if (auto st = r.ExpectEnd(); !st) return std::unexpected(st.error());
  return s;
}

}  // namespace

Result<SignedDataView> ReadSignedData(std::string_view message) {
  size_t used = 0;
  auto first = a::ParseElement(a::View(message), &used, a::Rules::kBer);
  if (!first) return Bad(first.error(), "not one encoded element");
  // Zero bytes after the message are accepted as padding, as when a container rounds lengths up: a
  // 1021-byte message in a 1024-byte buffer passes if the last three bytes are zero. Any other
  // trailing byte fails the call.
  for (size_t i = used; i < message.size(); ++i)
    if (message[i] != 0) return std::unexpected(common::Error("signed data: bytes after the message"));
  // The outer message may use BER forms such as indefinite lengths. Converting it once, without
  // the padding, lets all later reads assume DER.
  auto der = a::BerToDer(a::View(message.substr(0, used)));
  if (!der) return Bad(der.error(), "not BER");
  auto ci = a::ParseOne(*der);
  if (!ci) return Bad(ci.error(), "not DER");
  if (!ci->IsUniversal(a::tag::kSequence) || !ci->constructed)
    return std::unexpected(common::Error("signed data: not a content info"));
  a::Reader cr(ci->content);
  auto type = cr.ReadOid();
  if (!type) return Bad(type.error(), "content type");
  if (type->ToString() != kOidSignedData) return std::unexpected(common::Error("signed data: another content type"));
  auto wrap = cr.Expect(a::Class::kContext, 0);
  if (!wrap) return Bad(wrap.error(), "content");
  auto er = cr.Enter(*wrap);
  if (!er) return Bad(er.error(), "content");
  auto sd = er->EnterSequence();
  if (!sd) return Bad(sd.error(), "signed data");

  SignedDataView view;
  // The version and the digest algorithm set are read only to move past them; each signer info
  // carries its own digest algorithm.
  if (auto v = sd->ReadSmallInt(); !v) return Bad(v.error(), "version");
  if (auto algs = sd->ExpectUniversal(a::tag::kSet); !algs) return Bad(algs.error(), "digest algorithms");
  auto encap = sd->EnterSequence();
  if (!encap) return Bad(encap.error(), "encapsulated content");
  auto ctype = encap->ReadOid();
  if (!ctype) return Bad(ctype.error(), "encapsulated content type");
  view.content_type = ctype->ToString();
  // A detached signature has no content here, which is no error: view.content then stays empty.
  if (!encap->Empty()) {
    auto ec = encap->Expect(a::Class::kContext, 0);
    if (!ec) return Bad(ec.error(), "encapsulated content");
    auto inner = encap->Enter(*ec);
    if (!inner) return Bad(inner.error(), "encapsulated content");
    auto e = inner->Next();
    if (!e) return Bad(e.error(), "encapsulated content");
    // Stored with tag and length, so an OCTET STRING holding "abc" becomes 04 03 61 62 63. A
    // caller that needs the bare value must strip the header.
    view.content = Str(e->full);
  }
  auto certs = sd->Optional(a::Class::kContext, 0);
  if (!certs) return Bad(certs.error(), "certificates");
  if (*certs) {
    auto r = sd->Enter(**certs);
    if (!r) return Bad(r.error(), "certificates");
    while (!r->Empty()) {
      auto c = r->Next();
      if (!c) return Bad(c.error(), "certificates");
      // The set may also hold other certificate forms under context tags. They are passed over
      // without an error, so the list can be shorter than the set.
      if (c->IsUniversal(a::tag::kSequence)) view.certificates.push_back(Str(c->full));
    }
  }
  // Revocation lists are not kept, but must be consumed so that the next read meets the signer
  // infos.
  if (auto crls = sd->Optional(a::Class::kContext, 1); !crls) return Bad(crls.error(), "revocation lists");
  auto infos = sd->ExpectUniversal(a::tag::kSet);
  if (!infos) return Bad(infos.error(), "signer infos");
  a::Reader ir(infos->content);
  while (!ir.Empty()) {
    auto si = ir.ExpectUniversal(a::tag::kSequence);
    if (!si) return Bad(si.error(), "signer info");
    auto s = ReadSigner(*si, a::Rules::kDer);
    if (!s) return Bad(s.error(), "signer info");
    view.signers.push_back(std::move(*s));
  }
  return view;
}

// Looks only at the content of the element, not its tag, so the [0] and [1] attribute fields of a
// signer both fit. Attributes stay in message order, a repeated type gives separate entries, and
// each value keeps its tag and length.
Result<std::vector<AttributeView>> ReadAttributes(const a::RawElement& set) {
  std::vector<AttributeView> out;
  a::Reader r(set.content);
  while (!r.Empty()) {
    auto at = a::ReadAttribute(r);
    if (!at) return std::unexpected(at.error());
    AttributeView v;
    v.oid = at->type.ToString();
    while (!at->values.Empty()) {
      auto e = at->values.Next();
      if (!e) return std::unexpected(e.error());
      v.values.push_back(Str(e->full));
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Returns the DER of the first matching certificate, or an empty string when none matches. Entries
// that do not parse are skipped, so one bad certificate does not hide a good one.
std::string FindSignerCertificate(const SignerFields& signer, const std::vector<std::string>& certificates) {
  for (const auto& der : certificates) {
    X509* x = ParseX509(der);
    if (!x) continue;
    bool match = false;
    if (signer.by_issuer_serial) {
      unsigned char* p = nullptr;
      // With a null pointer OpenSSL allocates the output buffer itself, hence the OPENSSL_free.
      // The pointer must be null again before the second call, which would otherwise write into
      // the freed buffer.
      int n = i2d_X509_NAME(X509_get_issuer_name(x), &p);
      const bool same_issuer = n > 0 && Str(a::ByteView(p, static_cast<size_t>(n))) == signer.issuer;
      OPENSSL_free(p);
      p = nullptr;
      n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &p);
      if (same_issuer && n > 2) {
        // Strips tag and length to get the value bytes that ReadSigner stored; the n > 2 test
        // ensures there is something after a two-byte header.
        auto e = a::ParseOne(a::ByteView(p, static_cast<size_t>(n)));
        match = e && Str(e->content) == signer.serial;
      }
      OPENSSL_free(p);
    } else if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x)) {
      match = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                          static_cast<size_t>(ASN1_STRING_length(ski))) == signer.key_id;
    }
    X509_free(x);
    if (match) return der;
  }
  return {};
}

// Looks at the first signer only and goes one level deep. Each result is a complete encoded
// message that can be passed to ReadSignedData in turn. No signer or no unauthenticated attributes
// gives an empty list; a malformed message or attribute gives an error.
Result<std::vector<std::string>> NestedSignatures(std::string_view message) {
  auto view = ReadSignedData(message);
  if (!view) return std::unexpected(view.error());
  std::vector<std::string> out;
  if (view->signers.empty() || !view->signers[0].unauthenticated) return out;
  auto attrs = ReadAttributes(*view->signers[0].unauthenticated);
  if (!attrs) return std::unexpected(attrs.error());
  for (auto& at : *attrs)
    if (at.oid == kOidNestedSignature)
      for (auto& v : at.values) out.push_back(std::move(v));
  return out;
}

}  // namespace winplat::detail
