// talvex sign and remove on cabinets, installer packages and catalogs, end to end against mirelle-stub,
// checked with osslsigncode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/catalog/catalog.h"
#include "common/process.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/osslsign.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"
#include "tests/talvex/command/stub_sign_test.h"
#include "tests/talvex/command/talvex_run.h"

using talvextest::kBegin;
using talvextest::kDone;
using talvextest::kFail;
using talvextest::kSendData;
using talvextest::kSendDigest;
using talvextest::Tagged;
using testsupport::Catalog;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
namespace fs = std::filesystem;

namespace {

class SignInstallerTest : public talvextest::StubSignTest {
 protected:
  // --dual names the stub's signer twice.
  talvextest::Run Sign(const fs::path& in, const fs::path& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"sign", "-i", in.string(), "-o", out.string(), "-s", stub_->host_port(),
                                  "--cert_hash", hash_};
    if (std::find(extra.begin(), extra.end(), "--dual") != extra.end()) {
      args.back() = hash_ + "," + hash_;
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return Talvex(args);
  }

  // Files in the test folder other than `keep` (a temporary file left behind shows up here).
  std::vector<std::string> Others(const std::vector<std::string>& keep) {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string n = e.path().filename().string();
      if (n == "state" || n == "winplat" || std::find(keep.begin(), keep.end(), n) != keep.end()) continue;
      v.push_back(n);
    }
    return v;
  }

  // Removes every file of earlier cases.
  void Clean() {
    for (const auto& n : Others({})) fs::remove_all(dir_ / n);
  }
};

struct Format {
  std::string name;
  std::string ext;
  std::function<void(const fs::path&)> make;
  std::string send_line;
};

std::vector<Format> Formats() {
  return {
      {"cabinet", ".cab",
       [](const fs::path& p) {
         testsupport::MakeCabinet(p, {{"readme.txt", "hello\n"}, {"data.bin", testsupport::Pattern(20000, 1)}});
       },
       kSendDigest},
      {"installer", ".msi",
       [](const fs::path& p) {
         testsupport::MakeInstaller(p, {{"Payload", testsupport::Pattern(9000, 2)}, {"Tiny", "abc"}});
       },
       kSendDigest},
      {"catalog", ".cat", [](const fs::path& p) { WriteBytes(p, Catalog("hello.exe")); }, kSendData},
  };
}

TEST_F(SignInstallerTest, SignedFilesVerify) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    int signatures;
    bool timestamped;
    bool in_place = false;
  };
  const std::vector<Case> cases = {
      {"SHA-256 with timestamp", {}, 1, true},
      {"SHA-1 without timestamp", {"--hash", "sha1", "--nots"}, 1, false},
      {"dual with timestamps", {"--dual"}, 2, true},
      {"onto its own path, dual, no timestamp", {"--dual", "--nots"}, 2, false, true},
  };
  for (const auto& f : Formats()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(f.name + ": " + c.name);
      Clean();
      const fs::path in = dir_ / ("in" + f.ext);
      const fs::path out = c.in_place ? in : dir_ / ("out" + f.ext);
      fs::remove(out);
      f.make(in);
      ::chmod(in.c_str(), 0640);
      const std::string original = ReadBytes(in);
      auto r = Sign(in, out, c.flags);
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(Tagged(r.out), (std::vector<std::string>{kBegin, f.send_line, kDone}));
      if (!c.in_place) {
        EXPECT_EQ(ReadBytes(in), original);
      }
      struct stat st {};
      ASSERT_EQ(::stat(out.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);  // the input's mode
      auto v = Verify(out);
      EXPECT_TRUE(v.ok) << v.text;
      EXPECT_EQ(v.signatures, c.signatures) << v.text;
      EXPECT_EQ(v.timestamps, c.timestamped ? c.signatures : 0) << v.text;
      EXPECT_EQ(Others({in.filename().string(), out.filename().string()}), std::vector<std::string>{});
    }
  }
}

