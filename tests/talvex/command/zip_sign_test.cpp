// talvex sign of JAR and APK files end to end against mirelle-stub, checked with apksigner and jarsigner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "common/process.h"
#include "common/zip/zip.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/talvex/command/archive_checks.h"
#include "tests/talvex/command/stub_sign_test.h"
#include "tests/talvex/command/talvex_run.h"

using talvextest::kBegin;
using talvextest::kDone;
using talvextest::kFail;
using talvextest::kSendDigest;
using talvextest::Tagged;
using testsupport::ReadBytes;
using testsupport::WriteBytes;
namespace fs = std::filesystem;

namespace {

using archivetest::Exec;
using archivetest::kAndroidManifest;
using archivetest::Verdict;

// Entry names in central-directory order, by zipinfo.
std::vector<std::string> Names(const fs::path& archive) {
  auto r = Exec({"zipinfo", "-1", archive.string()});
  return talvextest::Lines(r.out);
}

// An archive made by code: entries in order, `gap` bytes after each (zip tools never leave such bytes, yet
// a v2 verifier digests them).
std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries, size_t gap = 0) {
  // The gap bytes go straight into the writer's buffer, past the Directory, which therefore has to
  // be told of them through DirLoc. Without that, the offsets of later entries and of the central
  // directory would fall short: with a gap of 37, by 37 bytes after the first entry and 74 after
  // the second. Repeated names are let through, which FailuresLeaveNothingBehind relies on.
  common::zip::Directory d;
  common::zip::StringWriter w;
  for (const auto& [name, data] : entries) {
    auto f = d.NewFile(name, "", data, w, std::time(nullptr), name.ends_with(".dex"), false);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Message());
    w.out.append(gap, '\x5c');
    d.DirLoc += static_cast<int64_t>(gap);
  }
  // One writer serves for both parts, so the central directory and the end record follow directly
  // on the last gap.
  EXPECT_TRUE(d.WriteDirectory(w, w).has_value());
  return w.out;
}

// The gap also follows the last entry, so stray bytes lie in front of the central directory too: 3
// times 37, or 111 in all, for a gap of 37.
std::string ApkWithGaps(size_t gap) {
  return ZipOf({{"AndroidManifest.xml", kAndroidManifest},
                {"classes.dex", std::string(3000, 'd')},
                {"res/raw/blob.bin", std::string(70000, 'b')}},
               gap);
}

// Builds the input archives and checks the results with outside tools, so that talvex's output is
// not judged by talvex's own code. The signing calls, the server's faults and the folder dir_ come
// from StubSignTest.
class ZipSignTest : public talvextest::StubSignTest {
 protected:
  static void SetUpTestSuite() {
    // Looked up once for the suite, so a missing tool is named here instead of showing up as a
    // failed signature check.
    for (const char* tool : {"apksigner", "jarsigner", "jar", "keytool", "zip", "zipinfo"})
      ASSERT_FALSE(common::FindInPath(tool).empty()) << tool << " is needed (scripts/setup)";
  }

  fs::path MakeJar() { return archivetest::MakeJar(dir_ / "jar-src", dir_ / "fixture.jar"); }
  fs::path MakeApk() { return archivetest::MakeApk(dir_ / "apk-src", dir_ / "fixture.apk"); }
  Verdict ApkVerify(const fs::path& apk) { return archivetest::ApkVerify(apk); }
  // Unlike ApkVerify, this needs the root certificate from the state folder and a path for a trust
  // store.
  Verdict JarVerify(const fs::path& jar) {
    return archivetest::JarVerify(jar, dir_ / "state" / "root.pem", dir_ / "trust.jks");
  }
};

