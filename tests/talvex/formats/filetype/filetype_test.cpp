/*
 * Checks that file type detection gives the expected FileType, both for bytes built by hand and
 * for files made by real tools such as openssl, zip and tar. The free builders return whole files
 * as byte strings; the fixture writes them into a temporary folder and asks for the type by path.
 * A few checks call detection on a span of bytes or an open descriptor instead. Some tests patch
 * single fields of a built file by offset, so a builder's layout and those tests must change
 * together. The tool tests need their command-line tools installed on the machine.
 */
#include "talvex/formats/filetype/filetype.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/process.h"
#include "tests/support/tempdir.h"

using talvex::utils::FileType;
using testsupport::TempDir;
using namespace std::string_literals;

namespace {

// Lowest byte first: Le32(0x04034b50) gives 50 4B 03 04, the "PK\x03\x04" that opens a zip entry.
// The braces pick the string's list-of-characters constructor, so zero bytes are kept instead of
// ending the text.
std::string Le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string Le16(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

// "MZ", the header offset at 60, "PE\0\0" there, padded to `size`.
std::string MinimalPe(uint32_t header_offset, size_t size, bool signature = true) {
  // 2 + 58 + 4 makes 64 bytes, with the offset field at 60 to 63. For an offset of 0x80 the string
  // then grows to 132 bytes, the signature lands on 128 to 131, and the padding fills the rest.
  // `size` is a minimum and never cuts the file.
  std::string f = "MZ" + std::string(58, '\0') + Le32(header_offset);
  if (f.size() < header_offset + 4) f.resize(header_offset + 4, '\0');
  // The s suffix keeps the two NULs; a plain literal would be cut to "PE".
  if (signature) f.replace(header_offset, 4, "PE\0\0"s);
  if (f.size() < size) f.resize(size, '\0');
  return f;
}

struct ZipEntry {
  std::string name;
  // One byte by default, so a test row can give just the name.
  std::string data = "x";
};

// Stored entries with whatever names the test needs (the zip tool would tidy some of them).
std::string BuildZip(const std::vector<ZipEntry>& entries) {
  // `out` collects the local entries and `cd` the central directory, which is appended once every
  // entry's offset is known. One entry "AndroidManifest.xml" with the data "x" takes 30 + 19 + 1 =
  // 50 bytes, its directory record 46 + 19 = 65 and the end record 22, so 137 in all with the
  // directory at 50.
  std::string out, cd;
  for (const auto& e : entries) {
    uint32_t off = static_cast<uint32_t>(out.size());
    // The 26 bytes that a local header and its directory record have in common, from the version
    // needed to the extra field length. The CRC stays 0, so these archives suit tests that go by
    // entry names, not ones that unpack and verify the data.
    std::string common = Le16(20) + Le16(0) + Le16(0) + Le16(0) + Le16(0) + Le32(0) +
                         Le32(static_cast<uint32_t>(e.data.size())) + Le32(static_cast<uint32_t>(e.data.size())) +
                         Le16(static_cast<uint16_t>(e.name.size())) + Le16(0);
    out += Le32(0x04034b50) + common + e.name + e.data;
    cd += Le32(0x02014b50) + Le16(20) + common + Le16(0) + Le16(0) + Le16(0) + Le32(0) + Le32(off) + e.name;
  }
  uint32_t cd_off = static_cast<uint32_t>(out.size());
  out += cd;
  // The record count is written twice, for this disk and in total, and the comment length is 0.
  // The record is therefore exactly the last 22 bytes, which BrokenZipsAreUnknown counts on when
  // it patches fields from the end.
  out += Le32(0x06054b50) + Le16(0) + Le16(0) + Le16(static_cast<uint16_t>(entries.size())) +
         Le16(static_cast<uint16_t>(entries.size())) + Le32(static_cast<uint32_t>(cd.size())) + Le32(cd_off) + Le16(0);
  return out;
}

// A tar header block with a valid checksum.
std::string TarHeader(const std::string& name, char type = '0', size_t size = 0, bool ustar = true) {
  // Each replace puts in as many bytes as it takes out, so the block stays at 512. `size` goes in
  // as 11 octal digits, 28 becoming "00000000034"; the caller must append that much data itself
  // and pad it to a multiple of 512.
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  h.replace(100, 7, "0000644");
  h.replace(124, 11, fmt::format("{:011o}", size));
  h[156] = type;
  // The literal is split because "\000" would be read as one octal escape, giving one NUL in place
  // of a NUL and two zeros.
  if (ustar) h.replace(257, 8, "ustar\0" "00"s);
  // The tar checksum is the sum of all header bytes with its own eight bytes counted as blanks.
  // They must be blanked before the sum, and every other field must be set by then.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  h.replace(148, 8, fmt::format("{:06o}", sum) + "\0 "s);
  return h;
}

// ASSERT_* returns only from this function, so a tool that fails marks the test as failed while
// the calling test goes on. Tools that store member names as given need `cwd` set to the folder
// those names start from.
void RunTool(const std::vector<std::string>& argv, const std::string& cwd = {}) {
  common::ProcessOptions o;
  o.working_dir = cwd;
  auto r = common::RunProcess(argv, o);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->exit_code, 0) << argv[0] << ": " << r->err;
}

// googletest builds a new fixture object for each test, so tests don't share a folder. Within a
// test the loops write one file name again and again, relying on WriteBytes to replace the former
// content. Names may hold folders not created beforehand, as in "t/META-INF/MANIFEST.MF".
class DetectFileTest : public ::testing::Test {
 protected:
  std::filesystem::path Write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    testsupport::WriteBytes(p, bytes);
    return p;
  }
  FileType At(const std::filesystem::path& p) { return talvex::utils::DetectPath(p); }
  TempDir dir_;
};

