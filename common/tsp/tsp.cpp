/*
 * Builds timestamp requests and turns an authority's reply into a Token, for RFC 3161 and for the
 * older counter-signature form. Both paths run in the same order: decode the reply, have
 * cms::VerifySignReply check its signature, then pass the signer certificate that check found to
 * CheckSignerTrust, with the token's own certificates as untrusted intermediates. What ties a
 * reply to its request differs: RFC 3161 compares the nonce and imprint kept in TimeStampReq, so
 * the object NewRequest made must also parse the reply, while the legacy path compares the signed
 * content itself.
 */
#include "common/tsp/tsp.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include <spdlog/spdlog.h>

#include "common/base64.h"
#include "common/cms_reply.h"
#include "common/hex.h"

namespace common::tsp {

namespace a = common::asn1;

namespace {

// Deleters that let unique_ptr own the OpenSSL objects of CheckSignerTrust, so its many early
// returns release them.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
// Frees the certificates along with the stack, so a certificate pushed onto it must not be freed
// elsewhere.
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// Ties a digest's OID, OpenSSL getter and number together, so the lookups in both directions work
// from the same row.
struct DigestRow {
  a::Oid oid;
  const EVP_MD* (*md)();
  int number;
};

// Built on the first call and kept until the program ends, so the row pointers RowOf hands out
// stay valid.
const std::vector<DigestRow>& Digests() {
  static const std::vector<DigestRow> rows = {
      {a::Oid{1, 2, 840, 113549, 2, 5}, EVP_md5, 2},
      {a::Oid{1, 3, 14, 3, 2, 26}, EVP_sha1, 3},
      {a::Oid{2, 16, 840, 1, 101, 3, 4, 2, 4}, EVP_sha224, 4},
      {a::Oid{2, 16, 840, 1, 101, 3, 4, 2, 1}, EVP_sha256, 5},
      {a::Oid{2, 16, 840, 1, 101, 3, 4, 2, 2}, EVP_sha384, 6},
      {a::Oid{2, 16, 840, 1, 101, 3, 4, 2, 3}, EVP_sha512, 7},
  };
  return rows;
}

// Compares digest types rather than pointers, because OpenSSL can hand out different EVP_MD
// objects for the same algorithm.
const DigestRow* RowOf(const EVP_MD* md) {
  if (!md) return nullptr;
  for (const auto& r : Digests())
    if (EVP_MD_get_type(r.md()) == EVP_MD_get_type(md)) return &r;
  return nullptr;
}

std::string Str(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Reports the oldest queued OpenSSL error and empties the queue, so a second call straight after
// gives "unknown error".
std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  char buf[256] = {0};
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// ContentInfo { signedData, [0] { SignedData } }: the ContentInfo element and its [0] wrapper, kept here
// because readers over their content only view it.
struct SignedDataHolder {
  // Its `full` bytes become Token::der in ReadToken, which is how bytes after the ContentInfo drop
  // out.
  a::RawElement element;
  a::RawElement wrapper;
  // A reader over the SignedData's fields.
  Result<a::Reader> Fields() const { return a::Reader(wrapper.content, a::Rules::kDer, 2).EnterSequence(); }
};

// The type is compared before the [0] wrapper is read, so another kind of ContentInfo is reported
// by its OID instead of as a structure error. The outer element is moved into h before the inner
// reader is made over it.
Result<SignedDataHolder> OpenSignedData(ByteView der) {
  SignedDataHolder h;
  a::Reader top(der);
  auto ci_el = top.ExpectUniversal(a::tag::kSequence);
  if (!ci_el) return std::unexpected(ci_el.error());
  h.element = std::move(*ci_el);
  a::Reader ci(h.element.content, a::Rules::kDer, 1);
  auto type = ci.ReadOid();
  if (!type) return std::unexpected(type.error());
  if (*type != kOidSignedData) return Failf("the token is not signed data but {}", type->ToString());
  auto wrapper = ci.Expect(a::Class::kContext, 0);
  if (!wrapper) return std::unexpected(wrapper.error());
  if (!wrapper->constructed) return std::unexpected(a::StructureError("primitive [0] content wrapper"));
  h.wrapper = std::move(*wrapper);
  return h;
}

// The SignedData fields after the version and digest algorithms, taken by tag.
struct SignedDataParts {
  a::RawElement encap;
  std::optional<a::RawElement> certificates;
  a::RawElement first_signer;
};

// Reads the fields in their fixed order, leaving sd at its end. An absent [0] or [1] gives an
// empty optional, so a token without certificates still reads. Of several signers, just the first
// is taken.
Result<SignedDataParts> ReadSignedDataParts(a::Reader& sd) {
  SignedDataParts p;
  if (auto v = sd.ReadInteger(); !v) return std::unexpected(v.error());
  if (auto algs = sd.ExpectUniversal(a::tag::kSet); !algs) return std::unexpected(algs.error());
  auto encap = sd.ExpectUniversal(a::tag::kSequence);
  if (!encap) return std::unexpected(encap.error());
  p.encap = *encap;
  auto certs = sd.Optional(a::Class::kContext, 0);
  if (!certs) return std::unexpected(certs.error());
  if (*certs) {
    if (!(*certs)->constructed) return std::unexpected(a::StructureError("primitive [0] certificate set"));
    p.certificates = **certs;
  }
  // Steps over a CRL set; otherwise the signer SET expected next would meet the [1] element and
  // the token would be refused.
  auto crls = sd.Optional(a::Class::kContext, 1);
  if (!crls) return std::unexpected(crls.error());
  auto signers_el = sd.ExpectUniversal(a::tag::kSet);
  if (!signers_el) return std::unexpected(signers_el.error());
  if (auto end = sd.ExpectEnd(); !end) return std::unexpected(end.error());
  auto signers = sd.Enter(*signers_el);
  if (!signers) return std::unexpected(signers.error());
  if (signers->Empty()) return Fail("the timestamp token has no signer");
  auto first = signers->ExpectUniversal(a::tag::kSequence);
  if (!first) return std::unexpected(first.error());
  p.first_signer = *first;
  return p;
}

// The signer certificate the signature check found, checked against the trust.
Status CheckTrusted(const cms::VerifiedReply& v, const Token& t, const Trust& trust, SignerUsage usage) {
  // Stands in for a missing certificate set: CheckSignerTrust then adds no intermediates, and the
  // signer must chain through the trust store's certificates alone.
  static const Bytes kNone;
  return CheckSignerTrust(a::View(v.signer_cert), t.certificates ? ByteView(*t.certificates) : ByteView(kNone),
                          trust, usage);
}

}  // namespace

// For example, 2.16.840.1.101.3.4.2.2 gives EVP_sha384(). Callers must be ready for nullptr.
const EVP_MD* PkixDigestToHash(const a::Oid& oid) {
  for (const auto& r : Digests())
    if (r.oid == oid) return r.md();
  return nullptr;
}

// A null md and a digest outside the table, such as SHA3-256, both give the empty Oid that
// NewRequest tests for.
a::Oid HashOid(const EVP_MD* md) {
  const DigestRow* r = RowOf(md);
  return r ? r->oid : a::Oid();
}

// Table numbers start at 2, so 0 cannot be mistaken for a digest.
int HashNumber(const EVP_MD* md) {
  const DigestRow* r = RowOf(md);
  return r ? r->number : 0;
}

// sd reads from the wrapper held in h, so h has to live until the parts are copied into the Token.
Result<Token> ReadToken(ByteView der) {
  auto h = OpenSignedData(der);
  if (!h) return std::unexpected(h.error());
  auto sd = h->Fields();
  if (!sd) return std::unexpected(sd.error());
  auto parts = ReadSignedDataParts(*sd);
  if (!parts) return std::unexpected(parts.error());
  Token t;
  t.der = h->element.full;
  // The content without its [0] header, so CheckSignerTrust can read certificates one after
  // another; signer_info below keeps its header and is a complete element.
  if (parts->certificates) t.certificates = parts->certificates->content;
  t.signer_info = parts->first_signer.full;
  return t;
}

// Tests the signer's own usage first, then gathers intermediates, fills the store from `trust`,
// and builds the chain. The intermediates come from the token itself, so they may link a chain but
// not end it: they go in as the untrusted stack, apart from the store.
Status CheckSignerTrust(ByteView cert_der, ByteView intermediates, const Trust& trust, SignerUsage usage) {
  const unsigned char* p = cert_der.data();
  std::unique_ptr<X509, X509Free> leaf(d2i_X509(nullptr, &p, static_cast<long>(cert_der.size())));
  if (!leaf) return Fail("the timestamp authority's certificate cannot be read");
  // The last argument 0 asks about an end-entity certificate, not a CA. X509_check_purpose can
  // return values other than 0 and 1, so the test is for exactly 1.
  if (usage == SignerUsage::kRfc3161 && X509_check_purpose(leaf.get(), X509_PURPOSE_TIMESTAMP_SIGN, 0) != 1) {
    return Fail("the timestamp authority's certificate is not for timestamping (it needs a critical "
                "timeStamping extended key usage)");
  }
  // A legacy counter-signer needs the usage, not RFC 3161's form of it; without the extension it has none.
  if (usage == SignerUsage::kLegacy && !((X509_get_extension_flags(leaf.get()) & EXFLAG_XKUSAGE) &&
                                         (X509_get_extended_key_usage(leaf.get()) & XKU_TIMESTAMP))) {
    // X509_get_extended_key_usage returns all bits set when the extension is absent, so the
    // EXFLAG_XKUSAGE test is what refuses a certificate without one.
    return Fail("the timestamp authority's certificate is not for timestamping (it needs a timeStamping "
                "extended key usage)");
  }
  std::unique_ptr<STACK_OF(X509), StackFree> chain(sk_X509_new_null());
  a::Reader r(intermediates);
  while (!r.Empty()) {
    auto e = r.Next();
    if (!e) return Fail(e.error(), "the timestamp token's certificate set");
    if (!e->IsUniversal(a::tag::kSequence)) continue;  // attribute certificates and the like
    // d2i_X509 moves the pointer it is given, so it gets a copy.
    const unsigned char* q = e->full.data();
    X509* c = d2i_X509(nullptr, &q, static_cast<long>(e->full.size()));
    // A successful push hands c to the stack; after a failed one it is freed here. A certificate
    // that does not parse is left out, and verification fails later if the chain needed it.
    if (c && sk_X509_push(chain.get(), c) == 0) X509_free(c);
  }
  // Certificates that did not parse leave errors queued, and SslErrorText would report the oldest
  // of them for a later failure.
  ERR_clear_error();
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return Fail("X509_STORE_new: " + SslErrorText());
  if (trust.system_roots) X509_STORE_set_default_paths(store.get());
  for (const auto& f : trust.ca_files) {
    // A file the caller named has to load: one that does not ends the check, unlike an unreadable
    // entry of ca_ders.
    if (X509_STORE_load_file(store.get(), f.c_str()) != 1) {
      return Fail("cannot load trusted timestamp certificates from " + f + ": " + SslErrorText());
    }
  }
  for (const auto& der : trust.ca_ders) {
    const unsigned char* q = der.data();
    // X509_STORE_add_cert takes its own reference, so c is released at the end of each round.
    std::unique_ptr<X509, decltype(&X509_free)> c(d2i_X509(nullptr, &q, static_cast<long>(der.size())), X509_free);
    // A store entry that is not a certificate trusts nothing; the others still count.
    if (c) X509_STORE_add_cert(store.get(), c.get());
  }
  ERR_clear_error();
  // Declared last so that it is destroyed first: the context points at the store, the leaf and the
  // chain without owning them.
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), chain.get()) != 1) {
    return Fail("X509_STORE_CTX_init: " + SslErrorText());
  }
  // RFC 3161's purpose check would hold a legacy counter-signer to the critical form again.
  if (usage == SignerUsage::kRfc3161) X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_TIMESTAMP_SIGN);
  // No verification time is set, so validity is judged at the current time. The reason for a
  // failure is read from the context, not from the error queue, which is just emptied.
  if (X509_verify_cert(ctx.get()) != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return Fail(std::string("the timestamp authority's certificate is not trusted: ") +
                X509_verify_cert_error_string(err));
  }
  return {};
}

