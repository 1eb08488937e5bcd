// talvex sign of Mach-O files end to end against mirelle-stub, checked with llvm-objdump, an independent
// code-slot reader (csreader.py, itself checked against lld's own signatures) and openssl cms -verify.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/hostile_replies.h"
#include "tests/support/http_server.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/talvex/command/stub_sign_test.h"
#include "tests/talvex/command/talvex_run.h"
#include "tests/talvex/macho/fixtures.h"
#include "talvex/formats/i18n/ui18n.h"
#include "common/byteio.h"
#include "talvex/macho/blobs.h"
#include "talvex/macho/sig.h"
#include "talvex/macho/app.h"
#include "talvex/macho/machosrv.h"
#include "talvex/macho/rules.h"
#include "talvex/macho/seal.h"
#include "talvex/macho/zip.h"

namespace {
namespace fs = std::filesystem;
using machotest::RunTool;
using nlohmann::json;
using testsupport::ReadBytes;
using testsupport::StubProcess;
using testsupport::TempDir;
using testsupport::WriteBytes;

// Runs the talvex program against a local mirelle-stub and judges the results mostly with other
// tools than the signer itself. The suite links its inputs once; for each test the fixture starts
// a stub, installs the client against it and reads the certificate hash. Helpers then copy an
// input, sign it and read it back. Success tests compare code directories, CMS data and seals,
// while failure tests compare files and folders before and after. Fault files and reply overrides
// in the stub's state folder steer its answers and stay in force until they are cleared.
const std::string kBegin = "mirelle>begin to sign and read the input file.";
// The last tagged line of a successful run. The hostile-reply test also looks for its absence,
// because a server message may carry the same text.
const std::string kDone = "mirelle>sign successfully!";

// Values read from the stub's state files become command arguments, where a trailing line end
// would count as part of the value.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The source folder is fixed by a macro at compile time, so the script has to be there when the
// tests run.
std::string Reader() { return std::string(SUITE_SOURCE_DIR_DEFAULT) + "/tests/talvex/macho/csreader.py"; }

// One input and what its signature must show. The fixture is copied to `name` before signing, and
// that name, not the fixture's, decides the identifier expected.
struct SignCase {
  std::string fixture, name;
  size_t slices;
  bool fat;
  std::string identifier;
};

// Tests work on copies in their own folder and leave the linked inputs in fx_ as they are, because
// later tests copy them again and some compare a result with them byte for byte.
class MachoSignTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Without the LLVM tools fx_ stays null, and that
  // null is what makes SetUp skip each test.
  static void SetUpTestSuite() {
    if (!machotest::HaveTools()) return;
    fx_ = new TempDir;
    machotest::Link(*fx_ / "x86", {.arch = "x86_64"});
    machotest::Link(*fx_ / "x86s", {.arch = "x86_64", .adhoc = true});
    machotest::Link(*fx_ / "arm", {.arch = "arm64", .data_bytes = 70000});
    machotest::Link(*fx_ / "arms", {.arch = "arm64", .adhoc = true});
    machotest::Link(*fx_ / "libfoo.dylib", {.arch = "arm64", .dylib = true});
    machotest::Link(*fx_ / "libad.dylib", {.arch = "arm64", .adhoc = true, .dylib = true});
    // Code directories of several KiB: forms far beyond the 8 KiB some HTTP servers take by default.
    machotest::Link(*fx_ / "big", {.arch = "x86_64", .data_bytes = 700000});
    // Lipo joins the thin files made above, so these have to be linked first. `fat` gets two
    // unsigned slices, `fats` two slices with lld's ad-hoc signature.
    machotest::Lipo(*fx_ / "fat", {*fx_ / "x86", *fx_ / "arm"});
    machotest::Lipo(*fx_ / "fats", {*fx_ / "x86s", *fx_ / "arms"});
    WriteBytes(*fx_ / "t32", machotest::Thin32());
    // The same two identifiers are stored under both magics, the default one here and kMagicDylibs
    // below, so one expected text serves for both files.
    WriteBytes(*fx_ / "t32drs", machotest::Thin32(machotest::RequirementSet({"com.example.a", "com.example.b"})));
    WriteBytes(*fx_ / "t32dylibs",
               machotest::Thin32(machotest::RequirementSet({"com.example.a", "com.example.b"}, macho::kMagicDylibs)));
  }
  // Deleting a null pointer does nothing, so this also works when the tools were missing and no
  // fixtures were made.
  static void TearDownTestSuite() {
    delete fx_;
    fx_ = nullptr;
  }

  void SetUp() override {
    if (!fx_) GTEST_SKIP() << "LLVM tools missing (scripts/setup installs llvm-19 and lld-19)";
    // The stub comes first: the hash and the install token are read from its state folder, which
    // is new for each test. The install then ties the client to this stub's address before a test
    // signs anything.
    stub_ = std::make_unique<StubProcess>("mirelle-stub", dir_ / "state");
    hash_ = Trimmed(ReadBytes(dir_ / "state" / "apple-signer.sha1"));
    auto r = Talvex({"install", "-s", stub_->host_port(), "--auth", Trimmed(ReadBytes(dir_ / "state" / "install-token"))});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // The root folder lies inside the test's own directory, so what one test installs does not reach
  // another. StagedDigestsGiveWhatReadingEveryFileGives points WINPLAT_ROOT at the same folder to
  // run the library in this process.
  talvextest::Run Talvex(const std::vector<std::string>& args) { return talvextest::RunTalvex(dir_ / "winplat", args); }
  // A hash of "-" selects the stub's own certificate. It is a marker of its own, not the empty
  // string, because an empty hash is one of the cases under test. `extra` goes in front of the
  // input, so options such as --deep or -o can be added without repeating the rest.
  talvextest::Run Sign(const fs::path& in, std::vector<std::string> extra = {}, std::string hash = "-") {
    std::vector<std::string> args{"sign"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-i", in.string(), "-s", stub_->host_port(),
                             "--cert_hash", hash == "-" ? hash_ : hash});
    return Talvex(args);
  }
  // Gives a new copy of a shared fixture. A copy of the same name from an earlier round is removed
  // first, since copy_file fails when its target exists. The permission bits come along with the
  // copy, so a test that compares modes sets its own with chmod afterwards.
  fs::path Copy(const std::string& fixture, const std::string& name) {
    fs::create_directories(dir_ / "work");
    fs::path p = dir_ / "work" / name;
    fs::remove(p);
    fs::copy_file(*fx_ / fixture, p);
    return p;
  }
  // The independent reader's report; the code directory and CMS of each slice go to `extract`.
  json Read(const fs::path& file, const fs::path& extract) {
    fs::create_directories(extract);
    auto r = RunTool({"python3", Reader(), file.string(), "--extract", extract.string()});
    EXPECT_EQ(r.code, 0) << r.out;
    // RunTool returns both streams of the program in one string, so whatever follows the last
    // closing brace of the report is cut off before parsing.
    return json::parse(r.out.substr(0, r.out.rfind('}') + 1));
  }
  // llvm-objdump parses the file and every LC_CODE_SIGNATURE ends __LINKEDIT of its slice.
  void CheckObjdump(const fs::path& file, bool fat, size_t slices) {
    if (fat) {
      auto u = RunTool({machotest::Tool("llvm-objdump"), "--macho", "--universal-headers", file.string()});
      EXPECT_EQ(u.code, 0) << u.out;
    }
    auto r = RunTool({machotest::Tool("llvm-objdump"), "--macho", "--private-headers", "--arch=all", file.string()});
    ASSERT_EQ(r.code, 0) << r.out;
    // The dump prints a command's offset and its size on separate lines, so `a` keeps the offset
    // until the size line turns the pair into an end position. An offset of 16384 and a size of
    // 600, for instance, give 16984. Both lists fill in slice order and can be compared as they
    // are.
    std::vector<uint64_t> sig_end, linkedit_end;
    std::istringstream in(r.out);
    std::string line, section;
    uint64_t a = 0;
    while (std::getline(in, line)) {
      std::istringstream w(line);
      std::string key, value;
      w >> key >> value;
      // A segment's `cmd` line first sets the section to the command's name, and its `segname`
      // line then replaces that with the segment's name. The file offset and size that follow are
      // thereby known to belong to __LINKEDIT and not to another segment.
      if (key == "cmd") section = value;
      if (key == "segname") section = value;
      // Called only after a key has matched, because stoull throws on the words other lines carry
      // in this place. Base 0 takes decimal numbers as well as those with a 0x prefix.
      auto num = [&] { return std::stoull(value, nullptr, 0); };
      if (section == "LC_CODE_SIGNATURE" && key == "dataoff") a = num();
      if (section == "LC_CODE_SIGNATURE" && key == "datasize") sig_end.push_back(a + num());
      if (section == "__LINKEDIT" && key == "fileoff") a = num();
      if (section == "__LINKEDIT" && key == "filesize") linkedit_end.push_back(a + num());
    }
    // The count is needed beside the comparison, since two empty lists would be equal too.
    EXPECT_EQ(sig_end.size(), slices) << r.out;
    EXPECT_EQ(sig_end, linkedit_end) << r.out;
  }
  // The CMS does not contain what it signs, so the code directory is handed over as the content,
  // unchanged because of -binary. The chain has to end at the stub's root; -purpose any lifts the
  // demand for a particular certificate use. The result is returned and not asserted, which leaves
  // the caller to report it.
  bool CmsVerifies(const fs::path& cms, const fs::path& content) {
    auto r = RunTool({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", cms.string(), "-content",
                      content.string(), "-CAfile", (dir_ / "state" / "root.pem").string(), "-purpose", "any", "-out",
                      "/dev/null"});
    return r.code == 0;
  }
  // Switches a fault of the running stub on by writing its mode to a state file and off, for an
  // empty mode, by removing the file. A mode stays on disk until then, so a table of cases has to
  // clear it between rows.
  void SetFault(const std::string& file, const std::string& mode) {
    if (mode.empty()) fs::remove(dir_ / "state" / file);
    else WriteBytes(dir_ / "state" / file, mode + "\n");
  }

  void SignAndCheck(const std::vector<SignCase>& cases);