TEST_F(DetectFileTest, MagicBytesOfEveryKind) {
  // DER of the signedData and certificate-trust-list identifiers.
  const std::string kSignedData = "\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02";
  // The identifier that SignedDataAndCatalogs hands to openssl as 1.3.6.1.4.1.311.10.1. In DER's
  // base 128 the pair 0x82 0x37 is 2 * 128 + 55 = 311.
  const std::string kTrustList = "\x06\x09\x2B\x06\x01\x04\x01\x82\x37\x0A\x01";
  std::string assembly =
      "<?xml version=\"1.0\"?>\n<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"/>";
  struct Case {
    std::string what;
    std::string bytes;
    FileType want;
  };
  // Several rows sit on a limit. A PE signature at 4092 ends at 4096 and counts, one at 4093 would
  // end at 4097 and doesn't. With 62 or 63 bytes the offset field at 60 is incomplete; with 64 it
  // is whole but 0, so it points back at "MZ". Some answers are broader than the name of the type:
  // a PNG is expected to give Pgp, and a Java class shares its first four bytes with a fat Mach-O.
  std::vector<Case> cases = {
      {"empty", "", FileType::Unknown},
      {"text", "hello world\n", FileType::Unknown},
      {"rpm", "\xED\xAB\xEE\xDB\x03\x00" + std::string(90, '\0'), FileType::Rpm},
      {"deb by hand", "!<arch>\ndebian-binary   ", FileType::Deb},
      {"ar that is not a deb", "!<arch>\nfoo.o/          ", FileType::Unknown},
      {"armoured pgp", "-----BEGIN PGP SIGNATURE-----\n\nabc\n", FileType::Pgp},
      {"binary pgp 0xc2", "\xC2\x01\x02", FileType::Pgp},
      {"binary pgp 0xc4", "\xC4", FileType::Pgp},
      {"png", "\x89PNG\r\n\x1A\n" + std::string(20, '\0'), FileType::Pgp},
      {"pe", MinimalPe(0x80, 512), FileType::PeImage},
      {"pe header at 4092", MinimalPe(4092, 4096), FileType::PeImage},
      {"pe header at 4093", MinimalPe(4093, 8192), FileType::Unknown},
      {"pe header offset near 2^32", MinimalPe(0, 512).replace(60, 4, Le32(0xFFFFFFFE)), FileType::Unknown},
      {"mz without PE signature, pdf later", MinimalPe(0x80, 512, false) + "%PDF-", FileType::Unknown},
      {"mz shorter than 62 bytes", "MZ" + std::string(40, '\0'), FileType::Unknown},
      {"mz of 62 bytes", "MZ" + std::string(60, '\0'), FileType::Unknown},
      {"mz of 63 bytes", "MZ" + std::string(61, '\0'), FileType::Unknown},
      {"mz of 64 bytes pointing at itself", ("MZ" + std::string(58, '\0')).append("\0\0\0\0"s), FileType::Unknown},
      {"compound document", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + std::string(504, '\0'), FileType::Msi},
      {"cabinet by hand", "MSCF\0\0\0\0"s, FileType::Cab},
      // The containers with a fixed magic at 0 win over the identifiers a signature they carry puts in the
      // first 256 bytes (a small signed cabinet); a detached signature or catalog never starts with them.
      {"cabinet holding signed data early", "MSCF\0\0\0\0"s + std::string(60, '\0') + kSignedData, FileType::Cab},
      {"cabinet holding a catalog early", "MSCF\0\0\0\0"s + kTrustList + kSignedData, FileType::Cab},
      {"compound document holding signed data early",
       "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + kSignedData + std::string(504, '\0'), FileType::Msi},
      {"pe holding signed data early", MinimalPe(0x80, 512).replace(0x40, kSignedData.size(), kSignedData),
       FileType::PeImage},
      {"mz without PE signature holding signed data", MinimalPe(0x80, 512, false).replace(0x40, kSignedData.size(), kSignedData),
       FileType::Unknown},
      {"assembly manifest", assembly, FileType::AssemblyManifest},
      {"assembly with a prefix", "<asmv1:assembly xmlns:asmv1=\"urn:x\"/>", FileType::AssemblyManifest},
      {"assembly beyond 256 bytes", std::string(300, ' ') + "<assembly/>", FileType::Unknown},
      {"pdf by hand", "%PDF-1.7\n", FileType::Pdf},
      {"java class", "\xCA\xFE\xBA\xBE\x00\x00\x00\x34", FileType::MachO},
  };
  // The fields after the magic are little-endian in all six headers, the big-endian ones too, so
  // the wanted answer rests on the first four bytes.
  for (const auto& [magic, name] : std::vector<std::pair<std::string, std::string>>{
           {"\xFE\xED\xFA\xCE", "thin 32 big-endian"}, {"\xCE\xFA\xED\xFE", "thin 32 little-endian"},
           {"\xFE\xED\xFA\xCF", "thin 64 big-endian"}, {"\xCF\xFA\xED\xFE", "thin 64 little-endian"},
           {"\xCA\xFE\xBA\xBE", "fat"}, {"\xBE\xBA\xFE\xCA", "fat little-endian"}}) {
    // A Mach-O header: magic, cputype, subtype, filetype MH_EXECUTE, no commands.
    cases.push_back({"mach-o " + name, magic + Le32(0x01000007) + Le32(3) + Le32(2) + Le32(0) + Le32(0) + Le32(0),
                     FileType::MachO});
  }
  // Each row is asked twice, by path and as a span, so a row belongs here only if both must agree.
  // Types found by looking inside an archive have their own tests, which go by path.
  for (const auto& c : cases) {
    EXPECT_EQ(At(Write("f", c.bytes)), c.want) << c.what;
    // The magic tests alone give the same answer on a plain stream.
    EXPECT_EQ(talvex::utils::Detect(std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size())),
              c.want)
        << c.what;
  }
}