// ---- RFC 3161 ----

std::optional<a::BigInt> MakeSerial() {
  // 12 bytes give a 96-bit number. It is read as unsigned, so a first byte of 0x80 or more does
  // not make it negative; its DER then takes a leading zero byte.
  uint8_t raw[12];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return a::BigInt::FromUnsigned(raw);
}

// hashed_message is the finished digest, not the data, and has to come from md. It is stored along
// with the OID and nonce for SanityCheckToken to compare with the token.
Result<TimeStampReq> NewRequest(const EVP_MD* md, ByteView hashed_message) {
  TimeStampReq req;
  req.hash_oid = HashOid(md);
  if (req.hash_oid.Empty()) return Fail("unknown digest algorithm");
  req.hashed_message.assign(hashed_message.begin(), hashed_message.end());
  req.nonce = MakeSerial();
  if (!req.nonce) return Fail("no random nonce could be drawn for the timestamp request");
  Bytes alg = a::Sequence(a::Concat(req.hash_oid.Encode(), a::Null()));
  Bytes imprint = a::Sequence(a::Concat(alg, a::OctetString(req.hashed_message)));
  // The optional policy is left out, and the last three bytes are the DER BOOLEAN TRUE of certReq,
  // which asks the authority to send its certificate. The nonce has to stand before it.
  Bytes body = a::Concat(a::Integer(1), imprint, req.nonce->Encode(), Bytes{0x01, 0x01, 0xff});
  req.der = a::Sequence(body);
  return req;
}