  // An iOS application folder under work/: top-level Info.plist (iphoneos), executable, localized and plain
  // resources, a read-only file, a link, a Finder file, a library the iOS rules seal as a plain file.
  fs::path MakeIosApp(const std::string& name) {
    const fs::path app = dir_ / "work" / name;
    // CFBundleExecutable has to name the file copied in below. The identifier expected in the
    // signature is com.example.x from this plist, not the file name X.
    WriteBytes(app / "Info.plist",
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>X</string>"
               "<key>CFBundleIdentifier</key><string>com.example.x</string><key>DTSDKName</key>"
               "<string>iphoneos13.2</string></dict></plist>");
    fs::copy_file(*fx_ / "arm", app / "X");
    // Set here so that the package listing can expect -rwxr-xr-x whatever mode the linked fixture
    // had.
    fs::permissions(app / "X", fs::perms(0755));
    WriteBytes(app / "PkgInfo", "APPL????");
    // The two localized files fare differently: Localizable.strings is sealed as optional, while
    // locversion.plist is expected in the seal's `files` and not in `files2`. The Finder file
    // below is split between the lists in the same way.
    WriteBytes(app / "en.lproj/Localizable.strings", "strings");
    WriteBytes(app / "en.lproj/locversion.plist", "<plist/>");
    WriteBytes(app / "Base.lproj/Main.nib", "nib");
    WriteBytes(app / "assets/a.png", "png");
    WriteBytes(app / "assets/ro.txt", "read only");
    fs::permissions(app / "assets/ro.txt", fs::perms(0444));
    WriteBytes(app / ".DS_Store", "finder");
    fs::create_directories(app / "Frameworks");
    fs::copy_file(*fx_ / "libfoo.dylib", app / "Frameworks/libbar.dylib");
    fs::create_symlink("assets/a.png", app / "link");
    return app;
  }

  // A small macOS application folder under work/: Info.plist, the main executable, a resource and a link.
  fs::path MakeMacApp(const std::string& name) {
    // The seal covers Contents, but the function returns the bundle folder above it, which is what
    // talvex is given. Tests that look at the seal add Contents themselves.
    const fs::path c = dir_ / "work" / name / "Contents";
    WriteBytes(c / "Info.plist",
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>App</string>"
               "<key>CFBundleIdentifier</key><string>com.example.app</string><key>CFBundlePackageType</key>"
               "<string>APPL</string><key>DTSDKName</key><string>macosx11.0</string></dict></plist>\n");
    fs::create_directories(c / "MacOS");
    fs::copy_file(*fx_ / "x86", c / "MacOS" / "App");
    WriteBytes(c / "Resources/a.txt", "resource");
    fs::create_symlink("a.txt", c / "Resources/link");
    return dir_ / "work" / name;
  }

  // Owned by SetUpTestSuite and TearDownTestSuite and shared by the tests. Null means that no
  // fixtures could be made.
  static TempDir* fx_;
  // Declared before stub_ and therefore destroyed after it: the stub goes first, then the folder
  // that holds its state.
  TempDir dir_;
  std::unique_ptr<StubProcess> stub_;
  std::string hash_;
};
TempDir* MachoSignTest::fx_ = nullptr;

// Signs each case twice (the second time over our own signature) and checks the file independently.
void MachoSignTest::SignAndCheck(const std::vector<SignCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const fs::path in = Copy(c.fixture, c.name);
    ::chmod(in.c_str(), 04755);
    std::string first;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first signature" : "signed again");
      auto r = Sign(in);
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      // The whole list is compared, so an additional tagged line fails just as a missing one or a
      // changed order does.
      EXPECT_EQ(talvextest::Tagged(r.out), (std::vector<std::string>{kBegin, kDone}));
      CheckObjdump(in, c.fat, c.slices);
      const fs::path ex = dir_ / ("ex" + std::to_string(round));
      json j = Read(in, ex);
      ASSERT_EQ(j["slices"].size(), c.slices);
      for (size_t i = 0; i < c.slices; ++i) {
        const auto& s = j["slices"][i];
        // Slot 0 is the code directory, 2 the requirements and 0x10000 the CMS. A file signed on
        // its own has no alternate code directory at 0x1000, in contrast to the main executable in
        // MacApplicationBundle.
        EXPECT_EQ(s["blob_types"], json::array({0, 2, 0x10000}));
        ASSERT_EQ(s["code_directories"].size(), 1u);
        const auto& cd = s["code_directories"][0];
        EXPECT_EQ(cd["identifier"], c.identifier);
        EXPECT_EQ(cd["team"], "ABCDE12345");
        // Hash type 2 is SHA-256, version 0x20200 is the one that brought the team field checked
        // above, and two special slots reach just as far as the requirements in slot 2.
        EXPECT_EQ(cd["hash_type"], 2);
        EXPECT_EQ(cd["version"], 0x20200);
        EXPECT_EQ(cd["n_special_slots"], 2);
        const std::string n = std::to_string(i);
        // Each slice has a CMS of its own over its own code directory, so the extracted files are
        // paired by slice number.
        EXPECT_TRUE(CmsVerifies(ex / ("slice" + n + "_cms"), ex / ("slice" + n + "_cd0")));
      }
      struct stat st {};
      ::stat(in.c_str(), &st);
      EXPECT_EQ(st.st_mode & 07777, 0755u);  // mode kept, set-user-ID dropped
      if (round == 0) first = ReadBytes(in);
      else EXPECT_EQ(ReadBytes(in).size(), first.size());  // the old signature was replaced, not kept
    }
    if (c.fat) {
      // The second slice follows the first at its own alignment (2^14 for arm64).
      json j = Read(in, dir_ / "exf");
      const uint64_t off0 = j["slices"][0]["offset"], size0 = j["slices"][0]["size"], off1 = j["slices"][1]["offset"];
      EXPECT_EQ(off0, 4096u);
      // Rounds the end of the first slice up to a multiple of 16384. With an offset of 4096 and a
      // size of 20000 the slice ends at 24096, and (24096 + 16383) / 16384 * 16384 gives 32768.
      EXPECT_EQ(off1, (off0 + size0 + 16383) / 16384 * 16384);
    }
  }
}

// The identifier is the file name without its last extension: tool.bin has to give tool and
// libfoo.dylib has to give libfoo. Signing again must arrive at the same one, since SignAndCheck
// compares it in both rounds.
TEST_F(MachoSignTest, ThinFilesVerifyAndResign) {
  SignAndCheck({
      {"x86", "tool", 1, false, "tool"},
      {"x86s", "tool.bin", 1, false, "tool"},  // lld's ad-hoc signature is replaced
      {"arm", "armtool", 1, false, "armtool"},
      {"arms", "armtool", 1, false, "armtool"},
      {"libfoo.dylib", "libfoo.dylib", 1, false, "libfoo"},
      {"big", "big", 1, false, "big"},
  });
}

// Both slices take their identifier from the one file name. The first row starts without
// signatures, the second with an ad-hoc signature in each slice that has to be replaced.
TEST_F(MachoSignTest, FatFilesVerifyAndResign) {
  SignAndCheck({
      {"fat", "universal", 2, true, "universal"},
      {"fats", "universal", 2, true, "universal"},
  });
}

// The three inputs differ only in the library requirements they carry: none, a requirement set,
// and the same set under the linkers' magic. The signature has to verify in each case; what
// becomes of the requirements is tested below.
TEST_F(MachoSignTest, HandBuilt32BitFilesVerifyAndResign) {
  SignAndCheck({
      {"t32", "tool32", 1, false, "tool32"},
      {"t32drs", "tool32", 1, false, "tool32"},
      {"t32dylibs", "tool32", 1, false, "tool32"},
  });
}

// The library requirements an executable lists (as a requirement set, or as the list of designated
// requirements linkers write) become its signature's library requirement, accepting any of them.
TEST_F(MachoSignTest, LibraryRequirementsOfTheLinkersList) {
  for (const char* fixture : {"t32drs", "t32dylibs"}) {
    SCOPED_TRACE(fixture);
    const fs::path in = Copy(fixture, "tool32");
    auto r = Sign(in);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto m = macho::MachO::Open(in.string());
    ASSERT_TRUE(m) << m.error().Message();
    // old_signature is whatever signature the opened file holds. Here that is the one the run
    // above has just written.
    auto sig = macho::ParseEmbeddedSignature(macho::AsBytes(m->slices()[0].old_signature));
    ASSERT_TRUE(sig) << sig.error().Message();
    // The requirements blob is a container with its own magic and index, so it is parsed once
    // more. The offsets in its index count from the start of `reqs`, not from the start of the
    // signature.
    const macho::ByteSpan reqs = sig->blobs.at(macho::kSlotRequirements);
    auto set = macho::ParseSuperBlob(reqs, macho::kMagicRequirements);
    ASSERT_TRUE(set) << set.error().Message();
    ASSERT_EQ(set->index.size(), 2u);
    // Type 4 marks the library requirement. The set's other entry is counted above but not looked
    // at here.
    EXPECT_EQ(set->index[1].type, 4u);
    auto text = macho::RequirementText(macho::BlobAt(reqs, set->index[1].offset));
    ASSERT_TRUE(text) << text.error().Message();
    // The entries of the list are joined with `or` in the order in which the fixture lists them,
    // so code with either identifier is accepted.
    EXPECT_EQ(*text, "identifier \"com.example.a\" or identifier \"com.example.b\"");
  }
}

