/*
 * Turns a catalog's CTL into MemberEntry records and such records back into a catalog. Members
 * finds the entry list and hands each known attribute to its reader; name values accumulate, while
 * a repeated member info or indirect data replaces the earlier one. FileName searches the records,
 * and BuildEntries encodes them and leaves the wrapping to UnsignedFromEntries. Byte order differs
 * by place: BMPStrings have the high byte first, the "File" value the low byte.
 */
#include "common/catalog/members.h"

#include "common/asn1/asn1.h"
#include "common/pe/pe.h"

namespace common::catalog {

namespace {

namespace a = common::asn1;

const a::Oid kNameValue{1, 3, 6, 1, 4, 1, 311, 12, 2, 1};
const a::Oid kMemberInfo{1, 3, 6, 1, 4, 1, 311, 12, 2, 2};
const a::Oid kSpcIndirectData{1, 3, 6, 1, 4, 1, 311, 2, 1, 4};

std::string Str(const a::Bytes& b) { return std::string(b.begin(), b.end()); }

Error Bad(const Error& cause, std::string what) { return Error::Wrap(cause, std::move(what)).WithKind(kMalformed); }

// Takes the content without its tag. The bytes 00 46 give 0x0046, "F"; an odd last byte is
// dropped.
std::u16string FromBmp(const a::Bytes& b) {
  std::u16string out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(static_cast<char16_t>((b[i] << 8) | b[i + 1]));
  return out;
}

// The reverse of FromBmp, but the result is a whole element with tag and length.
a::Bytes ToBmp(const std::u16string& s) {
  a::Bytes v;
  for (char16_t ch : s) {
    v.push_back(static_cast<uint8_t>(ch >> 8));
    v.push_back(static_cast<uint8_t>(ch));
  }
  return a::Tlv(a::Class::kUniversal, false, a::tag::kBmpString, v);
}

// Reads one value from the attribute's set. The entry is appended once the whole sequence has
// parsed, so a failure leaves `m` unchanged.
Status ReadNameValue(a::Reader& values, MemberEntry& m) {
  auto nv = values.EnterSequence();
  if (!nv) return std::unexpected(nv.error());
  auto name = nv->ExpectUniversal(a::tag::kBmpString);
  if (!name) return std::unexpected(name.error());
  auto flags = nv->ReadSmallInt();
  if (!flags) return std::unexpected(flags.error());
  auto value = nv->ReadOctetString();
  if (!value) return std::unexpected(value.error());
  if (auto e = nv->ExpectEnd(); !e) return e;
  m.attributes.push_back({FromBmp(name->content), static_cast<uint32_t>(*flags), Str(*value)});
  return {};
}

// Assigns both fields after both have been read. Setting subject_guid, even to an empty text, is
// what makes BuildEntries write this attribute again.
Status ReadMemberInfo(a::Reader& values, MemberEntry& m) {
  auto mi = values.EnterSequence();
  if (!mi) return std::unexpected(mi.error());
  auto guid = mi->ExpectUniversal(a::tag::kBmpString);
  if (!guid) return std::unexpected(guid.error());
  auto version = mi->ReadSmallInt();
  if (!version) return std::unexpected(version.error());
  m.subject_guid = FromBmp(guid->content);
  m.version = *version;
  return {};
}

Status ReadIndirect(a::Reader& values, MemberEntry& m) {
  auto ind = common::pe::ReadIndirectData(values);
  if (!ind) return std::unexpected(ind.error());
  // The full encoding is kept so that BuildEntries can write it back unchanged.
  m.indirect_data = Str(ind->full);
  m.digest_oid = ind->digest_oid.ToString();
  m.digest = Str(ind->digest);
  return {};
}

}  // namespace

Result<std::vector<MemberEntry>> Members(const Catalog& c) {
  a::Reader top(a::View(c.ctl));
  auto ctl = top.EnterSequence();
  if (!ctl) return std::unexpected(Bad(ctl.error(), "catalog trust list"));
  // SubjectUsage, optional ListIdentifier, optional SequenceNumber, ThisUpdate, optional NextUpdate,
  // SubjectAlgorithm, then the optional entries: the entries are the SEQUENCE after the algorithm.
  auto usage = ctl->ExpectUniversal(a::tag::kSequence);
  if (!usage) return std::unexpected(Bad(usage.error(), "catalog trust list"));
  // The usage is already consumed, so counting starts behind it: the algorithm is SEQUENCE 1 and
  // the entries are 2. The optional fields between are of other types and do not count.
  std::optional<a::RawElement> entries;
  int sequences = 0;
  while (!ctl->Empty()) {
    auto e = ctl->Next();
    if (!e) return std::unexpected(Bad(e.error(), "catalog trust list"));
    if (e->IsUniversal(a::tag::kSequence) && ++sequences == 2) {
      entries = std::move(*e);
      break;
    }
  }
  std::vector<MemberEntry> out;
  // A list without entries is valid and gives no members rather than an error.
  if (!entries) return out;
  a::Reader list(entries->content);
  while (!list.Empty()) {
    auto entry = list.EnterSequence();
    if (!entry) return std::unexpected(Bad(entry.error(), "catalog member"));
    MemberEntry m;
    auto id = entry->ReadOctetString();
    if (!id) return std::unexpected(Bad(id.error(), "catalog member"));
    m.identifier = Str(*id);
    // An entry may end after its identifier; the other fields then keep their defaults.
    if (!entry->Empty()) {
      auto attrs = entry->EnterSet();
      if (!attrs) return std::unexpected(Bad(attrs.error(), "catalog member"));
      while (!attrs->Empty()) {
        auto at = a::ReadAttribute(*attrs);
        if (!at) return std::unexpected(Bad(at.error(), "catalog member attribute"));
        // Starts out as success, so an attribute of another type matches no branch and is passed
        // over.
        Status s;
        if (at->type == kNameValue) s = ReadNameValue(at->values, m);
        else if (at->type == kMemberInfo) s = ReadMemberInfo(at->values, m);
        else if (at->type == kSpcIndirectData) s = ReadIndirect(at->values, m);
        if (!s) return std::unexpected(Bad(s.error(), "catalog member attribute " + at->type.ToString()));
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The first "File" attribute decides, even when its value is empty.
std::u16string FileName(const MemberEntry& m) {
  for (const auto& nv : m.attributes) {
    if (nv.name != u"File") continue;
    std::u16string name;
    for (size_t i = 0; i + 1 < nv.value.size(); i += 2) {
      // 41 00 gives 0x0041. The casts to uint8_t matter where char is signed: a byte of 0x80 or
      // more would otherwise extend its sign into the high half.
      auto ch = static_cast<char16_t>(static_cast<uint8_t>(nv.value[i]) | (static_cast<uint8_t>(nv.value[i + 1]) << 8));
      if (ch == 0) break;
      name.push_back(ch);
    }
    return name;
  }
  return {};
}

// Writes from indirect_data and does not look at digest or digest_oid, so a caller that changes a
// digest must encode indirect_data anew. Identifiers are written as given, with no check of length
// or duplicates.
Result<std::string> BuildEntries(const std::vector<MemberEntry>& members, std::span<const uint8_t> list_identifier,
                                 std::chrono::sys_seconds this_update) {
  a::Bytes entries;
  for (const MemberEntry& m : members) {
    a::Bytes attrs;
    for (const NameValue& nv : m.attributes) {
      const a::Bytes value = a::Sequence(a::Concat(ToBmp(nv.name), a::Integer(nv.flags), a::OctetString(a::View(nv.value))));
      a::Append(attrs, a::Sequence(a::Concat(kNameValue.Encode(), a::Set(value))));
    }
    if (m.subject_guid) {
      const a::Bytes value = a::Sequence(a::Concat(ToBmp(*m.subject_guid), a::Integer(m.version)));
      a::Append(attrs, a::Sequence(a::Concat(kMemberInfo.Encode(), a::Set(value))));
    }
    if (!m.indirect_data.empty())
      a::Append(attrs, a::Sequence(a::Concat(kSpcIndirectData.Encode(), a::Set(a::View(m.indirect_data)))));
    // The set is written even when it is empty, so a member without attributes still has both
    // parts of an entry.
    a::Append(entries, a::Sequence(a::Concat(a::OctetString(a::View(m.identifier)), a::Set(attrs))));
  }
  return UnsignedFromEntries(list_identifier, this_update, entries);
}

}  // namespace common::catalog