// Walks down from the ContentInfo again and checks no signature, so its result means something
// only once the token has been verified, as SanityCheckToken does first. The versions, policy and
// serial number are read just to reach the fields behind them.
Result<TstInfo> UnpackTokenInfo(ByteView token_der) {
  auto fail = [](const Error& e) { return std::unexpected(Error::Wrap(e, "unpack TSTInfo")); };
  auto h = OpenSignedData(token_der);
  if (!h) return fail(h.error());
  auto sd = h->Fields();
  if (!sd) return fail(sd.error());
  if (auto v = sd->ReadInteger(); !v) return fail(v.error());
  if (auto algs = sd->ExpectUniversal(a::tag::kSet); !algs) return fail(algs.error());
  auto encap = sd->EnterSequence();
  if (!encap) return fail(encap.error());
  if (auto t = encap->ReadOid(); !t) return fail(t.error());
  auto wrapper = encap->Expect(a::Class::kContext, 0);
  if (!wrapper) return fail(wrapper.error());
  auto econtent = encap->Enter(*wrapper);
  if (!econtent) return fail(econtent.error());
  auto octets = econtent->ReadOctetString();
  if (!octets) return fail(octets.error());
  Bytes content = std::move(*octets);
  // Has to come before the look at content[0]. A TSTInfo starts with the SEQUENCE tag 0x30, so a
  // first byte of 0x04 shows an extra OCTET STRING; one such layer is removed.
  if (content.empty()) return fail(Error("empty content"));
  if (content[0] == a::tag::kOctetString) {  // some authorities wrap the TSTInfo once more
    a::Reader again(content);
    auto inner = again.ReadOctetString();
    if (!inner) return fail(inner.error());
    content = std::move(*inner);
  }
  a::Reader top(content);
  auto info = top.EnterSequence();  // bytes after the TSTInfo are ignored
  if (!info) return fail(info.error());
  TstInfo out;
  if (auto v = info->ReadInteger(); !v) return fail(v.error());
  if (auto p = info->ReadOid(); !p) return fail(p.error());
  auto imprint = info->EnterSequence();
  if (!imprint) return fail(imprint.error());
  auto alg = imprint->EnterSequence();
  if (!alg) return fail(alg.error());
  auto oid = alg->ReadOid();
  if (!oid) return fail(oid.error());
  // The algorithm's parameters stay unread, so NULL and absent ones are both accepted.
  out.hash_oid = *oid;
  auto hashed = imprint->ReadOctetString();
  if (!hashed) return fail(hashed.error());
  out.hashed_message = std::move(*hashed);
  if (auto s = info->ReadInteger(); !s) return fail(s.error());
  auto gen = info->ExpectUniversal(a::tag::kGeneralizedTime);
  if (!gen) return fail(gen.error());
  auto when = a::DecodeTime(*gen);
  if (!when) return fail(when.error());
  out.gen_time = *when;
  // Accuracy, ordering and nonce are each optional and told apart by tag, so they must be asked
  // for in this order. With just a nonce present, the first two calls give nothing and the third
  // finds it.
  if (auto acc = info->Optional(a::Class::kUniversal, a::tag::kSequence); !acc) return fail(acc.error());
  if (auto ord = info->Optional(a::Class::kUniversal, a::tag::kBoolean); !ord) return fail(ord.error());
  auto nonce = info->Optional(a::Class::kUniversal, a::tag::kInteger);
  if (!nonce) return fail(nonce.error());
  if (*nonce) {
    auto n = a::DecodeInteger(**nonce);
    if (!n) return fail(n.error());
    out.nonce = *n;
  }
  return out;
}