// Re-signing replaces the signature (an installer's foreign metadata stream included); --attach nests.
TEST_F(SignInstallerTest, ResigningAndAttaching) {
  TempDir pki;
  testpki::Make().WriteTo(pki.path());
  for (const auto& f : Formats()) {
    SCOPED_TRACE(f.name);
    const fs::path in = dir_ / ("in" + f.ext);
    f.make(in);
    // Signed first by another signer (osslsigncode, SHA-1; an installer with its metadata stream).
    const fs::path foreign = dir_ / ("foreign" + f.ext);
    fs::remove(foreign);
    std::vector<std::string> argv = {"osslsigncode", "sign", "-certs", (pki.path() / "chain.pem").string(), "-key",
                                     (pki.path() / "leaf.key").string(), "-h", "sha1"};
    if (f.ext == ".msi") argv.push_back("-add-msi-dse");
    argv.insert(argv.end(), {"-in", in.string(), "-out", foreign.string()});
    auto o = common::RunProcess(argv);
    ASSERT_TRUE(o && o->exit_code == 0) << (o ? o->out + o->err : o.error().Message());

    auto r = Sign(foreign, dir_ / ("resigned" + f.ext), {"--nots"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto v = Verify(dir_ / ("resigned" + f.ext));
    EXPECT_TRUE(v.ok) << v.text;
    EXPECT_EQ(v.signatures, 1) << v.text;

    if (f.ext == ".msi") {
      r = Sign(dir_ / ("resigned" + f.ext), dir_ / ("attached" + f.ext), {"--attach"});
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("实例化文件发生错误: 不支持的文件类型"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(dir_ / ("attached" + f.ext)));
      continue;
    }
    r = Sign(dir_ / ("resigned" + f.ext), dir_ / ("attached" + f.ext), {"--attach", "--hash", "sha1"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    v = Verify(dir_ / ("attached" + f.ext));
    EXPECT_TRUE(v.ok) << v.text;
    EXPECT_EQ(v.signatures, 2) << v.text;
  }
}

// The output holds exactly the bytes the signature covers, even when another program keeps changing the
// input while it is read, hashed and copied: a signed output verifies, or there is none.
TEST_F(SignInstallerTest, ChangingInputNeverGivesABrokenSignature) {
  const std::string payload(16u << 20, 'A');
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> roads = {
      {".cab", [&](const fs::path& p) { testsupport::MakeCabinet(p, {{"payload.bin", payload}}); }},
      {".msi", [&](const fs::path& p) { testsupport::MakeInstaller(p, {{"Payload", payload}}); }},
  };
  for (const auto& [ext, make] : roads) {
    SCOPED_TRACE(ext);
    Clean();
    const fs::path in = dir_ / ("moving" + ext), out = dir_ / ("signed" + ext);
    make(in);
    talvextest::Run r;
    {
      talvextest::InputFlipper flipper(in);
      r = Sign(in, out, {"--nots"});
    }
    if (r.exit_code != 0) {
      EXPECT_FALSE(fs::exists(out)) << r.err;
      continue;
    }
    auto v = Verify(out);
    EXPECT_TRUE(v.ok) << v.text;
    EXPECT_EQ(Others({in.filename().string(), out.filename().string()}), std::vector<std::string>{});
  }
}

// The digest reads the sector tables and the directory ahead of the copy, from the input; another program
// changing those bytes before the copy reads them fails the run (a changed class id would otherwise give a
// signature over other bytes than the output's). msibuild puts the directory and the sector table in the
// file's last sectors. talvex holds the copy once the tables are read.
TEST_F(SignInstallerTest, ChangedTablesReadAheadFailTheRun) {
  auto u32 = [](const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
    return v;
  };
  auto sector = [](uint32_t n) { return 512 + 512 * size_t{n}; };
  struct Case {
    std::string name;
    std::function<size_t(const std::string&)> at;  // 4 bytes the other program inverts
  };
  const std::vector<Case> cases = {
      // The first directory sector (header offset 48) starts with the root entry, whose class id is hashed.
      {"the root entry's class id", [&](const std::string& b) { return sector(u32(b, 48)) + 80; }},
      // The last entry of the first sector-table sector (header offset 76): a free sector's.
      {"a free entry of the sector table",
       [&](const std::string& b) {
         const size_t at = sector(u32(b, 76)) + 512 - 4;
         EXPECT_EQ(u32(b, at), 0xFFFFFFFFu);
         return at;
       }},
  };
  TempDir hold;
  env_["TALVEX_READ_AHEAD_HOLD"] = hold.path().string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clean();
    const fs::path in = dir_ / "in.msi", out = dir_ / "out.msi";
    testsupport::MakeInstaller(in, {{"Payload", testsupport::Pattern(9000, 2)}, {"Tiny", "abc"}});
    std::string changed = ReadBytes(in);
    const size_t at = c.at(changed);
    for (size_t i = at; i < at + 4; ++i) changed[i] = static_cast<char>(~changed[i]);
    auto r = talvextest::WhileStubHolds(hold.path(), [&] { return Sign(in, out, {"--nots"}); }, [&] {
      testsupport::Fd f(in, O_WRONLY);
      EXPECT_EQ(::pwrite(f.fd, changed.data() + at, 4, static_cast<off_t>(at)), 4);
    });
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with(kFail)) << r.err;
    EXPECT_NE(r.err.find("the input changed while it was signed"), std::string::npos) << r.err;
    EXPECT_EQ(ReadBytes(in), changed);
    EXPECT_EQ(Others({in.filename().string()}), std::vector<std::string>{});
  }
  env_.erase("TALVEX_READ_AHEAD_HOLD");
}

TEST_F(SignInstallerTest, RemoveAndTimestampChanges) {
  for (const auto& f : Formats()) {
    SCOPED_TRACE(f.name);
    const fs::path in = dir_ / ("in" + f.ext);
    f.make(in);
    const std::string original = ReadBytes(in);
    ASSERT_EQ(Sign(in, dir_ / ("signed" + f.ext)).exit_code, 0);

    auto r = Talvex({"remove", "-i", (dir_ / ("signed" + f.ext)).string(), "-o", (dir_ / ("plain" + f.ext)).string()});
    if (f.ext == ".msi") {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("sorry, it hasn't been implemented"), std::string::npos) << r.out;
      EXPECT_FALSE(fs::exists(dir_ / ("plain" + f.ext)));
    } else {
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("remove successfully!"), std::string::npos) << r.out;
      if (f.ext == ".cab") {
        EXPECT_EQ(ReadBytes(dir_ / ("plain" + f.ext)), original);
      } else {
        // The catalog keeps its trust list byte for byte, without signers, certificates or algorithms.
        auto c = common::catalog::Parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(original.data()), original.size()));
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(ReadBytes(dir_ / ("plain" + f.ext)), common::catalog::Unsigned(*c));
      }
      EXPECT_FALSE(Verify(dir_ / ("plain" + f.ext)).ok);
    }

    // Timestamps (the stub's own authority stamped the signatures): a cabinet's and a catalog's are removed;
    // an installer's signature is never changed. Adding timestamps is in TimestampTest, beside its authority.
    r = Talvex({"remove", "--ts", "-i", (dir_ / ("signed" + f.ext)).string(), "-o", (dir_ / ("nots" + f.ext)).string()});
    if (f.ext == ".msi") {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("sorry, it hasn't been implemented"), std::string::npos) << r.out;
      EXPECT_FALSE(fs::exists(dir_ / ("nots" + f.ext)));
      r = Talvex({"timestamp", "-i", (dir_ / ("signed" + f.ext)).string(), "-o", (dir_ / ("ts" + f.ext)).string()});
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE(r.out.find("sorry, it hasn't been implemented"), std::string::npos) << r.out;
      EXPECT_FALSE(fs::exists(dir_ / ("ts" + f.ext)));
    } else {
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("remove successfully!"), std::string::npos) << r.out;
      auto v = Verify(dir_ / ("nots" + f.ext));
      EXPECT_TRUE(v.ok) << v.text;
      EXPECT_EQ(v.signatures, 1) << v.text;
      EXPECT_EQ(v.text.find("Timestamp Server Signature"), std::string::npos) << v.text;
      // Nothing left to remove.
      r = Talvex({"remove", "--ts", "-i", (dir_ / ("nots" + f.ext)).string(), "-o", (dir_ / ("again" + f.ext)).string()});
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find("删除时间戳发生错误: 数字签名没有时间戳"), std::string::npos) << r.out << r.err;
      EXPECT_FALSE(fs::exists(dir_ / ("again" + f.ext)));
    }
  }
  // An unsigned cabinet has nothing to remove.
  Formats()[0].make(dir_ / "u.cab");
  auto r = Talvex({"remove", "-i", (dir_ / "u.cab").string(), "-o", (dir_ / "u2.cab").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("未检测到数字签名数据"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "u2.cab"));
}