TEST_F(MachoSignTest, BadRepliesAndInputsLeaveTheFileAsItWas) {
  // A row names a state file of the stub and the mode to write into it, or leaves both empty when
  // the cause lies in the input or the hash. `error` is looked for as a part of standard error.
  // The defaults are the fat file and the stub's own certificate.
  struct Case {
    std::string name, fault_file, fault, error;
    std::string fixture = "fat";
    std::string hash = "-";
  };
  const std::vector<Case> cases = {
      {"sign status 500", "apple-fault", "status", "500 Internal Server Error"},
      {"sign empty body", "apple-fault", "empty", "签名数据为空"},
      {"sign garbage", "apple-fault", "garbage", "the server's signature is not valid"},
      {"signature over other bytes", "apple-fault", "wrongsig", "the server's signature is not valid"},
      {"another signer", "apple-fault", "othersigner", "the server's signature is not valid"},
      {"chain error object", "cert-fault", "json", "certificate not available"},
      {"chain without certificate", "cert-fault", "nocert", "holds no certificate"},
      {"chain status 500", "cert-fault", "status", "500 Internal Server Error"},
      {"unknown certificate", "", "", "unknown certificate", "x86", "0011223344556677889900112233445566778899"},
      {"empty certificate hash", "", "", "Make sure the correct certhash is passed in", "x86", ""},
      {"truncated fat file", "", "", "runs past the end of the file", "fat-cut"},
  };
  // Cut at 40000 bytes: the fat header is still whole, but it declares slices that no longer fit
  // into the file. The cut file goes into the shared folder because Copy takes its sources from
  // there.
  WriteBytes(*fx_ / "fat-cut", ReadBytes(*fx_ / "fat").substr(0, 40000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault_file.empty()) SetFault(c.fault_file, c.fault);
    const fs::path in = Copy(c.fixture, "victim");
    const std::string before = ReadBytes(in);
    auto r = Sign(in, {}, c.hash);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(ReadBytes(in), before);
    // Counts the regular files left in the work folder. Copy uses the same name in each row, so
    // earlier rows add nothing and the input is the only file expected.
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir_ / "work")) files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "a temporary file was left behind";
    // Without this the next row would meet the fault of this one.
    if (!c.fault_file.empty()) SetFault(c.fault_file, "");
  }
}

// Whatever the certificate route or the signing route answers, the run ends in a clear error with exit 1:
// nothing written, the input as it was, none of the reply's control characters shown.
TEST_F(MachoSignTest, HostileRepliesEndInAClearError) {
  struct Route {
    std::string path, error;
  };
  const Route routes[] = {
      {"/api/get_cert_pem", "Failed to obtain Apple certificate chain"},
      {"/api/sign_v2", "The independent executable signature failed"},
  };
  auto replies = testsupport::HostileReplies();
  // A refusal in the server's JSON form whose message holds an escape sequence, a bell, a line
  // break and then the text of kDone. Printed as it came, it would put the success line on a line
  // of its own.
  replies.push_back({"refusal with control characters", 200,
                     R"({"err_code":-1,"err_msg":"\u001b]0;owned\u0007\r\nmirelle>sign successfully!"})"});
  const fs::path out = dir_ / "out";
  for (const auto& route : routes) {
    for (const auto& reply : replies) {
      SCOPED_TRACE(route.path + ": " + reply.name);
      testsupport::OverrideReply(dir_ / "state", route.path, reply);
      const fs::path in = Copy("t32drs", "victim");
      const std::string before = ReadBytes(in);
      // A separate output lets both halves be checked after a failure: nothing was made at the
      // output, and the input is still the file it was.
      auto r = Talvex({"sign", "-i", in.string(), "-o", out.string(), "-s", stub_->host_port(), "--cert_hash", hash_});
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      const std::string all = r.out + r.err;
      EXPECT_NE(r.err.find(route.error), std::string::npos) << r.err;
      // The run must report the failure as that of the route, not through the general "unexpected
      // error" text.
      EXPECT_EQ(all.find("unexpected error"), std::string::npos) << all;
      EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
      EXPECT_EQ(all.find('\r'), std::string::npos) << all;
      // Compared line by line, because an error message may quote the server's words; they just
      // must not stand alone as a line of the program's own.
      for (const auto& line : talvextest::Lines(all)) EXPECT_NE(line, kDone);
      // Bounds how much of a reply may be echoed: 20 << 10 is 20480 bytes for both streams
      // together.
      EXPECT_LT(all.size(), 20u << 10);
      EXPECT_FALSE(fs::exists(out));
      EXPECT_TRUE(ReadBytes(in) == before) << "the input changed";
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "work"), fs::directory_iterator()), 1);
    }
  }
  // Within the loops each override takes the place of the one before it, so a single clearing at
  // the end is enough.
  testsupport::ClearReplyOverride(dir_ / "state");
}

// A signature followed by zero padding is a valid answer: the file gets the signature alone.
TEST_F(MachoSignTest, PaddedSignatureIsEmbeddedWithoutThePadding) {
  const fs::path in = Copy("x86", "padded"), out = dir_ / "padded-signed";
  // 5 << 20 bytes are 5 MiB of zeros. The size check below allows 64 KiB beyond the input and the
  // bare signature, so embedded padding could not go unnoticed.
  testsupport::PadReply(dir_ / "state", "/api/sign_v2", std::string(5 << 20, '\0'));
  auto r = Sign(in, {"-o", out.string()});
  testsupport::ClearReplyOverride(dir_ / "state");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The signature as it was before the padding, read from the state folder. It serves for the size
  // limit and for the byte comparison with the CMS taken from the output, and an empty one would
  // make both meaningless.
  const std::string unpadded = ReadBytes(dir_ / "state" / "reply-unpadded");
  ASSERT_FALSE(unpadded.empty());
  EXPECT_LT(fs::file_size(out), fs::file_size(in) + unpadded.size() + (64u << 10));
  CheckObjdump(out, false, 1);
  Read(out, dir_ / "exp");
  EXPECT_TRUE(ReadBytes(dir_ / "exp" / "slice0_cms") == unpadded);
  EXPECT_TRUE(CmsVerifies(dir_ / "exp" / "slice0_cms", dir_ / "exp" / "slice0_cd0"));
}