Status TimeStampReq::SanityCheckToken(const Token& token, const Trust& trust) const {
  // Signature and trust come before the TSTInfo, so its fields are compared once it is known who
  // signed them. No expected content is set, because the authority writes the TSTInfo; its fields
  // are compared one by one instead.
  cms::ReplyExpectations want;
  want.content_type = kOidTstInfo;
  want.allow_zero_padding = false;
  want.check_embedded = false;
  auto v = cms::VerifySignReply(token.der, want);
  if (!v) return std::unexpected(v.error());
  if (auto s = CheckTrusted(*v, token, trust, SignerUsage::kRfc3161); !s) return s;
  auto info = UnpackTokenInfo(token.der);
  if (!info) return std::unexpected(info.error());
  // A token without a nonce counts as a mismatch when the request had one.
  if (nonce && (!info->nonce || *info->nonce != *nonce)) return Fail("request nonce mismatch");
  // The size test must come first, since CRYPTO_memcmp reads our length from both buffers: a
  // 20-byte imprint against our 32 bytes stops there. Comparing the OID refuses an equally long
  // digest of another algorithm.
  if (info->hashed_message.size() != hashed_message.size() ||
      CRYPTO_memcmp(info->hashed_message.data(), hashed_message.data(), hashed_message.size()) != 0 ||
      info->hash_oid != hash_oid) {
    return Fail("message imprint mismatch");
  }
  return {};
}

