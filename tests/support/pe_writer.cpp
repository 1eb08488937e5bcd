/*
 * Writes a one-section PE image field by field and edits the certificate table at the end of a
 * signed one. MakePe() works out every size first and fills a zeroed buffer, so a field it does
 * not write stays 0. The two certificate functions change only bytes from the table's start
 * onwards, so the header offsets they parsed earlier remain valid. Both finish in FixTable(),
 * which sets the table size before the checksum, because the checksum covers that size.
 */
#include "tests/support/pe_writer.h"

#include "common/pe/pe.h"

namespace testpe {

namespace {

constexpr uint32_t kFileAlign = 0x200;
constexpr uint32_t kSectionAlign = 0x1000;
constexpr uint32_t kPeOffset = 0x80;

// Rounds up to a multiple of `a` and leaves exact multiples alone: 0x1B0 becomes 0x200, and 0x200
// stays.
uint32_t AlignUp(size_t v, uint32_t a) { return static_cast<uint32_t>((v + a - 1) / a * a); }

// Little-endian writes into a borrowed vector. Nothing here grows it or checks bounds, so it must
// already reach past the last byte written.
struct Out {
  std::vector<uint8_t>& b;
  void U8(size_t at, uint8_t v) { b[at] = v; }
  void U16(size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  void U32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  void U64(size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
};

}  // namespace

std::vector<uint8_t> MakePe(bool pe32plus, size_t extra_bytes) {
  // The fixed fields take 112 or 96 bytes, and 16 directories of 8 bytes follow: 240 or 224 in
  // all.
  const uint16_t opt_size = pe32plus ? 0xF0 : 0xE0;
  const size_t coff = kPeOffset + 4;
  const size_t opt = coff + 20;
  const size_t sect = opt + opt_size;
  const uint32_t headers = AlignUp(sect + 40, kFileAlign);
  const size_t code_size = 1 + extra_bytes;
  const uint32_t raw_size = AlignUp(code_size, kFileAlign);
  const uint32_t virt_size = static_cast<uint32_t>(code_size);
  // The headers take the first 0x1000 of memory and the code starts after them. With no extra
  // bytes this is 0x2000, while the file has only 0x400.
  const uint32_t image_size = kSectionAlign + AlignUp(virt_size, kSectionAlign);

  std::vector<uint8_t> b(headers + raw_size, 0);
  Out o{b};
  // DOS header: "MZ", e_lfanew.
  o.U16(0, 0x5A4D);
  o.U16(2, 0x90);
  o.U16(4, 3);
  o.U16(8, 4);
  o.U16(0x10, 0xFFFF);
  o.U16(0x18, 0x40);
  o.U32(0x3C, kPeOffset);
  // PE signature and COFF header.
  o.U32(kPeOffset, 0x00004550);
  o.U16(coff + 0, pe32plus ? 0x8664 : 0x014C);
  o.U16(coff + 2, 1);           // sections
  o.U32(coff + 4, 0x5F5E1000);  // time stamp (fixed, so images are reproducible)
  o.U16(coff + 16, opt_size);
  o.U16(coff + 18, pe32plus ? 0x0022 : 0x0102);  // executable; large-address-aware / 32-bit machine
  // Optional header.
  o.U16(opt + 0, pe32plus ? 0x20B : 0x10B);
  o.U8(opt + 2, 14);
  o.U32(opt + 4, raw_size);       // SizeOfCode
  o.U32(opt + 16, kSectionAlign);  // AddressOfEntryPoint
  o.U32(opt + 20, kSectionAlign);  // BaseOfCode
  size_t p;
  if (pe32plus) {
    o.U64(opt + 24, 0x140000000ULL);
    p = opt + 32;
  } else {
    o.U32(opt + 24, kSectionAlign);  // BaseOfData
    o.U32(opt + 28, 0x400000);
    // PE32 has BaseOfData and a 4-byte image base where PE32+ has one 8-byte base, so both layouts
    // meet again at opt + 32.
    p = opt + 32;
  }
  o.U32(p + 0, kSectionAlign);
  o.U32(p + 4, kFileAlign);
  o.U16(p + 8, 6);   // OS version
  o.U16(p + 16, 6);  // subsystem version
  o.U32(p + 24, image_size);
  o.U32(p + 28, headers);
  // p + 32: CheckSum (0: osslsigncode writes it)
  o.U16(p + 36, 3);       // console subsystem
  o.U16(p + 38, 0x8140);  // NX compatible, terminal-server aware, dynamic base
  // The four stack and heap sizes are 8 bytes each in PE32+ and 4 in PE32, so q moves on by 32 or
  // 16.
  size_t q = p + 40;
  if (pe32plus) {
    o.U64(q + 0, 0x100000);
    o.U64(q + 8, 0x1000);
    o.U64(q + 16, 0x100000);
    o.U64(q + 24, 0x1000);
    q += 32;
  } else {
    o.U32(q + 0, 0x100000);
    o.U32(q + 4, 0x1000);
    o.U32(q + 8, 0x100000);
    o.U32(q + 12, 0x1000);
    q += 16;
  }
  o.U32(q + 4, 16);  // NumberOfRvaAndSizes; the 16 directories follow, all empty
  // Section header ".text".
  const char name[8] = {'.', 't', 'e', 'x', 't', 0, 0, 0};
  for (int i = 0; i < 8; ++i) o.U8(sect + static_cast<size_t>(i), static_cast<uint8_t>(name[i]));
  o.U32(sect + 8, virt_size);
  o.U32(sect + 12, kSectionAlign);
  o.U32(sect + 16, raw_size);
  o.U32(sect + 20, headers);
  o.U32(sect + 36, 0x60000020);  // code, execute, read
  // Code: "ret", then filler.
  b[headers] = 0xC3;
  // The length goes into the seed, so images of different sizes also differ in their filler.
  // Unsigned arithmetic wraps, and the top byte is used because the low bits of such a generator
  // repeat quickly.
  uint32_t x = 0x12345678u ^ static_cast<uint32_t>(extra_bytes);
  for (size_t i = 1; i < code_size; ++i) {
    x = x * 1664525u + 1013904223u;
    b[headers + i] = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

bool FixChecksum(std::vector<uint8_t>& image) {
  auto h = common::pe::ParseHeader(image, image.size());
  if (!h) return false;
  // The PE checksum is defined without its own field, so those four bytes are given as a range.
  common::pe::ChecksumAccumulator sum({{h->checksum_offset, h->checksum_offset + 4ull}});
  sum.Update(0, image);
  Out{image}.U32(h->checksum_offset, sum.Finish(image.size()));
  return true;
}

namespace {

// The table's size and the checksum after a change of the table.
void FixTable(std::vector<uint8_t>& image, const common::pe::Header& h) {
  // The directory entry holds the table's file offset and then its size. Only the size changes, as
  // the table still starts at sig_pos.
  Out{image}.U32(h.cert_entry_offset + 4, static_cast<uint32_t>(image.size() - h.sig_pos));
  FixChecksum(image);
}

}  // namespace

bool AddCertificateEntry(std::vector<uint8_t>& image, std::span<const uint8_t> pkcs7) {
  auto h = common::pe::ParseHeader(image, image.size());
  if (!h || !h->Signed()) return false;
  // Entries start on 8-byte boundaries of the table.
  image.resize(h->sig_pos + (image.size() - h->sig_pos + 7) / 8 * 8, 0);
  const std::string entry = common::pe::WinCertificate(pkcs7);
  image.insert(image.end(), entry.begin(), entry.end());
  FixTable(image, *h);
  return true;
}

bool KeepCertificateEntry(std::vector<uint8_t>& image, size_t index) {
  auto h = common::pe::ParseHeader(image, image.size());
  if (!h || !h->Signed()) return false;
  // Each entry's dwLength, the next one on the following 8-byte boundary.
  size_t at = h->sig_pos;
  for (size_t i = 0; i < index && at + 8 <= image.size(); ++i) {
    // The top byte is widened to unsigned first, since shifting it as an int could reach the sign
    // bit.
    const uint32_t len = image[at] | (image[at + 1] << 8) | (image[at + 2] << 16) | (uint32_t{image[at + 3]} << 24);
    at += (len + 7) / 8 * 8;
  }
  if (at + 8 > image.size()) return false;
  const uint32_t len = image[at] | (image[at + 1] << 8) | (image[at + 2] << 16) | (uint32_t{image[at + 3]} << 24);
  // A length below 8 cannot even cover the entry's own header. Every failure returns before the
  // image is changed.
  if (len < 8 || len > image.size() - at) return false;
  // Copied out first, because the resize below cuts off the whole table, this entry included.
  std::vector<uint8_t> entry(image.begin() + static_cast<ptrdiff_t>(at), image.begin() + static_cast<ptrdiff_t>(at + len));
  entry.resize((entry.size() + 7) / 8 * 8, 0);
  image.resize(h->sig_pos);
  image.insert(image.end(), entry.begin(), entry.end());
  FixTable(image, *h);
  return true;
}

}  // namespace testpe