// A thin file without a signature is signed where it lies: same inode (a hard link sees the signed file),
// mode kept, and the result reads as well as a rewritten one. A write that fails part-way (the file-size
// limit) puts the file back byte for byte.
TEST_F(MachoSignTest, UnsignedThinFilesAreSignedInPlace) {
  const SignCase cases[] = {
      {"x86", "tool", 1, false, "tool"},
      {"arm", "armtool", 1, false, "armtool"},
      {"t32drs", "tool32", 1, false, "tool32"},
      {"big", "big", 1, false, "big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const fs::path in = Copy(c.fixture, c.name);
    ::chmod(in.c_str(), 0750);
    const fs::path link = dir_ / "work" / "hardlink";
    fs::remove(link);
    // A second name for the same inode. Had the signer written a new file and renamed it over the
    // input, this name would go on showing the unsigned bytes.
    fs::create_hard_link(in, link);
    struct stat before {}, after {};
    ::stat(in.c_str(), &before);
    const std::string original = ReadBytes(in);

    {
      // Writes past the old end fail (EFBIG instead of the signal) while talvex runs.
      struct rlimit old {};
      ::getrlimit(RLIMIT_FSIZE, &old);
      struct rlimit low = old;
      // Leaves room for only 100 bytes behind the original end, so the signature cannot be written
      // whole. The limit and the ignored signal both pass on to a child process, which is how they
      // reach talvex.
      low.rlim_cur = original.size() + 100;
      auto* prev = ::signal(SIGXFSZ, SIG_IGN);
      ::setrlimit(RLIMIT_FSIZE, &low);
      // No assertion stands between setting the limit and lifting it again, since leaving the test
      // there would keep it in force for the rest of the test program.
      auto r = Sign(in);
      ::setrlimit(RLIMIT_FSIZE, &old);
      ::signal(SIGXFSZ, prev);
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
      EXPECT_EQ(ReadBytes(in), original) << "a failed in-place signature changed the file";
    }

    // The same input again, now without the limit. That it can be signed shows that the failed run
    // left a usable file behind.
    auto r = Sign(in);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ::stat(in.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten instead of signed in place";
    EXPECT_EQ(after.st_mode & 07777, 0750u);
    EXPECT_EQ(ReadBytes(link), ReadBytes(in));
    // The last 4096 bytes of the original must still lie at their old offset, so the signature was
    // put behind them and not over them. The inputs have to be at least that long, or the unsigned
    // subtraction would wrap round and substr would throw.
    EXPECT_EQ(ReadBytes(in).substr(original.size() - 4096, 4096), original.substr(original.size() - 4096));
    CheckObjdump(in, false, 1);
    json j = Read(in, dir_ / "exi");
    ASSERT_EQ(j["slices"].size(), 1u);
    EXPECT_EQ(j["slices"][0]["code_directories"][0]["identifier"], c.identifier);
    EXPECT_TRUE(CmsVerifies(dir_ / "exi" / "slice0_cms", dir_ / "exi" / "slice0_cd0"));
    fs::remove(link);
  }
}

// A named output gets the signed file and the input stays byte for byte as it was (what dastrin relies on: it
// signs into a temporary output and moves that over the input itself). An output that names the input
// itself, by its path, through a link or through "..", signs in place.
TEST_F(MachoSignTest, NamedOutputLeavesTheInputAsItWas) {
  const SignCase cases[] = {
      {"x86", "tool", 1, false, "tool"},          // unsigned thin: in place without an output
      {"arms", "tool", 1, false, "tool"},         // signed thin
      {"fat", "tool", 2, true, "tool"},
      {"t32drs", "tool", 1, false, "tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const fs::path in = Copy(c.fixture, c.name);
    ::chmod(in.c_str(), 0750);
    const std::string before = ReadBytes(in);
    // Starts each row with an empty output folder, so that the output checked is made by this run
    // and none from an earlier row can take its place.
    fs::remove_all(dir_ / "signed");
    fs::create_directories(dir_ / "signed");
    // The output has another name than the input on purpose of the check below: the identifier
    // stays `tool`, so it is taken from the input's name and not from the output's.
    const fs::path out = dir_ / "signed" / "tool-signed";
    auto r = Sign(in, {"-o", out.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(ReadBytes(in) == before) << "the input changed";
    CheckObjdump(out, c.fat, c.slices);
    json j = Read(out, dir_ / "exo");
    ASSERT_EQ(j["slices"].size(), c.slices);
    EXPECT_EQ(j["slices"][0]["code_directories"][0]["identifier"], c.identifier);
    EXPECT_TRUE(CmsVerifies(dir_ / "exo" / "slice0_cms", dir_ / "exo" / "slice0_cd0"));
    struct stat st {};
    ::stat(out.c_str(), &st);
    // The output is a new file, yet it has the 0750 given to the input.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "work"), fs::directory_iterator()), 1);
  }

  // The output names the input: signed where it lies, nothing else written.
  const fs::path in = Copy("x86", "tool");
  const std::string before = ReadBytes(in);
  // The link gives the second path in the loop. It stays in the folder for all three rounds, hence
  // the two entries counted at the end of each.
  fs::create_symlink("tool", dir_ / "work" / "link");
  for (const fs::path& same : {in, dir_ / "work" / "link", dir_ / "work" / ".." / "work" / "tool"}) {
    SCOPED_TRACE(same.string());
    // Goes back to the unsigned bytes. Otherwise the second and third rounds would start from a
    // signed file, and the comparison with `before` would hold even if nothing had been written.
    WriteBytes(in, before);
    auto s = Sign(in, {"-o", same.string()});
    ASSERT_EQ(s.exit_code, 0) << s.out << s.err;
    EXPECT_FALSE(ReadBytes(in) == before) << "not signed in place";
    // A signer that put a new file at the output path as given would have turned the link into a
    // regular file.
    EXPECT_TRUE(fs::is_symlink(dir_ / "work" / "link"));
    CheckObjdump(in, false, 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "work"), fs::directory_iterator()), 2);
  }
}

TEST_F(MachoSignTest, SignatureLongerThanItsPlaceholderGetsMoreRoom) {
  // A longer signature changes the sizes in the load commands, and these lie in the first page the
  // code directory hashes. So the hashes have to belong to the final layout; the reader checks
  // them and the CMS check covers the code directory.
  SetFault("apple-fault", "grow");
  const fs::path in = Copy("x86", "grow");
  auto r = Sign(in);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  CheckObjdump(in, false, 1);
  json j = Read(in, dir_ / "exg");
  EXPECT_TRUE(CmsVerifies(dir_ / "exg" / "slice0_cms", dir_ / "exg" / "slice0_cd0"));
}

// A macOS application: what the seal lists, every hash recomputed independently, nested code signed first,
// the main executable binding the CodeResources file, and the input untouched when signing fails.
TEST_F(MachoSignTest, MacApplicationBundle) {
  const fs::path app = dir_ / "work" / "App.app", c = app / "Contents";
  // The identifier is com.example. followed by the executable's name, so the main plist gives
  // com.example.App, the value looked for in the main executable's signature.
  auto plist = [](const std::string& exe, const std::string& type) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>" + exe + "</string><key>CFBundleIdentifier</key><string>com.example." +
           exe + "</string><key>CFBundlePackageType</key><string>" + type +
           "</string><key>DTSDKName</key><string>macosx11.0</string></dict></plist>\n";
  };
  WriteBytes(c / "Info.plist", plist("App", "APPL"));
  WriteBytes(c / "PkgInfo", "APPL????");
  fs::create_directories(c / "MacOS");
  fs::copy_file(*fx_ / "x86", c / "MacOS" / "App");
  // MacOS is one of the places for nested code, so this library is expected in `files2` as nested,
  // recorded by its code directory and not by a hash of the file.
  fs::copy_file(*fx_ / "libfoo.dylib", c / "MacOS" / "libfoo.dylib");
  WriteBytes(c / "Resources/en.lproj/InfoPlist.strings", "strings");
  WriteBytes(c / "Resources/en.lproj/locversion.plist", "<plist/>");
  WriteBytes(c / "Resources/Base.lproj/x.nib", "nib");
  // The ampersand has to be escaped in the seal's XML and must come out as the plain name again
  // when the seal is parsed.
  WriteBytes(c / "Resources/a&b.txt", "ampersand");
  // Shares its file name with the main executable, which is not listed in the seal. Leaving files
  // out by their bare name would lose this one as well.
  WriteBytes(c / "Resources/App", "a resource named like the executable");
  WriteBytes(c / "Resources/.DS_Store", "finder");
  fs::create_symlink("a&b.txt", c / "Resources/link");
  const fs::path fw = c / "Frameworks/Foo.framework";
  fs::create_directories(fw / "Versions/A/Resources");
  fs::copy_file(*fx_ / "libfoo.dylib", fw / "Versions/A/Foo");
  WriteBytes(fw / "Versions/A/Resources/Info.plist", plist("Foo", "FMWK"));
  fs::create_directory_symlink("A", fw / "Versions/Current");
  // The framework's top-level name leads through Versions/Current to Versions/A/Foo. That last
  // path is the real file, the one that is signed and later handed to the seal checker.
  fs::create_symlink("Versions/Current/Foo", fw / "Foo");

  // Without --deep the unsigned framework cannot be sealed: the bundle stays as it was.
  auto shallow = Sign(app);
  EXPECT_EQ(shallow.exit_code, 1) << shallow.out << shallow.err;
  EXPECT_FALSE(fs::exists(c / "_CodeSignature"));
  EXPECT_EQ(ReadBytes(c / "MacOS/App"), ReadBytes(*fx_ / "x86"));
  size_t entries = 0;
  for (auto it = fs::directory_iterator(dir_ / "work"); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u) << "a staging copy was left behind";

  auto r = Sign(app, {"--deep"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Each pair maps an entry of the seal to the file whose code directory it should record. A
  // framework is sealed under its folder, but its code lies in Versions/A/Foo.
  auto check = RunTool({"python3", std::string(SUITE_SOURCE_DIR_DEFAULT) + "/tests/talvex/macho/sealcheck.py",
                        c.string(), "MacOS/libfoo.dylib=MacOS/libfoo.dylib",
                        "Frameworks/Foo.framework=Frameworks/Foo.framework/Versions/A/Foo"});
  ASSERT_EQ(check.code, 0) << check.out;
  json j = json::parse(check.out);
  // The two lists are not copies of each other. `files` holds only paths below Resources, with
  // .DS_Store and locversion.plist among them; `files2` leaves these two out and adds the nested
  // code and the link.
  EXPECT_EQ(j["files"], json({{"Resources/.DS_Store", "hash"},
                              {"Resources/App", "hash"},
                              {"Resources/Base.lproj/x.nib", "hash"},
                              {"Resources/a&b.txt", "hash"},
                              {"Resources/en.lproj/InfoPlist.strings", "optional"},
                              {"Resources/en.lproj/locversion.plist", "hash"}}));
  EXPECT_EQ(j["files2"], json({{"Frameworks/Foo.framework", "nested"},
                               {"MacOS/libfoo.dylib", "nested"},
                               {"Resources/App", "hash"},
                               {"Resources/Base.lproj/x.nib", "hash"},
                               {"Resources/a&b.txt", "hash"},
                               {"Resources/en.lproj/InfoPlist.strings", "optional"},
                               {"Resources/link", "symlink"}}));
  // The main executable binds Info.plist and CodeResources; it carries both code directories.
  auto main_exe = RunTool({"python3", Reader(), (c / "MacOS/App").string(), "--info", (c / "Info.plist").string(),
                           "--resources", (c / "_CodeSignature/CodeResources").string()});
  ASSERT_EQ(main_exe.code, 0) << main_exe.out;
  json m = json::parse(main_exe.out);
  // 0x1000 is the slot of the alternate code directory, which the files signed on their own in
  // SignAndCheck do not have.
  EXPECT_EQ(m["slices"][0]["blob_types"], json::array({0, 2, 0x1000, 0x10000}));
  // Taken from CFBundleIdentifier; the file name alone would give App.
  EXPECT_EQ(m["slices"][0]["code_directories"][0]["identifier"], "com.example.App");
  Read(c / "MacOS/App", dir_ / "exb");
  EXPECT_TRUE(CmsVerifies(dir_ / "exb" / "slice0_cms", dir_ / "exb" / "slice0_cd0"));
  for (const fs::path& f : {c / "MacOS/libfoo.dylib", fw / "Versions/A/Foo"}) {
    auto n = RunTool({"python3", Reader(), f.string()});
    EXPECT_EQ(n.code, 0) << n.out;
  }
  auto lint = RunTool({"xmllint", "--noout", (c / "_CodeSignature/CodeResources").string()});
  EXPECT_EQ(lint.code, 0) << lint.out;
}

// An iOS application: sealed with the iOS rules (every hash recomputed independently, the main executable
// binding Info.plist and CodeResources), then packed at --out: unzip -t passes, zipinfo lists Payload/X.app/...
// with the Unix modes and links of the signed bundle, and the package unpacks to exactly that bundle.
// A signal while a bundle is being signed (its staging copy made, a signing request pending) ends the run
// with the signal, removes the staging copy and leaves the bundle as it was.
TEST_F(MachoSignTest, SignalDuringBundleSigningRemovesTheStagingCopy) {
  const fs::path app = MakeMacApp("App.app");
  const auto before = machotest::Tree(app);
  // The chain as the stand-in gives it; the signing route holds every request until released.
  const std::string chain = ReadBytes(dir_ / "state" / "apple-signer.pem") + ReadBytes(dir_ / "state" / "ca.pem");
  // `mu` guards both flags: the server's thread sets `asked` once a signing request has arrived,
  // and the test sets `release` when the handler may answer. One condition variable serves both
  // directions, so each wait tests its own flag. All of them are declared before the server and so
  // outlive it, since its handlers refer to them.
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, release = false;
  // Takes the stub's place in this test, because the signing answer has to be held back for as
  // long as the test needs.
  testsupport::TestServer<> slow;
  slow.srv().Post("/api/get_cert_pem", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(chain, "text/plain");
  });
  slow.srv().Post("/api/sign_v2", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& content) {
    // Reads the request to its end first, so the client has finished sending and is waiting for
    // the answer when the signal reaches it.
    content([](const char*, size_t) { return true; });
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    // The time limit keeps a failing test from holding the server's thread for good. In a passing
    // round the client has ended by the time the 503 is set.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    res.status = 503;
  });
  slow.Start();
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    {
      std::lock_guard lock(mu);
      // Without the reset the wait below would return at once on the `asked` of the round before,
      // and the signal could come before any request.
      asked = release = false;
    }
    // Started without waiting for its end, unlike Talvex(), since the test has to act while the
    // program runs.
    pid_t pid = talvextest::SpawnTalvex(dir_ / "winplat", {"sign", "-i", app.string(), "-s",
                                                           "127.0.0.1:" + std::to_string(slow.port()),
                                                           "--cert_hash", hash_});
    ASSERT_GT(pid, 0);
    {
      std::unique_lock lock(mu);
      // Waits for the request itself and not for a fixed time, which puts the signal at a known
      // point: the staging copy is made and the answer is outstanding.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return asked; }));
    }
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_ / "work")) names.push_back(e.path().filename().string());
    // The bundle and one more entry. The staging copy lies beside the bundle, which is why the
    // later listing of the same folder can prove that it is gone.
    EXPECT_EQ(names.size(), 2u) << "no staging copy while signing";
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The process has to end by the signal itself, so that its parent sees it as interrupted;
    // cleaning up and then leaving with an exit code is not enough.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    {
      std::lock_guard lock(mu);
      // Released only after the process has been waited for, so an answer from the server cannot
      // be what ended the run.
      release = true;
    }
    cv.notify_all();
    names.clear();
    for (auto& e : fs::directory_iterator(dir_ / "work")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"App.app"});
    EXPECT_EQ(machotest::Tree(app), before);
  }
}