Result<Token> TimeStampReq::ParseResponse(ByteView body, const Trust& trust) const {
  auto unmarshal = [](const Error& e) { return std::unexpected(Error::Wrap(e, "pkcs9: unmarshalling response")); };
  a::Reader top(body);
  auto resp = top.EnterSequence();
  if (!resp) return unmarshal(resp.error());
  if (!top.Empty()) return Fail("pkcs9: trailing bytes in response");
  auto status = resp->EnterSequence();
  if (!status) return unmarshal(status.error());
  auto code = status->ReadSmallInt();
  if (!code) return unmarshal(code.error());
  Bytes fail_info;
  if (auto text = status->Optional(a::Class::kUniversal, a::tag::kSequence); !text) return unmarshal(text.error());
  auto bits = status->Optional(a::Class::kUniversal, a::tag::kBitString);
  if (!bits) return unmarshal(bits.error());
  // The first octet of a BIT STRING counts its unused bits and is dropped: content 05 20 is shown
  // as failureInfo=20.
  if (*bits && !(*bits)->content.empty()) fail_info.assign((*bits)->content.begin() + 1, (*bits)->content.end());
  auto token_el = resp->Optional(a::Class::kUniversal, a::tag::kSequence);
  if (!token_el) return unmarshal(token_el.error());
  // 0 is granted and 1 granted with modifications. This comes before the test for a missing token,
  // so a refusal reports the authority's status: status 2 with the bits above gives "request
  // denied: status=2 failureInfo=20".
  if (*code != 0 && *code != 1) {
    return Failf("pkcs9: request denied: status={} failureInfo={}", *code, common::HexLower(fail_info));
  }
  auto sanity = [](const Error& e) { return std::unexpected(Error::Wrap(e, "pkcs9: token sanity check failed")); };
  if (!*token_el) return sanity(Error("the reply holds no timestamp token"));
  auto token = ReadToken((*token_el)->full);
  if (!token) return unmarshal(token.error());
  if (auto s = SanityCheckToken(*token, trust); !s) return sanity(s.error());
  // Set after the checks, so gen_time comes from a verified TSTInfo.
  if (auto info = UnpackTokenInfo(token->der)) token->gen_time = info->gen_time;
  return token;
}

// ---- legacy Authenticode ----

Bytes LegacyRequestDer(ByteView encrypted_digest) {
  // ParseLegacyResponse builds the same OCTET STRING as the content it expects to be signed, so
  // the two must change together.
  Bytes content = a::Sequence(a::Concat(kOidData.Encode(), a::Explicit(0, a::OctetString(encrypted_digest))));
  return a::Sequence(a::Concat(kOidLegacyTimestampRequest.Encode(), content));
}

std::string NewLegacyRequest(ByteView encrypted_digest) { return Base64Encode(LegacyRequestDer(encrypted_digest)); }