TEST_F(DetectFileTest, DirectoriesAreBundles) {
  std::filesystem::create_directories(dir_ / "App.app" / "Contents");
  std::filesystem::create_directories(dir_ / "empty");
  // The folder's name and content play no part: an empty folder gives the same answer as a bundle.
  // A path that doesn't exist gives Unknown rather than an error.
  EXPECT_EQ(At(dir_ / "App.app"), FileType::MachO);
  EXPECT_EQ(At(dir_ / "empty"), FileType::MachO);
  EXPECT_EQ(At(dir_ / "missing"), FileType::Unknown);
}

TEST_F(DetectFileTest, FilesMadeByTools) {
  Write("a.txt", "hello\n");
  RunTool({"gcab", "-c", (dir_ / "a.cab").string(), "a.txt"}, dir_.path().string());
  RunTool({"msibuild", (dir_ / "a.msi").string(), "-s", "test"});
  RunTool({"qpdf", "--empty", (dir_ / "a.pdf").string()});
  std::filesystem::create_directories(dir_ / "debroot" / "DEBIAN");
  Write("debroot/DEBIAN/control",
        "Package: t\nVersion: 1\nArchitecture: all\nMaintainer: t <t@example.org>\nDescription: t\n");
  // --root-owner-group records root as the owner in the package, so the test needn't run as root.
  RunTool({"dpkg-deb", "--build", "--root-owner-group", (dir_ / "debroot").string(), (dir_ / "a.deb").string()});
  struct Case {
    std::string file;
    FileType want;
  };
  for (const auto& c : std::vector<Case>{{"a.cab", FileType::Cab}, {"a.msi", FileType::Msi},
                                         {"a.pdf", FileType::Pdf}, {"a.deb", FileType::Deb}}) {
    EXPECT_EQ(At(dir_ / c.file), c.want) << c.file;
  }
}