// A bundle named through a symbolic link (relative or absolute, with a trailing slash or without) is signed
// where the link leads: its seal checks out, the link stays the same link, nothing is left beside either.
TEST_F(MachoSignTest, BundleThroughASymbolicLink) {
  const fs::path app = MakeMacApp("App.app");
  fs::create_directories(dir_ / "links");
  fs::create_symlink("../work/App.app", dir_ / "links" / "Rel.app");
  fs::create_symlink(app, dir_ / "links" / "Abs.app");
  // With a trailing slash the system follows the link when it looks the path up; without one the
  // path names the link itself. The two rows therefore reach the program differently and must end
  // at the same bundle.
  for (const std::string via : {"Rel.app", "Abs.app/"}) {
    SCOPED_TRACE(via);
    // Removes the seal of the round before, so the one checked below was made through this link.
    fs::remove_all(app / "Contents" / "_CodeSignature");
    auto r = Sign(dir_ / "links" / via);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(fs::read_symlink(dir_ / "links" / "Rel.app"), fs::path("../work/App.app"));
    EXPECT_EQ(fs::read_symlink(dir_ / "links" / "Abs.app"), app);
    auto check = RunTool({"python3", std::string(SUITE_SOURCE_DIR_DEFAULT) + "/tests/talvex/macho/sealcheck.py",
                          (app / "Contents").string()});
    ASSERT_EQ(check.code, 0) << check.out;
    EXPECT_EQ(json::parse(check.out)["errors"], json::array());
    EXPECT_EQ(json::parse(check.out)["files2"], json({{"Resources/a.txt", "hash"}, {"Resources/link", "symlink"}}));
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_ / "work")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"App.app"});
    names.clear();
    for (auto& e : fs::directory_iterator(dir_ / "links")) names.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Abs.app", "Rel.app"}));
  }
}