TEST_F(ZipSignTest, SignedArchivesVerify) {
  const fs::path jar = MakeJar(), apk = MakeApk();
  const fs::path gaps = dir_ / "gaps.apk";
  WriteBytes(gaps, ApkWithGaps(37));
  // Many entries: the signature file sent for signing is far larger than a small form, its hex over 1 MiB.
  std::vector<std::pair<std::string, std::string>> many{{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"}};
  // With SHA-256, each entry adds a section of about 95 bytes to the signature file: 31 for the
  // name line, 62 for the digest line and 2 for the blank line. Ten thousand of them make about
  // 950,000 bytes, or 1.9 million hex digits.
  for (int i = 0; i < 10000; ++i) many.emplace_back("org/example/C" + std::to_string(i) + ".class", std::to_string(i));
  const fs::path many_jar = dir_ / "many.jar";
  WriteBytes(many_jar, ZipOf(many));
  // Signed once, to be signed again.
  const fs::path signed_jar = dir_ / "signed.jar", signed_apk = dir_ / "signed.apk";
  // Later rows take these two files as input, so a failure here has to end the test.
  ASSERT_EQ(Sign(jar, signed_jar).exit_code, 0);
  ASSERT_EQ(Sign(apk, signed_apk).exit_code, 0);

  // Selects the branch of the switch below, and so the verifier and the layout rules for the
  // output.
  enum Check { kJarsigner, kApksignerV2, kApksignerV1 };
  struct Case {
    std::string name;
    fs::path input;
    std::vector<std::string> flags;
    Check check;
    bool in_place = false;
  };
  const std::vector<Case> cases = {
      {"JAR, SHA-256, timestamped", jar, {}, kJarsigner},
      {"JAR, SHA-512, no timestamp, onto its own path", jar, {"--hash", "sha512", "--nots"}, kJarsigner, true},
      {"JAR signed again", signed_jar, {"--hash", "sha384"}, kJarsigner},
      {"JAR with 10,000 entries", many_jar, {"--nots"}, kJarsigner},
      {"APK, v2 with SHA-256", apk, {}, kApksignerV2},
      {"APK, v2 with SHA-512, onto its own path", apk, {"--hash", "SHA512"}, kApksignerV2, true},
      {"APK signed again: the old block is replaced", signed_apk, {}, kApksignerV2},
      {"APK with bytes between its entries", gaps, {}, kApksignerV2},
      {"APK with --jar", apk, {"--jar"}, kApksignerV1},
      {"v2-signed APK with --jar: the old block goes", signed_apk, {"--jar", "--nots"}, kApksignerV1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extension is carried over from the case's input, so the working files are in.jar or
    // in.apk and the shared fixtures stay untouched for later cases.
    const fs::path in = dir_ / ("in" + c.input.extension().string());
    const fs::path out = c.in_place ? in : dir_ / ("out" + c.input.extension().string());
    // Removes the previous case's output, which could otherwise pass for this one's.
    if (!c.in_place) fs::remove(out);
    fs::copy_file(c.input, in, fs::copy_options::overwrite_existing);
    // Set after the copy, so the mode is known. The output has to have it too, whether it is a new
    // file or replaces the input.
    fs::permissions(in, fs::perms(0640));
    // Read before signing, because in the in-place cases the file is overwritten.
    const std::string original = ReadBytes(in);
    auto r = Sign(in, out, c.flags);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(Tagged(r.out), (std::vector<std::string>{kBegin, kSendDigest, kDone}));
    if (!c.in_place) {
      EXPECT_EQ(ReadBytes(in), original);
    }
    EXPECT_EQ(fs::status(out).permissions(), fs::perms(0640));
    const std::string signed_bytes = ReadBytes(out);
    auto names = Names(out);
    switch (c.check) {
      case kJarsigner: {
        auto v = JarVerify(out);
        EXPECT_TRUE(v.ok) << v.text;
        // The new entries come first, then the input's in their order, less the old manifest and signature
        // files directly in META-INF; other META-INF files (services) stay.
        std::vector<std::string> want{"META-INF/", "META-INF/MANIFEST.MF", "META-INF/TALVEX.SF", "META-INF/TALVEX.RSA"};
        // The names come from c.input and not from the working copy, which in an in-place case is
        // already the signed file.
        for (const auto& n : Names(c.input)) {
          // "META-INF/" is 9 characters long, so the search starts just after it. META-INF/OLD.SF
          // has no further slash and counts as direct; META-INF/services/x has one and is kept.
          const bool direct = n.starts_with("META-INF/") && n.find('/', 9) == std::string::npos;
          // The folder entry is dropped as well, since the new one already heads the list. For a
          // JAR signed before, this also removes the first signature's TALVEX files, so no name is
          // expected twice.
          const bool old_sig = n == "META-INF/" || (direct && (n.ends_with(".MF") || n.ends_with(".SF") || n.ends_with(".RSA")));
          if (!old_sig) want.push_back(n);
        }
        EXPECT_EQ(names, want);
        break;
      }
      case kApksignerV2: {
        auto v = ApkVerify(out);
        EXPECT_TRUE(v.ok) << v.text;
        EXPECT_NE(v.text.find("Verified using v2 scheme (APK Signature Scheme v2): true"), std::string::npos) << v.text;
        // Everything before the signing block is the input's, byte for byte.
        const size_t block = signed_bytes.find("APK Sig Block 42");
        // Has to stop here when the magic is missing: the arithmetic below would wrap around from
        // npos.
        ASSERT_NE(block, std::string::npos);
        uint64_t size = 0;  // the block's size field, little-endian, just before its magic
        // Copied with memcpy because the field may lie at an unaligned position. The value is
        // right as it stands on a little-endian host.
        std::memcpy(&size, signed_bytes.data() + block - 8, 8);
        // The size counts everything after the block's leading size field, including the second
        // size field and the 16-byte magic. With 1000 bytes of pairs it is 1000 + 8 + 16 = 1024,
        // and the magic starts 8 + 1000 + 8 = 1016 bytes into the block. 1016 + 16 - 8 - 1024 = 0
        // then leads back to the block's first byte.
        const size_t block_start = block + 16 - 8 - static_cast<size_t>(size);
        // For an APK signed before, the input has its old block at this same place, so the
        // comparison ends where the two begin to differ.
        EXPECT_EQ(signed_bytes.substr(0, block_start), original.substr(0, block_start));
        EXPECT_EQ(names, Names(in));
        break;
      }
      case kApksignerV1: {
        auto v = ApkVerify(out);
        EXPECT_TRUE(v.ok) << v.text;
        EXPECT_NE(v.text.find("Verified using v1 scheme (JAR signing): true"), std::string::npos) << v.text;
        EXPECT_NE(v.text.find("Verified using v2 scheme (APK Signature Scheme v2): false"), std::string::npos);
        // The JAR route adds no v2 block, so its signature file does not claim one.
        auto sf = Exec({"unzip", "-p", out.string(), "META-INF/TALVEX.SF"});
        EXPECT_NE(sf.out.find("Created-By: talvex/"), std::string::npos) << sf.out;
        // Android verifiers read this header as a statement that a v2 signature was made, and
        // reject an APK that has the header but no such block.
        EXPECT_EQ(sf.out.find("X-Android-APK-Signed"), std::string::npos) << sf.out;
        // Also covers the input that was v2-signed: its old block must not be carried along.
        EXPECT_EQ(signed_bytes.find("APK Sig Block 42"), std::string::npos);
        break;
      }
    }
  }
}

// The output is made from the bytes that were digested, not from the input read again once the signature
// is back: a byte of a stored entry changed while the server signs leaves a signed output that verifies. An
// output that would replace the input fails instead and keeps the change (it would be lost).
TEST_F(ZipSignTest, InputChangedWhileTheServerSignsIsNotInTheOutput) {
  struct Case {
    std::string name;
    fs::path input;
    char filler;  // the content of a stored entry
    bool apk;
  };
  const std::vector<Case> cases = {{"JAR", MakeJar(), 's', false}, {"APK", MakeApk(), 'r', true}};
  for (const auto& c : cases) {
    for (bool onto_input : {false, true}) {
      SCOPED_TRACE(c.name + (onto_input ? ", onto the input" : ""));
      const fs::path work = dir_ / "work";
      // Emptied for each run, so the listing below can show exactly what the run left.
      fs::remove_all(work);
      fs::create_directories(work);
      const fs::path in = work / ("held" + c.input.extension().string());
      const fs::path out = onto_input ? in : work / ("held-signed" + c.input.extension().string());
      fs::copy_file(c.input, in, fs::copy_options::overwrite_existing);
      const std::string original = ReadBytes(in);
      // A run of 512 equal bytes survives only in an entry stored without compression, which makes
      // its content easy to find in the raw archive.
      const size_t at = original.find(std::string(512, c.filler));
      ASSERT_NE(at, std::string::npos);
      std::string changed = original;
      // The change falls inside the run and keeps the length, so no offset in the archive moves.
      // At least 255 filler bytes follow the X, at + 257 to at + 511, and the last check looks for
      // just that pattern.
      changed[at + 256] = 'X';
      // The first callback signs; the second rewrites the input while the server holds its reply,
      // after the digest was taken and before the output is made.
      auto r = WhileServerHolds([&] { return Sign(in, out, {"--nots"}); }, [&] { WriteBytes(in, changed); });
      if (onto_input) {
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("the file changed while it was being signed"), std::string::npos) << r.out << r.err;
        // Compared inside EXPECT_TRUE so that a failure does not print whole archives.
        EXPECT_TRUE(ReadBytes(in) == changed) << "the change is lost";
        // Only the input may be left: no partial output and no temporary file.
        EXPECT_EQ(testsupport::SortedNames(work), std::vector<std::string>{in.filename().string()});
        continue;
      }
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_TRUE(ReadBytes(in) == changed);
      // A valid signature shows that output and digest come from the same bytes; the search below
      // shows that these are the bytes from before the change.
      auto v = c.apk ? ApkVerify(out) : JarVerify(out);
      EXPECT_TRUE(v.ok) << v.text;
      EXPECT_EQ(ReadBytes(out).find('X' + std::string(255, c.filler)), std::string::npos);
    }
  }
}

TEST_F(ZipSignTest, FailuresLeaveNothingBehind) {
  const std::string jar = ReadBytes(MakeJar()), apk = ReadBytes(MakeApk());
  // Two entries of one name: a verifier and an installer might each pick another.
  const std::string twice = ZipOf({{"AndroidManifest.xml", kAndroidManifest},
                                   {"classes.dex", "first"},
                                   {"classes.dex", "second"}});
  struct Case {
    std::string name;
    std::string ext;
    std::string input;
    std::string fault;
    std::vector<std::string> flags;
    std::string reason;
    // Tells whether the failure comes after the digest was sent. Refusals made from the input or
    // flags alone come earlier and print only the begin line.
    bool reached_request;
  };
  // In the last row, the final two bytes of the end record, the comment length, become 5 in
  // little-endian order, and the five letters follow. The length 7 is given because the literal
  // contains a zero byte, at which the string would otherwise end.
  const std::vector<Case> cases = {
      {"JAR: server error status", ".jar", jar, "status", {}, "signing backend unavailable", true},
      {"JAR: garbage body", ".jar", jar, "garbage", {}, "Jar签名失败", true},
      {"JAR: empty body", ".jar", jar, "empty", {}, "signature is empty", true},
      {"JAR: truncated signature", ".jar", jar, "truncated", {}, "Jar签名失败", true},
      {"JAR: signature over another file", ".jar", jar, "wrongsig", {}, "Jar签名失败", true},
      {"JAR: no certificates", ".jar", jar, "nocert", {}, "Jar签名失败", true},
      {"JAR: signature value broken", ".jar", jar, "badsig", {}, "Jar签名失败", true},
      {"JAR: signed by another certificate", ".jar", jar, "othercert", {}, "Jar签名失败", true},
      {"APK: garbage body", ".apk", apk, "garbage", {}, "APK signing block", true},
      {"APK: truncated block", ".apk", apk, "truncated", {}, "APK signing block", true},
      {"APK: block over another digest", ".apk", apk, "wrongsig", {}, "content digest other than ours", true},
      {"APK: no certificate", ".apk", apk, "nocert", {}, "no certificate", true},
      {"APK: signature value broken", ".apk", apk, "badsig", {}, "APK signing block", true},
      {"APK: CA certificate listed first", ".apk", apk, "cafirst", {}, "not its certificate's", true},
      {"APK: signed by another certificate", ".apk", apk, "othercert", {}, "which was not asked for", true},
      {"APK: SHA-1 has no v2 algorithm", ".apk", apk, "", {"--hash", "sha1"}, "use sha256 or sha512", false},
      {"APK: two entries of one name", ".apk", twice, "", {}, "two entries named classes.dex", false},
      {"JAR: archive comment", ".jar", jar.substr(0, jar.size() - 2) + std::string("\x05\x00" "hello", 7), "", {},
       "zip central directory not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path in = dir_ / ("in" + c.ext), out = dir_ / ("out" + c.ext);
    fs::remove(out);
    WriteBytes(in, c.input);
    // Called for every row, so an empty fault also clears the one set by the row before.
    SetFault(c.fault);
    auto r = Sign(in, out, c.flags);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    ASSERT_TRUE(r.err.starts_with(kFail)) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    const std::vector<std::string> want =
        c.reached_request ? std::vector<std::string>{kBegin, kSendDigest} : std::vector<std::string>{kBegin};
    EXPECT_EQ(Tagged(r.out), want);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(ReadBytes(in), c.input);
    // Matches on part of the name, so a temporary file named after the output is caught as well.
    // Other files in this folder must therefore not have "out" in their names.
    for (auto& e : fs::directory_iterator(dir_.path()))
      EXPECT_EQ(e.path().filename().string().find("out"), std::string::npos) << e.path();
  }
  SetFault("");
}

// The JAR's signature names its signer by issuer and serial number, so the order of certificates
// is free. A v2 block takes the first certificate as the signer's, which is why the same reply is
// an error for an APK above.
TEST_F(ZipSignTest, JarSignerFoundByIssuerAndSerial) {
  // The reply lists the CA's certificate before the signer's: the signer is still found and named.
  SetFault("cafirst");
  const fs::path jar = MakeJar(), out = dir_ / "out.jar";
  auto r = Sign(jar, out, {"--nots"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto v = JarVerify(out);
  EXPECT_TRUE(v.ok) << v.text;
  SetFault("");
}

TEST_F(ZipSignTest, RemoveAndAttachAreRefused) {
  const fs::path jar = MakeJar(), apk = MakeApk();
  for (const fs::path& in : {jar, apk}) {
    SCOPED_TRACE(in.string());
    auto r = Talvex({"remove", "-i", in.string(), "-o", (dir_ / "removed").string()});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("待开发，敬请期待"), std::string::npos) << r.out << r.err;
    // The output path has no extension, and the refusal has to come before a file is created
    // there.
    r = Sign(in, dir_ / "attached", {"--attach"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("不支持的文件类型"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "removed"));
    EXPECT_FALSE(fs::exists(dir_ / "attached"));
  }
}

}  // namespace
