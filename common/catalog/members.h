#pragma once
// The members a catalog lists, read from its trust list, and the writer of a catalog's trust list from
// members whose attributes the caller made. Readers: the platform's catalog database (which member vouches
// for a file) and the catalog writer's tests. Writer: the platform's catalog writer.
//
// A member (CTL entry) is SEQUENCE { OCTET STRING identifier, SET OF attribute }, attributes being
//   CAT_NAMEVALUE   1.3.6.1.4.1.311.12.2.1 { BMPString name, INTEGER flags, OCTET STRING value }
//   CAT_MEMBERINFO  1.3.6.1.4.1.311.12.2.2 { BMPString subject-type GUID text, INTEGER version }
//   SPC_INDIRECT_DATA 1.3.6.1.4.1.311.2.1.4 { SpcIndirectDataContent }
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/catalog/catalog.h"
#include "common/error.h"

namespace common::catalog {

struct NameValue {
  std::u16string name;
  uint32_t flags = 0;
  std::string value;  // raw bytes (for "File": UTF-16LE with its terminating NUL)
};

struct MemberEntry {
  std::string identifier;                  // the entry's identifier octets
  std::vector<NameValue> attributes;       // CAT_NAMEVALUE attributes in order
  std::optional<std::u16string> subject_guid;  // CAT_MEMBERINFO
  int64_t version = 0;
  std::string indirect_data;               // full DER of SpcIndirectDataContent; empty when absent
  std::string digest_oid;                  // its digest algorithm, dotted
  std::string digest;                      // its digest octets
};

// Every member of a parsed catalog, in list order. Attributes of other types are skipped.
Result<std::vector<MemberEntry>> Members(const Catalog& c);

// A member's "File" name (the UTF-16LE value up to its NUL); empty when it has none.
std::u16string FileName(const MemberEntry& m);

// A new unsigned catalog listing `members`, each written from identifier, name values, member info (when
// `subject_guid` is set) and indirect data (when not empty), in that order.
Result<std::string> BuildEntries(const std::vector<MemberEntry>& members, std::span<const uint8_t> list_identifier,
                                 std::chrono::sys_seconds this_update);

}  // namespace common::catalog