TEST_F(MachoSignTest, IosApplicationPackage) {
  const fs::path app = MakeIosApp("X.app"), ipa = dir_ / "X.ipa";
  // For an iOS bundle -o names the package. The bundle itself is signed where it lies, and the
  // package is later compared with it.
  auto r = Talvex({"sign", "-i", app.string(), "-o", ipa.string(), "-s", stub_->host_port(), "--cert_hash", hash_});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  auto check = RunTool({"python3", std::string(SUITE_SOURCE_DIR_DEFAULT) + "/tests/talvex/macho/sealcheck.py",
                        app.string()});
  ASSERT_EQ(check.code, 0) << check.out;
  json j = json::parse(check.out);
  // The main executable X is in neither list; its own signature binds the seal instead. Info.plist
  // and PkgInfo stand only in `files` and the link only in `files2`, while the library under
  // Frameworks has a plain hash in both.
  EXPECT_EQ(j["files"], json({{".DS_Store", "hash"},
                              {"Base.lproj/Main.nib", "hash"},
                              {"Frameworks/libbar.dylib", "hash"},
                              {"Info.plist", "hash"},
                              {"PkgInfo", "hash"},
                              {"assets/a.png", "hash"},
                              {"assets/ro.txt", "hash"},
                              {"en.lproj/Localizable.strings", "optional"},
                              {"en.lproj/locversion.plist", "hash"}}));
  EXPECT_EQ(j["files2"], json({{"Base.lproj/Main.nib", "hash"},
                               {"Frameworks/libbar.dylib", "hash"},
                               {"assets/a.png", "hash"},
                               {"assets/ro.txt", "hash"},
                               {"en.lproj/Localizable.strings", "optional"},
                               {"link", "symlink"}}));
  auto main_exe = RunTool({"python3", Reader(), (app / "X").string(), "--info", (app / "Info.plist").string(),
                           "--resources", (app / "_CodeSignature/CodeResources").string()});
  ASSERT_EQ(main_exe.code, 0) << main_exe.out;
  EXPECT_EQ(json::parse(main_exe.out)["slices"][0]["code_directories"][0]["identifier"], "com.example.x");

  auto t = RunTool({"unzip", "-t", ipa.string()});
  EXPECT_EQ(t.code, 0) << t.out;
  auto zi = RunTool({"zipinfo", ipa.string()});
  ASSERT_EQ(zi.code, 0) << zi.out;
  std::map<std::string, std::string> modes;
  std::istringstream in(zi.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string perms, ver, sys, size, flags, method, date, time, name;
    // Header and total lines of zipinfo lack the nine fields or the `unx` mark and are passed
    // over. `name` takes a single word, which is enough because no path in this bundle contains a
    // space.
    if (w >> perms >> ver >> sys >> size >> flags >> method >> date >> time >> name && sys == "unx") {
      EXPECT_EQ(method, "stor") << name;
      modes[name] = perms;
    }
  }
  EXPECT_EQ(modes["Payload/X.app/"], "drwxr-xr-x");
  EXPECT_EQ(modes["Payload/X.app/X"], "-rwxr-xr-x");
  EXPECT_EQ(modes["Payload/X.app/_CodeSignature/CodeResources"], "-rw-r--r--");
  EXPECT_EQ(modes["Payload/X.app/link"], "lrwxrwxrwx");
  EXPECT_EQ(modes["Payload/X.app/assets/ro.txt"], "-r--r--r--");
  // One entry for each path below the bundle and one for the bundle folder itself, which Tree does
  // not list.
  EXPECT_EQ(modes.size(), machotest::Tree(app).size() + 1);
  for (const auto& [name, perms] : modes) EXPECT_TRUE(name.starts_with("Payload/X.app/")) << name;
  auto x = RunTool({"unzip", "-q", ipa.string(), "-d", (dir_ / "unpacked").string()});
  ASSERT_EQ(x.code, 0) << x.out;
  EXPECT_EQ(machotest::Tree(dir_ / "unpacked/Payload/X.app"), machotest::Tree(app));
  // Signing again replaces the package, keeping the mode it was given.
  fs::permissions(ipa, fs::perms(0600));
  r = Talvex({"sign", "-i", app.string(), "-o", ipa.string(), "-s", stub_->host_port(), "--cert_hash", hash_});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(fs::status(ipa).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(RunTool({"unzip", "-t", ipa.string()}).code, 0);
}

// The failures the driver names, each with its exact text, and the input bundle exactly as it was (nothing is
// signed in place before the run is known to succeed; no staging copy or package is left behind).
TEST_F(MachoSignTest, BundleErrorTable) {
  WriteBytes(dir_ / "work/B.bundle/Info.plist",
             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Foo</string>"
             "<key>CFBundlePackageType</key><string>BNDL</string></dict></plist>");
  fs::copy_file(*fx_ / "x86", dir_ / "work/B.bundle/Foo");
  const fs::path ios = MakeIosApp("X.app"), mac = dir_ / "work/M.app", linked = dir_ / "work/L.app";
  // The two applications share their plist and an unsigned library. They differ in the main
  // executable: M.app gets a regular file, L.app a link to a file outside the bundle.
  for (const fs::path& app : {mac, linked}) {
    WriteBytes(app / "Contents/Info.plist",
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>App"
               "</string><key>CFBundlePackageType</key><string>APPL</string><key>DTSDKName</key><string>macosx11"
               "</string></dict></plist>");
    fs::create_directories(app / "Contents/MacOS");
    fs::copy_file(*fx_ / "libfoo.dylib", app / "Contents/MacOS/libfoo.dylib");
  }
  fs::copy_file(*fx_ / "x86", mac / "Contents/MacOS/App");
  fs::copy_file(*fx_ / "x86", dir_ / "elsewhere");
  fs::create_symlink(dir_ / "elsewhere", linked / "Contents/MacOS/App");
  using talvex::ui18n::Tr;
  // Has to come before the table, because Tr is evaluated in this process while the rows are built
  // and the texts are fixed from then on.
  ASSERT_TRUE(talvex::ui18n::SetLanguage("en-us"));  // the language the runs below get
  struct Case {
    std::string name;
    fs::path in;
    std::optional<std::string> out;  // none: no -o at all
    std::string hash = "-";
    std::string error;                // the whole reason given
    std::string logged = "";          // an error-level log line (standard output) as well
    std::string fault = "";           // the stub's apple-fault switch for this run
    bool exact = true;                // false: `error` is a part of the reason
  };
  // Where the output lies inside the bundle, the message quotes the path as it was given, with its
  // `..`. In the bundle-status row the nested library has been signed before the failure comes, so
  // the unchanged folder shows that finished parts are thrown away as well.
  const std::vector<Case> cases = {
      {"no DTSDKName, BNDL, executable Foo", dir_ / "work/B.bundle", (dir_ / "out.ipa").string(), "-",
       Tr(2129) + ": 不支持的文件类型"},
      {"empty certificate hash", ios, (dir_ / "out.ipa").string(), "",
       Tr(2126) + ": Make sure the correct certhash is passed in"},
      {"iOS without --out", ios, std::nullopt, "-", "open : No such file or directory",
       Tr(2130, std::string("open : No such file or directory"))},
      {"iOS with an empty --out", ios, "", "-", "open : No such file or directory"},
      {"iOS with --out the bundle itself", ios, ios.string(), "-",
       "the output " + ios.string() + " is the bundle " + ios.string() + " or lies inside it"},
      {"iOS with --out inside the bundle", ios, (ios / "X.ipa").string(), "-",
       "the output " + (ios / "X.ipa").string() + " is the bundle " + ios.string() + " or lies inside it"},
      {"iOS with --out inside the bundle, reached through ..", ios, (ios / "assets/../X.ipa").string(), "-",
       "the output " + (ios / "assets/../X.ipa").string() + " is the bundle " + ios.string() + " or lies inside it"},
      {"iOS with --out a folder", ios, (dir_ / "work").string(), "-", (dir_ / "work").string() + " is a folder"},
      {"main executable failing after the nested library was signed", mac, "", "-", "500 Internal Server Error", "",
       "bundle-status", false},
      {"main executable a link out of the bundle", linked, "", "-",
       "/Contents/MacOS/App: the main executable is a link, not a file of the bundle", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = machotest::Tree(dir_ / "work");
    std::vector<std::string> args{"sign", "-i", c.in.string(), "-s", stub_->host_port(), "--cert_hash",
                                  c.hash == "-" ? hash_ : c.hash};
    // An empty string is still passed on as an argument of -o, which is a different case from no
    // -o at all.
    if (c.out) args.insert(args.end(), {"-o", *c.out});
    if (!c.fault.empty()) SetFault("apple-fault", c.fault);
    auto r = Talvex(args);
    if (!c.fault.empty()) SetFault("apple-fault", "");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    if (c.exact) {
      // Exact rows look for the reason set into message 1310, as the program prints it. The others
      // look only for a part, for instance because the text before it would be a path the row does
      // not spell out.
      EXPECT_NE(r.err.find(Tr(1310, c.error)), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    if (!c.logged.empty()) {
      EXPECT_NE(r.out.find(c.logged), std::string::npos) << r.out;
    }
    // Compares the whole work folder and not just the input, so changes to the other bundles and
    // leftovers beside them count too.
    EXPECT_EQ(machotest::Tree(dir_ / "work"), before);
    EXPECT_FALSE(fs::exists(dir_ / "out.ipa"));
  }
  // The language is a setting of the whole test program, so it is switched back for the tests that
  // run after this one.
  ASSERT_TRUE(talvex::ui18n::SetLanguage("zh-cn"));
}

// A folder the seal would have to treat as nested code but cannot classify is an error, not left out; links
// leading out of the bundle are sealed as links and never read.
TEST_F(MachoSignTest, UnclassifiableNestedFolderAndOutsideLinks) {
  const fs::path app = dir_ / "work" / "App.app", c = app / "Contents";
  WriteBytes(c / "Info.plist",
             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>App</string>"
             "<key>CFBundleIdentifier</key><string>com.example.app</string><key>CFBundlePackageType</key>"
             "<string>APPL</string><key>DTSDKName</key><string>macosx11.0</string></dict></plist>");
  fs::create_directories(c / "MacOS");
  fs::create_directories(c / "Resources");
  fs::copy_file(*fx_ / "x86", c / "MacOS/App");
  WriteBytes(dir_ / "work/secret", "SECRET");
  // Seen from Contents/Resources, three steps up lead to Contents, then App.app, then work, where
  // the file lies.
  fs::create_symlink("../../../secret", c / "Resources/outside");
  fs::create_symlink("/etc", c / "Resources/etc");
  // A folder with a dot in its name under Frameworks is taken for nested code. This one has
  // neither an Info.plist nor a Versions folder, so no executable can be found for it.
  WriteBytes(c / "Frameworks/Odd.thing/data", "a folder with a dot that is no bundle");
  const auto before = machotest::Tree(dir_ / "work");
  auto r = Sign(app, {"--deep"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("getNestCodeExec fail: 路径不合理，Odd.thing"), std::string::npos) << r.err;
  EXPECT_EQ(machotest::Tree(dir_ / "work"), before);

  // With the odd folder gone the same bundle can be signed, so the links leading outside were not
  // what stopped the first run.
  fs::remove_all(c / "Frameworks");
  r = Sign(app, {"--deep"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto check = RunTool({"python3", std::string(SUITE_SOURCE_DIR_DEFAULT) + "/tests/talvex/macho/sealcheck.py",
                        c.string()});
  ASSERT_EQ(check.code, 0) << check.out;
  EXPECT_EQ(json::parse(check.out)["files2"], json({{"Resources/etc", "symlink"}, {"Resources/outside", "symlink"}}));
  const std::string seal = ReadBytes(c / "_CodeSignature/CodeResources");
  // The seal records the target text of the link as it is written, not the path it leads to.
  EXPECT_NE(seal.find("<string>../../../secret</string>"), std::string::npos);
  EXPECT_EQ(ReadBytes(dir_ / "work/secret"), "SECRET");
  EXPECT_TRUE(fs::is_symlink(c / "Resources/outside"));
}

// Nested code signed by someone else (here lld's ad-hoc signature) is sealed as it is without --deep: its
// cdhash is that of its own code directory, and the nested code is not touched.
TEST_F(MachoSignTest, AdhocNestedCodeSealedWithoutDeep) {
  const fs::path c = dir_ / "work/Ad.app/Contents", fw = c / "Frameworks/Ad.framework";
  WriteBytes(c / "Info.plist",
             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Ad</string>"
             "<key>CFBundlePackageType</key><string>APPL</string><key>DTSDKName</key><string>macosx11</string>"
             "</dict></plist>");
  fs::create_directories(c / "MacOS");
  fs::copy_file(*fx_ / "x86", c / "MacOS/Ad");
  fs::create_directories(fw / "Versions/A/Resources");
  fs::copy_file(*fx_ / "libad.dylib", fw / "Versions/A/Ad");
  WriteBytes(fw / "Versions/A/Resources/Info.plist",
             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Ad</string>"
             "<key>CFBundlePackageType</key><string>FMWK</string></dict></plist>");
  fs::create_directory_symlink("A", fw / "Versions/Current");
  // The same call without --deep fails in MacApplicationBundle, where the framework is unsigned.
  // Here the ad-hoc signature supplies the code directory whose hash the seal records.
  auto r = Sign(dir_ / "work/Ad.app");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto check = RunTool({"python3", std::string(SUITE_SOURCE_DIR_DEFAULT) + "/tests/talvex/macho/sealcheck.py",
                        c.string(), "Frameworks/Ad.framework=Frameworks/Ad.framework/Versions/A/Ad"});
  ASSERT_EQ(check.code, 0) << check.out;
  EXPECT_EQ(json::parse(check.out)["files2"], json({{"Frameworks/Ad.framework", "nested"}}));
  // Its requirement is the one ad-hoc code implicitly has: its own cdhash.
  auto seal = RunTool({"python3", "-c",
                       "import plistlib, sys\n"
                       "e = plistlib.load(open(sys.argv[1], 'rb'))['files2']['Frameworks/Ad.framework']\n"
                       "print('cdhash H\"%s\"' % e['cdhash'].hex() == e['requirement'])",
                       (c / "_CodeSignature/CodeResources").string()});
  // In the script `%` binds tighter than `==`, so the built text is compared with the requirement
  // and the result is printed. A mismatch prints False and a Python error prints its trace; both
  // fail here.
  EXPECT_EQ(seal.out, "True\n");
  EXPECT_EQ(ReadBytes(fw / "Versions/A/Ad"), ReadBytes(*fx_ / "libad.dylib"));
}

// Paths a nested bundle names (its Versions/Current link, its executable name) must stay inside it: each is
// refused before anything changes, with or without --deep.
TEST_F(MachoSignTest, NestedPathsLeadingOutAreRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // given the Contents folder
    std::string error;
  };
  auto info = [](const std::string& exe, const std::string& type) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" + exe +
           "</string><key>CFBundlePackageType</key><string>" + type + "</string></dict></plist>";
  };
  const std::vector<Case> cases = {
      {"framework Versions/Current leading out",
       [&](const fs::path& c) {
         fs::create_directories(c / "Frameworks/F.framework/Versions");
         // Five steps up from Versions pass F.framework, Frameworks, Contents and N.app and end in
         // work, the first folder outside the bundle.
         fs::create_directory_symlink("../../../../..", c / "Frameworks/F.framework/Versions/Current");
       },
       "/Frameworks/F.framework/Versions/Current/../../../../.., 请联系管理员"},
      {"nested application naming an executable outside",
       [&](const fs::path& c) { WriteBytes(c / "PlugIns/P.appex/Contents/Info.plist", info("../../../../x", "XPC!")); },
       "executable name \"../../../../x\" leads out of the bundle"},
  };
  for (bool deep : {false, true}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name + (deep ? " (--deep)" : ""));
      const fs::path app = dir_ / "work/N.app", c = app / "Contents";
      // Built anew for each row, since `make` adds its own nested code and the one from the row
      // before would give its error instead.
      fs::remove_all(app);
      WriteBytes(c / "Info.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable"
                                   "</key><string>N</string><key>CFBundlePackageType</key><string>APPL</string>"
                                   "<key>DTSDKName</key><string>macosx11</string></dict></plist>");
      fs::create_directories(c / "MacOS");
      fs::copy_file(*fx_ / "x86", c / "MacOS/N");
      k.make(c);
      const auto before = machotest::Tree(dir_ / "work");
      // With --deep the nested code is to be signed, without it only to be sealed. The paths it
      // names have to be refused on both ways, with the same text.
      auto r = deep ? Sign(app, {"--deep"}) : Sign(app);
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(k.error), std::string::npos) << r.err;
      EXPECT_EQ(machotest::Tree(dir_ / "work"), before);
    }
  }
}

// A bundle whose main executable is a shell script: the script is not changed, its signature goes into
// detached files of the seal folder, with positional special slots and 4096-byte pages.
TEST_F(MachoSignTest, ScriptBundleGetsDetachedSignature) {
  const fs::path c = dir_ / "work" / "Script.app" / "Contents";
  WriteBytes(c / "Info.plist",
             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>run</string>"
             "<key>CFBundleIdentifier</key><string>com.example.run</string><key>CFBundlePackageType</key>"
             "<string>APPL</string><key>DTSDKName</key><string>macosx11</string></dict></plist>");
  std::string script = "#!/bin/sh\necho hello\n";
  // 5000 bytes are more than one page of 4096, so a short last page is hashed as well. The filler
  // `#` starts a shell comment and leaves the script valid.
  script.resize(5000, '#');
  WriteBytes(c / "MacOS/run", script);
  auto r = Sign(c.parent_path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ReadBytes(c / "MacOS/run"), script);
  const fs::path cs = c / "_CodeSignature";
  for (const char* f : {"CodeDirectory", "CodeRequirements", "CodeRequirements-1", "CodeEntitlements",
                        "CodeSignature", "CodeResources"})
    EXPECT_TRUE(fs::exists(cs / f)) << f;
  EXPECT_TRUE(CmsVerifies(cs / "CodeSignature", cs / "CodeDirectory"));
  // Both code directories: page size 2^12, two pages (4096 and 904 bytes), and the entitlements bound at -5.
  const std::string ents = ReadBytes(cs / "CodeEntitlements");
  // CodeRequirements-1 holds a code directory in spite of its name. The digest is chosen from the
  // hash type that each file states, so one set of checks serves both.
  for (const char* f : {"CodeDirectory", "CodeRequirements-1"}) {
    SCOPED_TRACE(f);
    const std::string cd = ReadBytes(cs / f);
    auto info = macho::ParseCodeDirectory(common::AsBytes(cd));
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->page_shift, 12);
    EXPECT_EQ(info->code_limit, 5000u);
    // 5000 bytes in pages of 4096 round up to two: (5000 + 4095) / 4096 = 2.
    ASSERT_EQ(info->n_code, 2u);
    ASSERT_EQ(info->n_special, 5u);
    const EVP_MD* md = info->hash_type == 1 ? EVP_sha1() : EVP_sha256();
    EXPECT_EQ(info->Code(0), macho::Digest(md, script.substr(0, 4096)));
    // The last page is hashed as the 904 bytes it has, not filled up to the page size.
    EXPECT_EQ(info->Code(1), macho::Digest(md, script.substr(4096)));
    EXPECT_EQ(info->Special(5), macho::Digest(md, ents));
    // Slots are found by position, so the unused slot 4 stays in place as zeros of the hash's
    // length. Leaving it out would move the entitlements from 5 to 4.
    EXPECT_EQ(info->Special(4), std::string(info->hash_size, '\0'));
    EXPECT_EQ(info->Special(3), macho::Digest(md, ReadBytes(cs / "CodeResources")));
  }
}

// What the bundle seal records for nested code: the cdhash of the code directory present in the file (as the
// independent reader hashes it) and the designated requirement, for our signatures and lld's ad-hoc ones.
TEST_F(MachoSignTest, SignedDataOfNestedCode) {
  auto cdhash_of = [&](const fs::path& f) {
    json j = Read(f, dir_ / "cdh");
    std::string hex = j["slices"][0]["code_directories"].back()["sha256"];
    std::string raw;
    // A cdhash is the digest cut to 20 bytes, hence 40 hex digits read two at a time: the pair
    // "a1" becomes the byte 0xa1.
    for (size_t i = 0; i < 40; i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return macho::Base64(raw);
  };
  const fs::path adhoc = Copy("arms", "adhoc");
  auto a = macho::GetSignedData(adhoc.string());
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->cdhash, cdhash_of(adhoc));
  // The ad-hoc signature gives no requirement, so the field stays empty here. In the seal such
  // code gets a requirement made from its cdhash, as AdhocNestedCodeSealedWithoutDeep checks.
  EXPECT_EQ(a->requirement, "");

  const fs::path ours = Copy("fat", "ours");
  ASSERT_EQ(Sign(ours).exit_code, 0);
  auto o = macho::GetSignedData(ours.string());
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->cdhash, cdhash_of(ours));
  // The text is compared whole. `ours` is the name the file was copied to, and the organizational
  // unit is the team that SignAndCheck expects in the code directory.
  EXPECT_EQ(o->requirement,
            "identifier \"ours\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists */ "
            "and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = "
            "\"ABCDE12345\"");

  const fs::path plain = Copy("x86", "plain");
  auto unsigned_file = macho::GetSignedData(plain.string());
  // An unsigned file gives an error that names it, not an empty record that a caller could take
  // for signed data.
  ASSERT_FALSE(unsigned_file);
  EXPECT_EQ(unsigned_file.error().Message(), talvex::ui18n::Tr(2123, plain.string()));
}