// Catalogs written in BER by other tools (indefinite lengths) are read like DER ones: signed, their
// timestamps taken off, their signature removed.
TEST_F(SignInstallerTest, CatalogsInBer) {
  const std::string der = Catalog("hello.exe");
  const std::string ber = testsupport::IndefiniteLengths(der);
  ASSERT_NE(ber, der);
  WriteBytes(dir_ / "ber.cat", ber);
  auto r = Sign(dir_ / "ber.cat", dir_ / "signed.cat");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto v = Verify(dir_ / "signed.cat");
  EXPECT_TRUE(v.ok) << v.text;
  EXPECT_EQ(v.timestamps, 1) << v.text;

  WriteBytes(dir_ / "signed-ber.cat", testsupport::IndefiniteLengths(ReadBytes(dir_ / "signed.cat")));
  r = Talvex({"remove", "--ts", "-i", (dir_ / "signed-ber.cat").string(), "-o", (dir_ / "nots.cat").string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  v = Verify(dir_ / "nots.cat");
  EXPECT_TRUE(v.ok) << v.text;
  EXPECT_EQ(v.timestamps, 0) << v.text;
  r = Talvex({"remove", "-i", (dir_ / "signed-ber.cat").string(), "-o", (dir_ / "bare.cat").string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ReadBytes(dir_ / "bare.cat"), der);
}

// The signature a cabinet holds, as nesting and timestamp changes read it: an unsigned cabinet has an empty
// one (nesting into it fails once the new signature is there); one that cannot be read fails with the
// bytes read and the size it should have.
TEST_F(SignInstallerTest, CabinetSignaturesAsRead) {
  Formats()[0].make(dir_ / "u.cab");
  auto r = Sign(dir_ / "u.cab", dir_ / "nested.cab", {"--attach"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find(kSendDigest), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("附加新数字签名发生错误: 附加签名失败"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "nested.cab"));

  // A signature header naming more than 64 MiB (the file is sparse to match it).
  ASSERT_EQ(Sign(dir_ / "u.cab", dir_ / "s.cab").exit_code, 0);
  std::string b = ReadBytes(dir_ / "s.cab");
  const uint32_t total = static_cast<uint8_t>(b[8]) | static_cast<uint8_t>(b[9]) << 8 |
                         static_cast<uint8_t>(b[10]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[11])) << 24;
  const uint32_t size = (64u << 20) + 8;
  for (int i = 0; i < 4; ++i) b[48 + i] = static_cast<char>(size >> (8 * i));
  WriteBytes(dir_ / "big.cab", b);
  fs::resize_file(dir_ / "big.cab", uint64_t{total} + size);
  r = Talvex({"remove", "--ts", "-i", (dir_ / "big.cab").string(), "-o", (dir_ / "big2.cab").string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  const std::string cause = "signature of " + std::to_string(size) + " bytes is too large";
  EXPECT_NE(r.out.find("提取数字签名发生错误: 读取cabinet原签名数据发生错误: " + cause + ", 0, " +
                       std::to_string(size) + ": " + cause),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "big2.cab"));
}

// Failures leave no output, no temporary file and an untouched input, also when the output is the input.
TEST_F(SignInstallerTest, FailuresLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::string ext;
    std::function<std::string()> input;
    std::string fault_file, fault;
    std::string error;
  };
  const std::string cab = [&] {
    Formats()[0].make(dir_ / "tmp.cab");
    std::string b = ReadBytes(dir_ / "tmp.cab");
    fs::remove(dir_ / "tmp.cab");
    return b;
  }();
  const std::string msi = [&] {
    Formats()[1].make(dir_ / "tmp.msi");
    std::string b = ReadBytes(dir_ / "tmp.msi");
    fs::remove(dir_ / "tmp.msi");
    return b;
  }();
  const std::vector<Case> cases = {
      {"cabinet with a stray byte", ".cab", [&] { return cab + "x"; }, "", "", "trailing garbage after cabinet"},
      {"multipart cabinet", ".cab", [&] {
         std::string b = cab;
         b[30] = 2;
         return b;
       },
       "", "", "multipart cab files are not supported"},
      {"installer with a directory cycle", ".msi", [&] {
         std::string b = msi;
         // The root entry's child link pointing at the root itself.
         const uint32_t dir_sector = static_cast<uint8_t>(b[48]) | (static_cast<uint8_t>(b[49]) << 8);
         const size_t root = 512 + 512 * size_t{dir_sector};
         b[root + 76] = 0;
         b[root + 77] = b[root + 78] = b[root + 79] = 0;
         return b;
       },
       "", "", "cycle in the directory tree"},
      {"cabinet, server returns garbage", ".cab", [&] { return cab; }, "sign-fault", "garbage", "not PKCS#7"},
      {"installer, server signs other data", ".msi", [&] { return msi; }, "sign-fault", "wrongsig",
       "signs other data"},
      {"catalog, server returns another catalog", ".cat", [] { return Catalog("a.exe"); }, "catalog-fault", "other",
       "signs other data than what was sent"},
      {"catalog, server returns it unsigned", ".cat", [] { return Catalog("a.exe"); }, "catalog-fault", "unsigned",
       "has no signer"},
  };
  for (const auto& c : cases) {
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(c.name + (in_place ? ", in place" : ""));
      const fs::path in = dir_ / ("in" + c.ext);
      const fs::path out = in_place ? in : dir_ / ("out" + c.ext);
      const std::string bytes = c.input();
      WriteBytes(in, bytes);
      if (!c.fault_file.empty()) WriteBytes(dir_ / "state" / c.fault_file, c.fault + "\n");
      auto r = Sign(in, out);
      fs::remove(dir_ / "state" / "sign-fault");
      fs::remove(dir_ / "state" / "catalog-fault");
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_TRUE(r.err.starts_with(kFail)) << r.err;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      EXPECT_EQ(ReadBytes(in), bytes);
      EXPECT_EQ(Others({in.filename().string()}), std::vector<std::string>{});
      fs::remove(in);
    }
  }
}

}  // namespace