TEST_F(DetectFileTest, SignedDataAndCatalogs) {
  // openssl req wants a distinguished_name section. Bringing a small config along keeps the test
  // independent of the one installed on the machine.
  std::string cnf = "[req]\ndistinguished_name=dn\n[dn]\n";
  Write("openssl.cnf", cnf);
  RunTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=t", "-keyout",
       (dir_ / "k.pem").string(), "-out", (dir_ / "c.pem").string(), "-days", "2", "-config",
       (dir_ / "openssl.cnf").string()});
  Write("content", "catalog body");
  // Signs the same content file each time; `extra` decides the kind of output. Without -nodetach,
  // openssl cms leaves the content out and writes a detached signature, which is what a.p7s is.
  auto sign = [&](const std::string& out, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"openssl", "cms", "-sign", "-binary", "-in", (dir_ / "content").string(),
                                     "-signer", (dir_ / "c.pem").string(), "-inkey", (dir_ / "k.pem").string(),
                                     "-outform", "DER", "-out", (dir_ / out).string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunTool(argv);
  };
  // A catalog is signed data whose content is a certificate trust list.
  sign("a.cat", {"-nodetach", "-econtent_type", "1.3.6.1.4.1.311.10.1"});
  sign("a.p7s", {});
  EXPECT_EQ(At(dir_ / "a.cat"), FileType::Cat);
  EXPECT_EQ(At(dir_ / "a.p7s"), FileType::Pkcs7);
  // The OID beyond the first 256 bytes is not looked for.
  EXPECT_EQ(At(Write("late.p7", std::string(300, 'a') + testsupport::ReadBytes(dir_ / "a.p7s"))), FileType::Unknown);
}