// A code byte changed while the server signs: a file signed where it lies fails and keeps no signature (its
// code is no longer what was hashed), and so does one rebuilt over itself (the change would be lost); a file
// rebuilt elsewhere holds the bytes hashed and verifies.
TEST_F(MachoSignTest, InputChangedWhileTheServerSigns) {
  // The ways to a signed file: written into an unsigned input, rebuilt from a signed input and put
  // over it, or rebuilt at another path. The fixture in each row has to fit its road, so x86 is
  // unsigned and arms carries lld's signature.
  enum class Road { kInPlace, kRebuiltOverItself, kRebuiltElsewhere };
  struct Case {
    std::string fixture;
    Road road;
  };
  for (const Case& c : {Case{"x86", Road::kInPlace}, Case{"arms", Road::kRebuiltOverItself},
                        Case{"arms", Road::kRebuiltElsewhere}}) {
    SCOPED_TRACE(c.fixture + (c.road == Road::kRebuiltElsewhere ? ", elsewhere" : ""));
    const fs::path in = Copy(c.fixture, "held");
    const fs::path out = dir_ / "work" / "held-signed";
    fs::remove(out);
    const std::string original = ReadBytes(in);
    const size_t at = original.size() / 2;
    std::string changed = original;
    // XOR with a value other than zero changes the byte whatever it was, so `changed` differs from
    // `original` in exactly this one place.
    changed[at] = static_cast<char>(changed[at] ^ 0x5a);
    // The first function starts the signing run, and the second changes the input while the stub
    // holds back its answer. By then the code has been hashed but the signature has not come back.
    auto r = talvextest::WhileStubHolds(
        dir_ / "state",
        [&] {
          return Sign(in, c.road == Road::kRebuiltElsewhere ? std::vector<std::string>{"-o", out.string()}
                                                            : std::vector<std::string>{});
        },
        [&] {
          // Written in place (the same file, as another program would), not replaced.
          int fd = ::open(in.c_str(), O_WRONLY);
          ASSERT_GE(fd, 0);
          EXPECT_EQ(::pwrite(fd, &changed[at], 1, static_cast<off_t>(at)), 1);
          ::close(fd);
        });
    if (c.road != Road::kRebuiltElsewhere) {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("the file changed while it was being signed"), std::string::npos) << r.err;
      // The other writer's byte has to survive: the run may neither bring the original contents
      // back nor put its own result over the file.
      EXPECT_TRUE(ReadBytes(in) == changed) << "the file was signed or replaced after it changed";
      for (const auto& e : fs::directory_iterator(in.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".held")) << "left behind: " << e.path();
    } else {
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      Read(out, dir_ / "exh");  // every code slot matches the output's bytes
      // The change stays in the input here as well. The run succeeds because its output is a file
      // of its own, made of the bytes that were hashed.
      EXPECT_TRUE(ReadBytes(in) == changed);
    }
  }
}

// Both commands are given an output, so the refusal has to come before one is created. The message
// is searched in the two streams together, which leaves open where it is printed.
TEST_F(MachoSignTest, RemoveAndTimestampRefuseMachO) {
  const fs::path in = Copy("x86s", "signed");
  const std::string before = ReadBytes(in);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"remove", "-i", in.string(), "-o", (dir_ / "out").string()},
        std::vector<std::string>{"timestamp", "-i", in.string(), "-o", (dir_ / "out").string()}}) {
    SCOPED_TRACE(args[0]);
    auto r = Talvex(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE((r.out + r.err).find("no signature removal or timestamping"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "out"));
    EXPECT_EQ(ReadBytes(in), before);
  }
}

// The developer dump of an lld-signed file gives exactly lld's code directory, and changes nothing.
TEST_F(MachoSignTest, DetachDumpGivesLldsCodeDirectory) {
  const fs::path in = Copy("arms", "dumped");
  const std::string before = ReadBytes(in);
  // Extracts lld's code directory before the run, as the reference the dump is compared with at
  // the end.
  json j = Read(in, dir_ / "lld");
  auto r = Sign(in, {"--verbose", "detach"});
  // The dump ends with exit code 1 even though it is complete, and its closing message goes to
  // standard error. No signature is written.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Extract signature data complete"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(ReadBytes(in), before);
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir_ / "work")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The dump is written beside the input, with the input's name as its prefix. Comparing the whole
  // listing also rules out further files.
  EXPECT_EQ(names, (std::vector<std::string>{"dumped", "dumped_arch0_0_codedirectory"}));
  EXPECT_EQ(ReadBytes(dir_ / "work" / "dumped_arch0_0_codedirectory"), ReadBytes(dir_ / "lld" / "slice0_cd0"));
}