// Converts the whole reply to DER first, so the pieces cut out below carry definite lengths. It
// then lists the SignedData fields and picks from that list, where ReadToken reads them in
// sequence.
Result<Token> ParseSignResponseBER(ByteView ber) {
  constexpr const char* kBerFail = "ParseGlobalSignResponse ber decode fail";
  auto der = a::BerToDer(ber);
  if (!der) return Fail(der.error(), kBerFail);
  size_t used = 0;
  auto top = a::ParseElement(*der, &used);
  if (!top) return Fail(top.error(), kBerFail);
  std::vector<a::RawElement> children;
  for (a::Reader r(top->content); !r.Empty();) {
    auto c = r.Next();
    if (!c) return Fail(c.error(), kBerFail);
    children.push_back(std::move(*c));
  }
  if (children.size() != 2) {
    // What an unknown reply looked like, within reason: a hostile one may be large.
    spdlog::error("the globalsign's timestamp: {}{}", common::HexLower(ber.first(std::min<size_t>(ber.size(), 512))),
                  ber.size() > 512 ? "..." : "");
    return Fail("Cannot parse the timestamp of GlobalSign");
  }
  if (!children[0].IsUniversal(a::tag::kOid)) return Fail("Unsupported timestamp format");
  auto type = a::DecodeOid(children[0]);
  if (!type) return Fail(type.error(), "Parse contentType fail");
  if (*type != kOidSignedData) return Fail("Incorrected timestamp type: " + type->ToString());
  std::vector<a::RawElement> fields;
  {
    // An empty wrapper leaves `fields` empty, and the size test below refuses it.
    a::Reader w(children[1].content);
    if (!w.Empty()) {
      auto sd = w.Next();
      if (!sd) return Fail(sd.error(), kBerFail);
      for (a::Reader r(sd->content); !r.Empty();) {
        auto c = r.Next();
        if (!c) return Fail(c.error(), kBerFail);
        fields.push_back(std::move(*c));
      }
    }
  }
  // Taken by tag: [0] is the certificate set, the last field the signer set; a [1] CRL set between
  // them must not be read as signers.
  const a::RawElement* certs = nullptr;
  for (const auto& f : fields)
    if (f.Is(a::Class::kContext, 0) && f.constructed) certs = &f;
  // Five fields are the version, digest algorithms, content, [0] certificates and signers; with a
  // CRL set there are six, and the signers are still last.
  if (fields.size() < 5 || !certs || !fields.back().IsUniversal(a::tag::kSet)) {
    spdlog::error("Incorrected timestamp signedata: {}", fields.size());
    return Fail("Incorrected timestamp signedata");
  }
  size_t n = 0;
  auto signer = a::ParseElement(fields.back().content, &n);
  if (!signer) return Fail(signer.error(), "parse signerinfo of timestamp fail");
  if (!signer->IsUniversal(a::tag::kSequence)) {
    return Fail(a::StructureError("signer info is not a SEQUENCE"), "parse signerinfo of timestamp fail");
  }
  Token t;
  // `used` is the length of the first element, so anything after it is cut off.
  t.der.assign(der->begin(), der->begin() + static_cast<std::ptrdiff_t>(used));
  t.certificates = certs->content;
  t.signer_info = signer->full;
  return t;
}

Result<Token> DecodeLegacyResponse(ByteView body) {
  // Base64 text holds no zero bytes, so trimming them loses no data; a body of nothing but zeros
  // becomes empty text.
  size_t end = body.size();
  while (end > 0 && body[end - 1] == 0) --end;
  auto decoded = Base64Decode(std::string_view(reinterpret_cast<const char*>(body.data()), end));
  if (!decoded) return Fail(decoded.error(), "ParseLegacyResponse decode string fail");
  // 30 80 is a SEQUENCE of indefinite length, which DER does not allow. A reply starting 30 82
  // goes to ReadToken instead. The size test guards both index reads.
  if (decoded->size() >= 2 && (*decoded)[0] == 0x30 && (*decoded)[1] == 0x80) return ParseSignResponseBER(*decoded);
  auto token = ReadToken(*decoded);
  if (!token) return Fail(token.error(), "ParseLegacyResponse asn1 unmarshal fail");
  return token;
}

Result<Token> ParseLegacyResponse(ByteView body, ByteView encrypted_digest, const Trust& trust) {
  auto token = DecodeLegacyResponse(body);
  if (!token) return token;
  cms::ReplyExpectations want;
  want.content_type = kOidData;
  // The legacy protocol has no nonce, so this content is what binds the reply to our signature: a
  // valid counter-signature over another value is refused.
  want.content = Str(a::OctetString(encrypted_digest));
  want.allow_zero_padding = false;
  want.check_embedded = false;
  auto v = cms::VerifySignReply(token->der, want);
  if (!v) return Fail(v.error(), "the legacy timestamp is not a valid signature over our signature value");
  if (auto s = CheckTrusted(*v, *token, trust, SignerUsage::kLegacy); !s) return std::unexpected(s.error());
  return token;
}

}  // namespace common::tsp