TEST_F(DetectFileTest, ZipArchivesByTheirEntries) {
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    FileType want;
  };
  // The rows fix an order of preference as well as names: an Android manifest beats a jar manifest
  // wherever it stands, and a xap manifest beats the Android one. Names are tidied before the
  // comparison, so "META-INF//./x/../MANIFEST.MF" counts as "META-INF/MANIFEST.MF", but letter
  // case must match and the path must start at the archive root.
  std::vector<Case> cases = {
      {"jar", {{"META-INF/MANIFEST.MF"}, {"a/B.class"}}, FileType::Jar},
      {"apk, manifest first", {{"META-INF/MANIFEST.MF"}, {"AndroidManifest.xml"}}, FileType::Apk},
      {"apk, manifest last", {{"AndroidManifest.xml"}, {"META-INF/MANIFEST.MF"}}, FileType::Apk},
      {"xap before android", {{"AppManifest.xaml"}, {"AndroidManifest.xml"}}, FileType::Xap},
      {"appx", {{"AppxManifest.xml"}}, FileType::Appx},
      {"appx bundle", {{"AppxMetadata/AppxBundleManifest.xml"}}, FileType::Appx},
      {"vsix", {{"extension.vsixmanifest"}}, FileType::Vsix},
      {"plain zip", {{"readme.txt"}}, FileType::Unknown},
      {"leading slash", {{"/AndroidManifest.xml"}}, FileType::Apk},
      {"leading dot slash", {{"./META-INF/MANIFEST.MF"}}, FileType::Jar},
      {"doubled separators and dots", {{"META-INF//./x/../MANIFEST.MF"}}, FileType::Jar},
      {"letter case differs", {{"androidmanifest.xml"}, {"meta-inf/manifest.mf"}}, FileType::Unknown},
      {"in a sub-folder", {{"x/AndroidManifest.xml"}}, FileType::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(At(Write("z.zip", BuildZip(c.entries))), c.want) << c.what;

  // The same with the zip tool.
  Write("t/META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n");
  Write("t/AndroidManifest.xml", "<manifest/>");
  // Run inside "t" so the stored names start at the archive root; from one folder up they would
  // read "t/META-INF/..." and not be recognised.
  RunTool({"zip", "-q", "-X", (dir_ / "a.jar").string(), "META-INF/MANIFEST.MF"}, (dir_ / "t").string());
  RunTool({"zip", "-q", "-X", (dir_ / "a.apk").string(), "META-INF/MANIFEST.MF", "AndroidManifest.xml"},
      (dir_ / "t").string());
  EXPECT_EQ(At(dir_ / "a.jar"), FileType::Jar);
  EXPECT_EQ(At(dir_ / "a.apk"), FileType::Apk);
}

TEST_F(DetectFileTest, BrokenZipsAreUnknown) {
  std::string good = BuildZip({{"AndroidManifest.xml"}});
  // Offsets from here follow the end record: total count at +10, directory size at +12, directory
  // offset at +16. In a directory record the name length is at +28. Each patched row works on its
  // own copy, so `good` stays whole for the next.
  size_t eocd = good.size() - 22;
  struct Case {
    std::string what;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"local header only", "PK\x03\x04"},
      {"truncated before the end record", good.substr(0, eocd + 10)},
      {"directory beyond the file", std::string(good).replace(eocd + 16, 4, Le32(0x7FFFFFF0))},
      {"directory size beyond the file", std::string(good).replace(eocd + 12, 4, Le32(0xFFFFFF00))},
      {"more records than the directory holds", std::string(good).replace(eocd + 10, 2, Le16(500))},
      {"name running past the directory", std::string(good).replace(good.find("PK\x01\x02") + 28, 2, Le16(9000))},
      {"zip64 marker without a locator", std::string(good).replace(eocd + 16, 4, Le32(0xFFFFFFFF))},
  };
  for (const auto& c : cases) EXPECT_EQ(At(Write("z.zip", c.bytes)), FileType::Unknown) << c.what;
}

