// APK Signature Scheme v2: the chunked digest, checking a server's signing block, placing it.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/process.h"
#include "common/zip/apk.h"
#include "tests/common/zip/zip_support.h"
#include "tests/support/testpki.h"

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
namespace apk = common::apk;
namespace zip = common::zip;

namespace {

// The length is given because the data contains zero bytes; without it the string would end after
// the first byte.
const std::string kAndroidManifest("\x03\x00\x08\x00\x08\x00\x00\x00", 8);

std::string Sha1Hex(X509* cert) {
  std::string t = testpki::Sha1Thumbprint(cert);
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

TEST(ApkDigest, ChunkCounts) {
  struct Case {
    size_t section1;
    uint32_t chunks;  // with one byte each for sections 2 and 3
  };
  // Each section is cut into chunks of 1 MiB by itself, and a started chunk counts. So (1 << 20) +
  // 1 bytes make 2 chunks, plus one for each of the other two sections: 4. An empty first section
  // adds none, which leaves 2.
  for (const Case& c : {Case{0, 2}, Case{1, 3}, Case{1 << 20, 3}, Case{(1 << 20) + 1, 4}, Case{3 << 20, 5}}) {
    SCOPED_TRACE(c.section1);
    apk::MerkleHasher h(EVP_sha256());
    const std::string data(c.section1, 'x');
    // Fed in uneven pieces: chunking must not depend on how the bytes arrive.
    for (size_t at = 0; at < data.size(); at += 300007)
      ASSERT_TRUE(h.Write(zip::AsBytes(std::string_view(data).substr(at, 300007))).has_value());
    // Ending the section closes its last, partly filled chunk; otherwise the next section's bytes
    // would run into it.
    ASSERT_TRUE(h.EndSection().has_value());
    ASSERT_TRUE(h.Write(zip::AsBytes("c")).has_value());
    ASSERT_TRUE(h.EndSection().has_value());
    ASSERT_TRUE(h.Write(zip::AsBytes("e")).has_value());
    // The third section is not ended explicitly. Top has to account for its open chunk, which is
    // why Count is read afterwards.
    auto top = h.Top();
    ASSERT_TRUE(top.has_value());
    EXPECT_EQ(h.Count(), c.chunks);
    EXPECT_EQ(top->size(), 32u);
  }
}

TEST(ApkDigest, PlaceOfTheBlock) {
  TempDir dir;
  const std::vector<ziptest::Entry> entries = {{"AndroidManifest.xml", kAndroidManifest}, {"a", "x"}};
  const std::string plain = ziptest::ZipOf(entries);
  const std::string gaps = ziptest::ZipOf(entries, 5);
  auto digest = [&](const std::string& bytes) {
    return ziptest::ThroughStream(dir, bytes, [](std::shared_ptr<zip::Reader> s) {
      return apk::DigestApkStream(std::move(s), EVP_sha256());
    });
  };
  auto p = digest(plain);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // SigLoc is where the last entry ends. Without filler that is also where the central directory
  // starts.
  EXPECT_EQ(p->SigLoc, p->Inz.DirLoc);
  // Bytes between the entries count, bytes after the last one do not (an old block goes there).
  auto g = digest(gaps);
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  // The filler follows the last entry as well, so the block's place lies 5 bytes before the
  // directory.
  EXPECT_EQ(g->SigLoc, g->Inz.DirLoc - 5);
  EXPECT_NE(g->Value, p->Value);
  std::string trailing_gap_only = plain;
  const size_t cd = static_cast<size_t>(p->Inz.DirLoc);
  trailing_gap_only.insert(cd, "OLD BLOCK");
  // The directory has moved by the 9 inserted bytes. Its offset field starts 6 bytes before the
  // end of an end record without a comment, and it must be updated or the directory would not be
  // found.
  ziptest::Put32(trailing_gap_only, trailing_gap_only.size() - 6, static_cast<uint32_t>(cd + 9));
  auto t = digest(trailing_gap_only);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // The end record now holds cd + 9, yet the digest is the same, because that field is hashed as
  // if it pointed to the start of the block.
  EXPECT_EQ(t->Value, p->Value);
  EXPECT_EQ(t->SigLoc, p->SigLoc);
  // No entries: one chunk, the end record.
  auto e = digest(ziptest::ZipOf({}));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->SigLoc, 0);
}

TEST(ApkBlock, ServerBlocksAreChecked) {
  static const testpki::Pki pki = testpki::Make();
  const std::string digest(32, '\x42');
  const std::string mine = Sha1Hex(pki.leaf_rsa.cert.get());
  struct Case {
    std::string name;
    // Blocks are built by a function called inside the loop, so a failure while building falls
    // under the trace of its case.
    std::function<std::string()> make;
    // An empty hash accepts any signer certificate, so those rows test only the remaining checks.
    std::string cert_hash;
    std::string reason;  // empty: accepted
  };
  auto build = [&](const testpki::Identity& id, std::string_view d, const std::vector<std::string>* certs = nullptr,
                   const EVP_MD* md = EVP_sha256()) {
    auto b = apk::BuildSigningBlock(id.key.get(), id.cert.get(), md, d, certs);
    // The lambda returns a value, so it throws where an ASSERT could not be used.
    if (!b) throw std::runtime_error(b.error().Message());
    return *b;
  };
  const std::vector<Case> cases = {
      {"RSA block over our digest", [&] { return build(pki.leaf_rsa, digest); }, mine, ""},
      {"ECDSA block, any certificate", [&] { return build(pki.leaf_ec, digest); }, "", ""},
      {"other digest", [&] { return build(pki.leaf_rsa, std::string(32, '\x43')); }, mine, "other than ours"},
      {"SHA-512 block for a SHA-256 request", [&] { return build(pki.leaf_rsa, std::string(64, 'x'), nullptr, EVP_sha512()); },
       mine, "no digest with the hash function"},
      {"certificate not asked for", [&] { return build(pki.leaf_ec, digest); }, mine, "not asked for"},
      {"no certificate", [&] {
         // An empty list is not the same as the default null pointer: it asks for a block with no
         // certificates.
         std::vector<std::string> none;
         return build(pki.leaf_rsa, digest, &none);
       },
       mine, "carries no certificate"},
      {"first certificate is not the signer's", [&] {
         // The leaf's key signs, but the intermediate stands first, and the first certificate is
         // the one that has to match the key.
         std::vector<std::string> ca_first{testpki::CertDer(pki.intermediate.cert.get()),
                                           testpki::CertDer(pki.leaf_rsa.cert.get())};
         return build(pki.leaf_rsa, digest, &ca_first);
       },
       "", "not its certificate's"},
      {"signature value broken", [&] {
         std::string b = build(pki.leaf_rsa, digest);
         // Counted from the end, there are 16 bytes of magic and 8 of size. The next 300 step over
         // the public key, which takes 294 bytes plus a 4-byte length for a 2048-bit RSA key.
         b[b.size() - 16 - 8 - 300] ^= 1;  // inside the signature, before the public key
         return b;
       },
       "", "APK signing block"},
      {"size fields disagree", [&] {
         std::string b = build(pki.leaf_rsa, digest);
         // The size is stored at both ends of the block, and only the leading copy is changed.
         b[0] ^= 1;
         return b;
       },
       "", "size fields"},
      {"an extra block besides v2", [&] {
         std::string b = build(pki.leaf_rsa, digest);
         // A pair starts with an 8-byte little-endian length, here 12: a 4-byte ID and 8 bytes of
         // value. The ID bytes c0 68 53 f0 read as 0xf05368c0.
         std::string pair("\x0c\x00\x00\x00\x00\x00\x00\x00\xc0\x68\x53\xf0" "abcdefgh", 20);
         b.insert(8, pair);
         // The stored size leaves out the leading size field itself. Both copies are rewritten,
         // the second one 24 bytes before the end, so that the extra pair is the only thing left
         // to object to.
         uint64_t size = b.size() - 8;
         for (int i = 0; i < 8; ++i) b[i] = b[b.size() - 24 + i] = static_cast<char>(size >> (8 * i));
         return b;
       },
       "", "unexpected block 0xf05368c0"},
      {"not a block", [&] { return std::string("<html>not a block</html>"); }, "", "APK signing block"},
      {"truncated", [&] {
         std::string b = build(pki.leaf_rsa, digest);
         return b.substr(0, b.size() / 2);
       },
       "", "APK signing block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apk::BlockExpectations want{digest, EVP_sha256(), c.cert_hash};
    auto v = apk::VerifySigningBlock(c.make(), want);
    if (c.reason.empty()) {
      EXPECT_TRUE(v.has_value()) << v.error().Message();
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_NE(v.error().Message().find(c.reason), std::string::npos) << v.error().Message();
    }
  }
}

TEST(ApkBlock, EcdsaBlockPlacedVerifies) {
  // The library road without the server: digest, an ECDSA block, the patch set; apksigner judges.
  ASSERT_FALSE(common::FindInPath("apksigner").empty());
  static const testpki::Pki pki = testpki::Make();
  TempDir dir;
  // The entries exceed one chunk and mix compressed and stored data, with 3 filler bytes to be
  // carried along.
  const std::string in = ziptest::ZipOf({{"AndroidManifest.xml", kAndroidManifest},
                                         {"classes.dex", std::string(2 << 20, 'd'), true},
                                         {"lib/x.so", std::string((1 << 20) + 3, 'l')}},
                                        3);
  WriteBytes(dir / "in.apk", in);
  int fd = ::open((dir / "in.apk").c_str(), O_RDONLY);
  zip::TarProducer producer(fd);
  auto d = apk::DigestApkStream(producer.Source(), EVP_sha512());
  // Finish is told whether the consumer succeeded, and it runs before the digest is asserted so
  // that the producer is wound up in either case.
  ASSERT_TRUE(producer.Finish(d.has_value()).has_value());
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // The hash must be the one used for the digest above, since the block records the digest
  // together with its algorithm.
  auto block = apk::BuildSigningBlock(pki.leaf_ec.key.get(), pki.leaf_ec.cert.get(), EVP_sha512(), d->Value);
  ASSERT_TRUE(block.has_value());
  auto ps = apk::PlaceSigningBlock(*d, *block);
  ASSERT_TRUE(ps.has_value()) << ps.error().Message();
  // Apply still reads the input through fd, so the descriptor is closed only afterwards.
  ASSERT_TRUE(ps->Apply(fd, in.size(), (dir / "out.apk").string(), 0644).has_value());
  ::close(fd);
  // Android 7.0, API level 24, is the first to know the v2 scheme. With a lower minimum apksigner
  // would also ask for a JAR signature, which this file lacks.
  auto r = common::RunProcess({"apksigner", "verify", "--min-sdk-version", "24", "-v", (dir / "out.apk").string()});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_NE(r->out.find("Verified using v2 scheme (APK Signature Scheme v2): true"), std::string::npos) << r->out;
  // Everything before the block must be copied unchanged.
  EXPECT_EQ(ReadBytes(dir / "out.apk").substr(0, static_cast<size_t>(d->SigLoc)), in.substr(0, static_cast<size_t>(d->SigLoc)));
}

}  // namespace
