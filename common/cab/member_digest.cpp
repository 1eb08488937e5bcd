/*
 * Digests a cabinet as it stands. One with a signature header goes through DigestPass; one without
 * has its head and then its body fed to a single Digester in file order.
 */
#include "common/cab/cab.h"
#include "common/digest.h"
#include "common/fanout_read.h"

namespace common::cab {

Result<std::string> MemberDigest(int fd, const Layout& l, const EVP_MD* md) {
  if (l.sig) {
    DigestPassOptions o;
    o.md = md;
    auto d = DigestPass(fd, l, o);
    if (!d) return std::unexpected(d.error());
    return d->digest;
  }
  Digester d(md);
  const std::string_view head(l.head);
  const uint64_t folders_end = uint64_t{kHeaderSize} + uint64_t{kFolderSize} * l.header.num_folders;
  // Guards the substr calls below, which would throw or come up short on a truncated head.
  if (head.size() < folders_end) return Fail("cabinet header is short");
  if (auto u = d.Update(head.substr(0, 4)); !u) return std::unexpected(u.error());
  if (auto u = d.Update(head.substr(8, kHeaderSize - 8)); !u) return std::unexpected(u.error());
  if (auto u = d.Update(head.substr(kHeaderSize, folders_end - kHeaderSize)); !u) return std::unexpected(u.error());
  const uint64_t begin = l.header.offset_files, end = l.header.total_size;
  std::vector<ChunkConsumer> consumers = {[&](uint64_t off, std::span<const uint8_t> c) -> Status {
    // A chunk may straddle the first CFFILE: with begin 44, 100 bytes at offset 0 skip 44 and feed
    // 56.
    if (off + c.size() <= begin) return {};
    const uint64_t skip = off < begin ? begin - off : 0;
    return d.Update(std::string_view(reinterpret_cast<const char*>(c.data()) + skip, c.size() - skip));
  }};
  if (auto r = FanOutRead(fd, end, consumers); !r) return std::unexpected(r.error());
  return d.Final();
}

}  // namespace common::cab