TEST_F(DetectFileTest, TarArchivesOnlyWithMetadataFirst) {
  // Three data bytes and 509 NULs fill one 512-byte block; the 1024 NULs after it are the two
  // empty blocks that end a tar.
  std::string meta = TarHeader(".metadata/pkg.meta", '0', 3) + "abc" + std::string(509, '\0') + std::string(1024, '\0');
  std::string other = TarHeader("readme.txt") + std::string(1024, '\0');
  // A pax record starts with its own full length: "28 " is 3 bytes, "path=" 5, the name 19 and the
  // newline 1, which makes 28. Changing the name means counting again.
  std::string pax_data = "28 path=.metadata/long.meta\n";
  // The 'x' header's path replaces the name of the member after it, so the archive must be judged
  // by ".metadata/long.meta" and not by "short".
  std::string pax = TarHeader("PaxHeaders/x", 'x', pax_data.size()) + pax_data +
                    std::string(512 - pax_data.size(), '\0') + TarHeader("short") + std::string(1024, '\0');
  std::string bad_sum = meta;
  bad_sum[0] = 'X';
  struct Case {
    std::string what;
    std::string bytes;
    FileType want;
  };
  std::vector<Case> cases = {
      {"metadata first", meta, FileType::MetadataTar},
      {"other member first", other, FileType::Unknown},
      {"pax path", pax, FileType::MetadataTar},
      {"bad checksum", bad_sum, FileType::Unknown},
      {"header only partly there", meta.substr(0, 300), FileType::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(At(Write("t.tar", c.bytes)), c.want) << c.what;

  // Real archives from tar, plain and compressed, in both header formats.
  Write("src/.metadata/app.meta", "m");
  Write("src/zz.txt", "z");
  for (std::string format : {"ustar", "gnu", "pax"}) {
    for (std::string z : {"", "--gzip", "--xz"}) {
      // Compressed or not, the file ends in ".tar", so the name gives no hint. The gzip test
      // further down reads "a-ustar--gzip.tar", a name put together here.
      auto out = dir_ / ("a-" + format + z + ".tar");
      std::vector<std::string> argv = {"tar", "--format=" + format, "-cf", out.string()};
      if (!z.empty()) argv.push_back(z);
      argv.insert(argv.end(), {".metadata/app.meta", "zz.txt"});
      RunTool(argv, (dir_ / "src").string());
      EXPECT_EQ(At(out), FileType::MetadataTar) << format << z;
      auto out2 = dir_ / ("b-" + format + z + ".tar");
      // Index 3 is the output path whether or not a compression flag was added after it, and the
      // two members stay last. Swapping them puts zz.txt first, which must turn the answer to
      // Unknown.
      argv[3] = out2.string();
      std::swap(argv[argv.size() - 1], argv[argv.size() - 2]);
      RunTool(argv, (dir_ / "src").string());
      EXPECT_EQ(At(out2), FileType::Unknown) << format << z;
    }
  }
  // Compressed data that is not a tar, and broken compressed streams.
  RunTool({"gzip", "-k", (dir_ / "src/zz.txt").string()});
  RunTool({"xz", "-k", (dir_ / "src/zz.txt").string()});
  EXPECT_EQ(At(dir_ / "src/zz.txt.gz"), FileType::Unknown);
  EXPECT_EQ(At(dir_ / "src/zz.txt.xz"), FileType::Unknown);
  std::string gz = testsupport::ReadBytes(dir_ / "a-ustar--gzip.tar");
  EXPECT_EQ(At(Write("cut.gz", gz.substr(0, 30))), FileType::Unknown);
  EXPECT_EQ(At(Write("junk.gz", "\x1F\x8B" + std::string(600, '\xFF'))), FileType::Unknown);
  EXPECT_EQ(At(Write("junk.xz", "\xFD\x37\x7A\x58\x5A\x00"s + std::string(600, '\xFF'))), FileType::Unknown);
}

// Every prefix and many single-byte corruptions of real fixtures: detection answers, never reads out of bounds.
TEST_F(DetectFileTest, DamagedInputNeverBreaksDetection) {
  Write("src/.metadata/app.meta", "m");
  RunTool({"tar", "-czf", (dir_ / "m.tgz").string(), ".metadata/app.meta"}, (dir_ / "src").string());
  RunTool({"tar", "-cJf", (dir_ / "m.txz").string(), ".metadata/app.meta"}, (dir_ / "src").string());
  std::vector<std::string> fixtures = {
      BuildZip({{"META-INF/MANIFEST.MF"}, {"AndroidManifest.xml", std::string(100, 'a')}}),
      MinimalPe(0x80, 600),
      TarHeader(".metadata/x.meta") + std::string(1024, '\0'),
      testsupport::ReadBytes(dir_ / "m.tgz"),
      testsupport::ReadBytes(dir_ / "m.txz"),
  };
  // A fixed seed gives the same damage on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (const auto& f : fixtures) {
    // Lengths 0 to 64 are tried one by one, then every 13th: 77, 90 and so on.
    for (size_t len = 0; len <= f.size(); len += (len < 64 ? 1 : 13)) {
      int t = talvex::utils::ToInt(At(Write("cut", f.substr(0, len))));
      // Only the range is checked, since damaged input may rightly give various types. A FileType
      // whose number is above 17 needs this bound raised, here and below.
      EXPECT_TRUE(t >= 0 && t <= 17) << len;
    }
    for (int i = 0; i < 60; ++i) {
      std::string g = f;
      // The right side is evaluated first, so the new byte is drawn before the position. The shift
      // drops the generator's lowest bits, which repeat after few steps.
      g[next() % g.size()] = static_cast<char>(next() >> 8);
      int t = talvex::utils::ToInt(At(Write("flip", g)));
      EXPECT_TRUE(t >= 0 && t <= 17);
    }
  }
}

TEST_F(DetectFileTest, ReadsFromTheCurrentPosition) {
  auto p = Write("pe", "junk" + MinimalPe(0x80, 512));
  int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(talvex::utils::DetectFile(fd), FileType::Unknown);
  // An absolute seek, so it doesn't matter how far the first call read. The descriptor must still
  // be open after that call. Seen from 4, the PE signature is 0x80 bytes on, at 132 in the file,
  // so header offsets count from the starting position.
  ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
  EXPECT_EQ(talvex::utils::DetectFile(fd), FileType::PeImage);
  ::close(fd);
}

}  // namespace
