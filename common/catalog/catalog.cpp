/*
 * Reads, strips, compares and builds catalogs. Parse walks the SignedData in field order and keeps
 * the CTL's bytes with the counts of certificates and signers; ParseBer tries it first and
 * converts from BER if that fails. Build encodes members into entries, UnsignedFromEntries puts
 * them in a CTL, and Unsigned wraps a CTL in a SignedData without signers. CheckSigned compares a
 * returned CTL with the one sent.
 */
#include "common/catalog/catalog.h"

#include <algorithm>

#include "common/asn1/asn1.h"
#include "common/pe/pe.h"

namespace common::catalog {

namespace {

namespace a = common::asn1;

const a::Oid kSignedData{1, 2, 840, 113549, 1, 7, 2};
const a::Oid kCatalogList{1, 3, 6, 1, 4, 1, 311, 12, 1, 1};
const a::Oid kMemberListV1{1, 3, 6, 1, 4, 1, 311, 12, 1, 2};

Error Malformed(const Error& cause, const std::string& what) {
  return Error::Wrap(cause, what).WithKind(kMalformed);
}
Error Malformed(std::string text) { return Error(std::move(text)).WithKind(kMalformed); }

std::string Str(const a::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

Result<Catalog> Parse(std::span<const uint8_t> der) {
  size_t used = 0;
  auto top = a::ParseElement(der, &used);
  if (!top) return std::unexpected(Malformed(top.error(), "not a catalog"));
  // `used` is where the first element ends, so just the bytes behind it are tested; zeros there
  // pass as padding.
  if (std::any_of(der.begin() + static_cast<long>(used), der.end(), [](uint8_t b) { return b != 0; })) {
    return std::unexpected(Malformed("not a catalog: trailing data after its signed data"));
  }
  if (!top->IsUniversal(a::tag::kSequence)) return std::unexpected(Malformed("not a catalog: no content info"));
  auto fail = [](const Error& e) { return std::unexpected(Malformed(e, "not a catalog")); };
  a::Reader ci(top->content);
  auto type = ci.ReadOid();
  if (!type) return fail(type.error());
  if (*type != kSignedData) return std::unexpected(Malformed("not a catalog: not PKCS#7 signed data"));
  auto wrap = ci.Expect(a::Class::kContext, 0);
  if (!wrap) return fail(wrap.error());
  if (auto end = ci.ExpectEnd(); !end) return fail(end.error());
  auto inner = ci.Enter(*wrap);
  if (!inner) return fail(inner.error());
  auto sd = inner->EnterSequence();
  if (!sd) return fail(sd.error());
  if (auto end = inner->ExpectEnd(); !end) return fail(end.error());
  // The version and the digest algorithms are stepped over: their form is checked, their values
  // are not kept.
  if (auto v = sd->ReadSmallInt(); !v) return fail(v.error());
  if (auto algs = sd->ExpectUniversal(a::tag::kSet); !algs) return fail(algs.error());
  auto content = sd->EnterSequence();
  if (!content) return fail(content.error());
  auto ctype = content->ReadOid();
  if (!ctype) return fail(ctype.error());
  if (ctype->ToString() != kCtlOid) {
    return std::unexpected(Malformed("not a catalog: its content is " + ctype->ToString() + ", not a trust list"));
  }
  auto cwrap = content->Expect(a::Class::kContext, 0);
  if (!cwrap) return fail(cwrap.error());
  auto creader = content->Enter(*cwrap);
  if (!creader) return fail(creader.error());
  auto ctl = creader->ExpectUniversal(a::tag::kSequence);
  if (!ctl) return fail(ctl.error());
  if (auto end = creader->ExpectEnd(); !end) return fail(end.error());
  Catalog c;
  // Kept with its tag and length, because Unsigned writes these bytes out again and CheckSigned
  // compares them.
  c.ctl = Str(ctl->Encode());
  // An absent certificate field is no error and leaves the count at zero.
  auto certs = sd->Optional(a::Class::kContext, 0);
  if (!certs) return fail(certs.error());
  if (*certs) {
    auto r = sd->Enter(**certs);
    if (!r) return fail(r.error());
    for (; !r->Empty(); ++c.certificates)
      if (auto e = r->Next(); !e) return fail(e.error());
  }
  if (auto crls = sd->Optional(a::Class::kContext, 1); !crls) return fail(crls.error());
  auto signers = sd->EnterSet();
  if (!signers) return fail(signers.error());
  // An empty signer set is accepted and counts as zero, since that is what Unsigned writes;
  // CheckSigned is where it is refused.
  for (; !signers->Empty(); ++c.signers)
    if (auto e = signers->ExpectUniversal(a::tag::kSequence); !e) return fail(e.error());
  if (auto end = sd->ExpectEnd(); !end) return fail(end.error());
  return c;
}

Result<Catalog> ParseBer(std::span<const uint8_t> in, std::string* der) {
  // DER is taken as it is: nothing is re-encoded that does not need it.
  if (auto c = Parse(in)) {
    if (der) der->assign(in.begin(), in.end());
    return c;
  }
  // The error of the first attempt is dropped: the caller sees the one from the conversion or from
  // the second Parse.
  auto d = a::BerToDer(in);
  if (!d) return std::unexpected(Malformed(d.error(), "not a catalog"));
  auto c = Parse(a::ByteView(*d));
  // `der` is written on success alone, here as above, so a failed call leaves the caller's string
  // as it was.
  if (c && der) *der = Str(*d);
  return c;
}

// The fields come in the order Parse reads them. Digest algorithms and signers are required sets
// and are written empty, while the optional certificates and revocation lists are left out
// altogether.
std::string Unsigned(const Catalog& c) {
  const a::Bytes content = a::Sequence(a::Concat(a::Oid(kCtlOid).Encode(), a::Explicit(0, a::View(c.ctl))));
  const a::Bytes sd = a::Sequence(a::Concat(a::Integer(1), a::Set({}), content, a::Set({})));
  return Str(a::Sequence(a::Concat(kSignedData.Encode(), a::Explicit(0, sd))));
}

// A reply that does not parse gives kMalformed; one that parses but has no signer or another CTL
// gives kMismatch.
Result<Catalog> CheckSigned(const Catalog& sent, std::span<const uint8_t> reply) {
  auto got = ParseBer(reply);
  if (!got) return std::unexpected(Error::Wrap(got.error(), "the signed catalog").WithKind(kMalformed));
  if (got->signers == 0) return std::unexpected(Error("the signed catalog has no signer").WithKind(kMismatch));
  // ParseBer yields the CTL in definite-length form, so a reply that arrives in BER can still
  // match byte for byte.
  if (got->ctl != sent.ctl) {
    return std::unexpected(Error("the signed catalog lists other files than the catalog sent").WithKind(kMismatch));
  }
  return got;
}

// `entries` must be complete encoded entries laid end to end; an empty run gives an empty list.
// Members depends on the order used here: it takes the second SEQUENCE after the usage as the
// entries, the first being the algorithm.
std::string UnsignedFromEntries(std::span<const uint8_t> list_identifier, std::chrono::sys_seconds this_update,
                                std::span<const uint8_t> entries) {
  const a::Bytes ctl = a::Sequence(a::Concat(a::Sequence(kCatalogList.Encode()), a::OctetString(list_identifier),
                                             a::UtcTime(this_update),
                                             a::Sequence(a::Concat(kMemberListV1.Encode(), a::Null())),
                                             a::Sequence(entries)));
  // Setting `ctl` is enough, as Unsigned reads no other field.
  Catalog c;
  c.ctl = Str(ctl);
  return Unsigned(c);
}

// Each member becomes one entry: its raw SHA-1 as identifier, then a set of two attributes, the
// file name and the indirect data. The first bad member ends the build with an error.
Result<std::string> Build(const std::vector<Member>& members, std::span<const uint8_t> list_identifier,
                          std::chrono::sys_seconds this_update) {
  const a::Oid kNameValue{1, 3, 6, 1, 4, 1, 311, 12, 2, 1};
  const a::Oid kSpcIndirectData{1, 3, 6, 1, 4, 1, 311, 2, 1, 4};
  // 1.3.6.1.4.1.311.2.1.25 SPC_CAB_DATA: the indirect data of a flat file.
  static constexpr std::string_view kCabData("\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x19", 12);
  a::Bytes entries;
  for (const Member& m : members) {
    // The span made below has a fixed length of 20, so a shorter string would be read past its
    // end.
    if (m.sha1.size() != 20) return Fail("a catalog member needs its 20-byte SHA-1");
    // "File" = the member's name in UTF-16LE with its terminating zero.
    a::Bytes name16;
    // The low byte goes first: "A" (0x41) becomes 41 00. The attribute's own name, "File", is a
    // BMPString instead.
    for (char16_t ch : std::u16string(m.name.begin(), m.name.end())) {
      name16.push_back(static_cast<uint8_t>(ch));
      name16.push_back(static_cast<uint8_t>(ch >> 8));
    }
    name16.insert(name16.end(), {0, 0});
    const a::Bytes name_value =
        a::Sequence(a::Concat(a::BmpString("File"), a::Integer(0x10010001), a::OctetString(name16)));
    auto indirect = pe::IndirectData(kCabData, pe::ObsoleteFileLink(), EVP_sha1(),
                                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.sha1.data()), 20));
    if (!indirect) return std::unexpected(indirect.error());
    const a::Bytes attrs =
        a::Set(a::Concat(a::Sequence(a::Concat(kNameValue.Encode(), a::Set(name_value))),
                         a::Sequence(a::Concat(kSpcIndirectData.Encode(), a::Set(a::View(*indirect))))));
    // The identifier repeats the digest that the indirect data carries.
    a::Append(entries, a::Sequence(a::Concat(a::OctetString(a::View(m.sha1)), attrs)));
  }
  return UnsignedFromEntries(list_identifier, this_update, entries);
}

}  // namespace common::catalog