// The digests taken while staging give exactly what reading every file again gives (the driver as it was:
// a library copy, both seal scans hashing every file, the package reading every file): the same files,
// modes and links, byte-equal CodeResources, equal code directories, the same package entries, each
// carrying the bytes of its signed file. The seal's hashes are also recomputed by the independent checker.
TEST_F(MachoSignTest, StagedDigestsGiveWhatReadingEveryFileGives) {
  // The library runs inside the test program here and not as a talvex process, so it is pointed at
  // the root that SetUp installed into.
  testsupport::ScopedEnv root("WINPLAT_ROOT", (dir_ / "winplat").string());
  auto plist = [](const std::string& exe, const std::string& type) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" + exe +
           "</string><key>CFBundleIdentifier</key><string>com.example." + exe +
           "</string><key>CFBundlePackageType</key><string>" + type +
           "</string><key>DTSDKName</key><string>macosx11.0</string></dict></plist>\n";
  };
  auto mac_app = [&] {
    const fs::path app = dir_ / "work" / "M.app", c = app / "Contents";
    WriteBytes(c / "Info.plist", plist("App", "APPL"));
    fs::create_directories(c / "MacOS");
    fs::copy_file(*fx_ / "x86", c / "MacOS" / "App");
    fs::copy_file(*fx_ / "libfoo.dylib", c / "MacOS" / "libfoo.dylib");
    WriteBytes(c / "Resources/en.lproj/InfoPlist.strings", "strings");
    WriteBytes(c / "Resources/Base.lproj/x.nib", "nib");
    // 17 MiB and 5 bytes, 17825797 in all. The five bytes keep the size from being a multiple of a
    // power-of-two block, so a short tail has to be hashed too.
    WriteBytes(c / "Resources/big.bin", std::string((17u << 20) + 5, 'b'));  // hashed on threads
    WriteBytes(c / "Resources/App", "a resource named like the executable");
    WriteBytes(c / "Resources/.DS_Store", "finder");
    fs::create_symlink("x.nib", c / "Resources/Base.lproj/link");
    const fs::path fw = c / "Frameworks/Foo.framework";
    WriteBytes(fw / "Versions/A/Resources/Info.plist", plist("Foo", "FMWK"));
    WriteBytes(fw / "Versions/A/Resources/data.txt", "framework data");
    fs::copy_file(*fx_ / "libfoo.dylib", fw / "Versions/A/Foo");
    fs::create_directory_symlink("A", fw / "Versions/Current");
    fs::create_symlink("Versions/Current/Foo", fw / "Foo");
    return app;
  };
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    bool deep, package;
    std::vector<std::string> nested;  // for the seal checker, relative to the sealed root
    std::string sealed;               // the sealed root, relative to the bundle
  };
  // Set at the end of the second case and read when the third one calls its `make`, so the order
  // of the cases matters. The lambda captures it by reference, because the path is still empty
  // when the table is built.
  fs::path resigned;
  const Case cases[] = {
      {"iOS application", [&] { return MakeIosApp("X.app"); }, false, true, {}, ""},
      {"macOS application, --deep", mac_app, true, false,
       {"MacOS/libfoo.dylib=MacOS/libfoo.dylib", "Frameworks/Foo.framework=Frameworks/Foo.framework/Versions/A/Foo"},
       "Contents"},
      // Signed again: every CodeResources, executable and library is replaced by one of the same size.
      {"macOS application signed again", [&] { return resigned; }, true, false,
       {"MacOS/libfoo.dylib=MacOS/libfoo.dylib", "Frameworks/Foo.framework=Frameworks/Foo.framework/Versions/A/Foo"},
       "Contents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path made = c.make(), name = made.filename();
    // Two trees for each case: in `ref` the bundle is signed step by step, in `ours` by the
    // driver. Both begin as copies of the same input, with links copied as links, so differences
    // come from the signing alone.
    const fs::path ref = dir_ / "ref" / c.name, ours = dir_ / "ours" / c.name;
    fs::create_directories(ref / "input");
    fs::create_directories(ours);
    fs::copy(made, ref / "input" / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy(made, ours / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    macho::MirelleOptions mo;
    mo.base_url = "http://" + stub_->host_port();
    mo.cert_hash = hash_;
    // Both sessions use the same remote, so the server and the certificate are the same on both
    // sides.
    macho::MirelleRemote remote(mo);
    // Reference: every file read again by both scans and by the package writer.
    macho::Session rs({.out = (ref / "X.ipa").string(), .deep = c.deep}, remote);
    // The reference takes the driver's steps by hand: start the session, copy the bundle, find its
    // type and paths with app::Init, build the rules of that type, make the seal and, for iOS,
    // write the package from the result.
    ASSERT_TRUE(rs.Init(hash_));
    const fs::path staged = ref / name;
    fs::copy(ref / "input" / name, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    auto a = macho::app::Init(staged.string(), "");
    ASSERT_TRUE(a) << a.error().Message();
    auto set = macho::InitCodeResourcesRulesBuilder(a->Type);
    ASSERT_TRUE(set) << set.error().Message();
    auto sealed = macho::seal::Make(rs, *set, a->BundlePath, a->CDResPath, a->ExecFileName, a->InfosPath, false);
    ASSERT_TRUE(sealed) << sealed.error().Message();
    if (c.package) {
      ASSERT_TRUE(macho::zip::Zip((ref / "X.ipa").string(), staged.string()));
    }
    // Ours: the driver, staging with digests.
    macho::Session os({.out = (ours / "X.ipa").string(), .deep = c.deep}, remote);
    auto s = macho::machosrv::Sign(os, (ours / name).string(), hash_);
    ASSERT_TRUE(s) << s.error().Message();

    const auto want = machotest::Tree(staged), got = machotest::Tree(ours / name);
    // Equal counts, together with each wanted path being found in `got`, mean that the two trees
    // hold exactly the same paths.
    ASSERT_EQ(want.size(), got.size());
    std::set<std::string> signed_code;
    int i = 0;
    for (const auto& [path, v] : want) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(got.contains(path));
      // A value holds the kind, the mode and the contents, so equal values need no further look.
      // What remains has to be signed code, and the code below reads it as such.
      if (got.at(path) == v) continue;
      // Only signatures may differ (their signing time, to the second): the code directories are the same.
      auto cds = [&](const fs::path& f) {
        // A new number for each extraction keeps the two sides of a pair in separate folders.
        const fs::path ex = dir_ / "cd" / std::to_string(i++);
        Read(f, ex);
        std::map<std::string, std::string> m;
        for (auto& e : fs::directory_iterator(ex))
          if (e.path().filename().string().find("_cd") != std::string::npos) m[e.path().filename()] = ReadBytes(e.path());
        return m;
      };
      const auto w = cds(staged / path), g = cds(ours / name / path);
      // Two empty maps would be equal, so a differing pair that yielded no code directories would
      // otherwise pass.
      EXPECT_FALSE(w.empty());
      EXPECT_EQ(w, g);
      EXPECT_EQ(fs::file_size(staged / path), fs::file_size(ours / name / path));
      // Noted for the package check, where the entries of these files differ in their checksum
      // too.
      signed_code.insert(path);
    }
    for (const auto& [path, v] : got) {
      // A seal records nested code by its cdhash, which depends on the code directory and not on
      // the CMS. So it comes out byte for byte the same although the signing times may differ.
      if (path.ends_with("CodeResources")) {
        EXPECT_EQ(want.at(path), v) << path;
      }
    }

    // For the iOS case `sealed` is empty and the path stays that of the bundle itself, with just a
    // slash added at its end.
    std::vector<std::string> argv{"python3", std::string(SUITE_SOURCE_DIR_DEFAULT) + "/tests/talvex/macho/sealcheck.py",
                                  (ours / name / c.sealed).string()};
    argv.insert(argv.end(), c.nested.begin(), c.nested.end());
    auto check = RunTool(argv);
    ASSERT_EQ(check.code, 0) << check.out;
    EXPECT_EQ(json::parse(check.out)["errors"], json::array());

    if (c.package) {
      // Every header field but the times, and whether the entry's data (CRC checked on reading) is its file's.
      const char* kList =
          "import hashlib, json, os, sys, zipfile\n"
          "z = zipfile.ZipFile(sys.argv[1]); out = []\n"
          "for i in z.infolist():\n"
          "    p = os.path.join(sys.argv[2], i.filename[len('Payload/'):])\n"
          "    d = z.read(i)\n"
          "    own = os.readlink(p).encode() if os.path.islink(p) else b'' if os.path.isdir(p) else open(p, 'rb').read()\n"
          "    out.append([i.filename, i.external_attr, i.create_system, i.create_version, i.extract_version,\n"
          "                i.flag_bits, i.compress_type, i.file_size, i.header_offset, d == own, i.CRC])\n"
          "print(json.dumps(out))\n";
      // The script cuts `Payload/` off each entry name and looks for the rest below the folder
      // given last, so Payload/X.app/X is compared with X.app/X in that tree.
      auto lr = RunTool({"python3", "-c", kList, (ref / "X.ipa").string(), ref.string()});
      auto lo = RunTool({"python3", "-c", kList, (ours / "X.ipa").string(), ours.string()});
      ASSERT_EQ(lr.code, 0) << lr.out;
      ASSERT_EQ(lo.code, 0) << lo.out;
      json jr = json::parse(lr.out), jo = json::parse(lo.out);
      ASSERT_EQ(jr.size(), jo.size());
      for (size_t k = 0; k < jr.size(); ++k) {
        SCOPED_TRACE(jr[k][0].get<std::string>());
        // Column 9 is the script's `d == own`: the data of the entry equals its file, or the
        // link's target, in the tree the driver signed.
        EXPECT_TRUE(jo[k][9].get<bool>());
        // Cuts `Payload/`, the bundle's name and a slash: 8 + 5 + 1 = 14 characters for X.app, so
        // Payload/X.app/X leaves X, the form in which signed_code holds its paths. The entry of
        // the bundle folder is just 14 long and leaves an empty string.
        const std::string rel = jr[k][0].get<std::string>().substr(std::string("Payload/").size() + name.string().size() + 1);
        if (signed_code.contains(rel)) {
          // For signed code the CRC in column 10 is taken out on both sides, as the signatures
          // differ. It is the last column, so the others keep their places.
          jr[k].erase(10);
          jo[k].erase(10);
        }
        // The comparison takes in the header offset, so the sizes of the entries before this one
        // have to agree as well.
        EXPECT_EQ(jr[k], jo[k]);
      }
      EXPECT_EQ(RunTool({"unzip", "-tq", (ours / "X.ipa").string()}).code, 0);
    }
    // Hands the bundle the driver has signed to the next case as its input. The row is found by
    // its name, so the text here has to follow a change in the table.
    if (c.name == "macOS application, --deep") resigned = ours / name;
  }
}

}  // namespace
