// Every server route of talvex driven through the replies of a hostile or broken peer (wrong JSON types,
// null, arrays, missing keys, 1e400, 20,000-deep nesting, nothing, the genuine reply cut short, control
// characters): each run ends in a clear error with exit 1 and writes nothing (or, where the reply is a valid
// answer of its route, succeeds), and never shows the reply's control characters. The Mach-O routes have
// their table beside the Mach-O signing tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/process.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/hostile_replies.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/pe_writer.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/talvex/command/padded_reply.h"
#include "tests/talvex/command/stub_sign_test.h"
#include "tests/talvex/command/talvex_run.h"

using testsupport::ReadBytes;
using testsupport::WriteBytes;
namespace fs = std::filesystem;

namespace {

class HostileReplyTest : public talvextest::StubSignTest {
 protected:
  struct Route {
    std::string path;                 // the route whose reply is replaced
    std::filesystem::path state;      // of the stand-in that serves it
    std::vector<std::string> args;    // the talvex run
    std::string error;                // in the failure it reports
    std::set<std::string> succeeds;   // replies that are a valid answer of the route
  };

  static std::vector<testsupport::HostileReply> Replies() {
    auto v = testsupport::HostileReplies();
    v.push_back({"refusal with control characters", 200,
                 R"({"err_code":-1,"err_msg":"\u001b]0;owned\u0007\r\nmirelle>sign successfully!"})"});
    v.push_back({"error page with control characters", 500,
                 "\x1b]0;owned\x07\x1b[2J\r\nmirelle>sign successfully!\n"});
    return v;
  }

  // Runs the route through every hostile reply. `input` must stay as it was and `output` must not appear.
  void Drive(const Route& route, const fs::path& input, const fs::path& output) {
    const std::string before = ReadBytes(input);
    for (const auto& reply : Replies()) {
      SCOPED_TRACE(route.path + ": " + reply.name);
      testsupport::OverrideReply(route.state, route.path, reply);
      fs::remove(output);
      auto r = Talvex(route.args);
      testsupport::ClearReplyOverride(route.state);
      const std::string all = r.out + r.err;
      EXPECT_EQ(all.find("unexpected error"), std::string::npos) << all;
      EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
      EXPECT_EQ(all.find('\r'), std::string::npos) << all;
      EXPECT_LT(all.size(), 20u << 10);
      EXPECT_EQ(ReadBytes(input), before);
      if (route.succeeds.contains(reply.name)) {
        EXPECT_EQ(r.exit_code, 0) << all;
        continue;
      }
      EXPECT_EQ(r.exit_code, 1) << all;
      EXPECT_NE(all.find(route.error), std::string::npos) << all;
      for (const auto& line : talvextest::Lines(all)) EXPECT_NE(line, talvextest::kDone);
      EXPECT_FALSE(fs::exists(output));
    }
  }

  std::vector<std::string> SignArgs(const fs::path& in, const fs::path& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> a{"sign", "-i", in.string(), "-o", out.string(), "-s", stub_->host_port(),
                               "--cert_hash", hash_};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  fs::path Pe() {
    auto v = testpe::MakePe(false, 300);
    WriteBytes(dir_ / "in.exe", std::string(v.begin(), v.end()));
    return dir_ / "in.exe";
  }
};

TEST_F(HostileReplyTest, DigestSigning) {
  const fs::path in = Pe(), out = dir_ / "out.exe";
  Drive({"/api/sign", state_, SignArgs(in, out), talvextest::kFail}, in, out);
}

// The virus-check question is answered yes only by the four bytes "true": every other 2xx answer reads as no
// upload needed and the file is signed; an error status fails with the body (shown escaped).
TEST_F(HostileReplyTest, VirusCheckQuestion) {
  const fs::path in = Pe(), out = dir_ / "out.exe";
  std::set<std::string> answers;
  for (const auto& r : Replies())
    if (r.status == 200) answers.insert(r.name);
  Drive({"/api/need_antivirus", state_, SignArgs(in, out), talvextest::kFail, answers}, in, out);
}

TEST_F(HostileReplyTest, VirusCheckUpload) {
  WriteBytes(state_ / "need-antivirus", "");
  const fs::path in = Pe(), out = dir_ / "out.exe";
  Drive({"/api/upload_file", state_, SignArgs(in, out), talvextest::kFail}, in, out);
}

TEST_F(HostileReplyTest, CatalogUpload) {
  WriteBytes(dir_ / "in.cat", testsupport::Catalog("x.exe"));
  const fs::path in = dir_ / "in.cat", out = dir_ / "out.cat";
  Drive({"/api/sign_with_upload", state_, SignArgs(in, out), talvextest::kFail}, in, out);
}

TEST_F(HostileReplyTest, ArchiveSigning) {
  WriteBytes(dir_ / "src/com/example/A.class", std::string("\xca\xfe\xba\xbe", 4) + std::string(300, 'c'));
  WriteBytes(dir_ / "src/AndroidManifest.xml", std::string("\x03\x00\x08\x00", 4) + std::string(60, '\0'));
  WriteBytes(dir_ / "src/classes.dex", "dex\n035" + std::string(400, 'x'));
  for (const auto& [ext, files] : {std::pair<std::string, std::vector<std::string>>{".jar", {"com"}},
                                   {".apk", {"AndroidManifest.xml", "classes.dex"}}}) {
    SCOPED_TRACE(ext);
    const fs::path in = dir_ / ("in" + ext), out = dir_ / ("out" + ext);
    std::vector<std::string> zip{"zip", "-q", "-r", "-X", in.string()};
    zip.insert(zip.end(), files.begin(), files.end());
    common::ProcessOptions o;
    o.working_dir = (dir_ / "src").string();
    auto z = common::RunProcess(zip, o);
    ASSERT_TRUE(z && z->exit_code == 0);
    Drive({"/api/sign_v2", state_, SignArgs(in, out), talvextest::kFail}, in, out);
  }
}

TEST_F(HostileReplyTest, PdfSigning) {
  testsupport::PdfBuilder b;
  b.Add("<</Type/Catalog/Pages 2 0 R>>");
  b.Add("<</Type/Pages/Kids[3 0 R]/Count 1>>");
  b.Add("<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>");
  WriteBytes(dir_ / "in.pdf", b.PadTo(800).Build("/Root 1 0 R"));
  const fs::path in = dir_ / "in.pdf", out = dir_ / "out.pdf";
  Drive({"/api/sign_pdf", state_, SignArgs(in, out), talvextest::kFail}, in, out);
}

// A signature followed by zero padding is a valid answer: the file gets the signature alone.
TEST_F(HostileReplyTest, PaddedSignaturesAreEmbeddedWithoutThePadding) {
  using talvextest::Embeds;
  testsupport::PdfBuilder pdf;
  pdf.Add("<</Type/Catalog/Pages 2 0 R>>");
  pdf.Add("<</Type/Pages/Kids[3 0 R]/Count 1>>");
  pdf.Add("<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>");
  struct Road {
    std::string name;
    std::string ext;
    std::string path;  // the route that answers
    Embeds kind;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Road> roads = {
      {"PE", ".exe", "/api/sign", Embeds::kAuthenticode, [](const fs::path& p) {
         auto v = testpe::MakePe(true, 300);
         WriteBytes(p, std::string(v.begin(), v.end()));
       }},
      {"cabinet", ".cab", "/api/sign", Embeds::kAuthenticode,
       [](const fs::path& p) { testsupport::MakeCabinet(p, {{"a.txt", "hello\n"}}); }},
      {"installer", ".msi", "/api/sign", Embeds::kAuthenticode,
       [](const fs::path& p) { testsupport::MakeInstaller(p, {{"Payload", testsupport::Pattern(5000, 4)}}); }},
      {"catalog", ".cat", "/api/sign_with_upload", Embeds::kCatalog,
       [](const fs::path& p) { WriteBytes(p, testsupport::Catalog("x.exe")); }},
      {"JAR", ".jar", "/api/sign_v2", Embeds::kJar,
       [&](const fs::path& p) { archivetest::MakeJar(dir_ / "jar-src", p); }},
      {"PDF", ".pdf", "/api/sign_pdf", Embeds::kPdf,
       [&](const fs::path& p) { WriteBytes(p, pdf.PadTo(800).Build("/Root 1 0 R")); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const fs::path in = dir_ / ("in" + road.ext), out = dir_ / ("out" + road.ext);
    road.make(in);
    fs::remove(state_ / "reply-unpadded");
    testsupport::PadReply(state_, road.path, std::string(talvextest::kServerPadding, '\0'));
    auto r = Talvex(SignArgs(in, out));
    testsupport::ClearReplyOverride(state_);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    talvextest::ExpectEmbeddedWithoutPadding(road.kind, in, out, ReadBytes(state_ / "reply-unpadded"),
                                             state_ / "root.pem");
  }
}

TEST_F(HostileReplyTest, OperatorInstallationAndTest) {
  auto keys = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir_ / "winplat" / "keys", ec)) n += e.is_directory();
    return n;
  };
  const size_t before = keys();
  const fs::path none = dir_ / "none";
  WriteBytes(none, "");
  Drive({"/api/gen_operate_cert", state_,
         {"install", "-s", stub_->host_port(), "--auth", testsupport::ReadLine(state_ / "install-token")},
         "operator", {}},
        none, dir_ / "no-output");
  EXPECT_EQ(keys(), before) << "a refused installation stored a key";
  // A test reply of no members or null reads as err_code 0, which is success.
  Drive({"/api/operator/test", state_, {"test", "-s", stub_->host_port()}, "fail to test, ", {"no members", "null"}},
        none, dir_ / "no-output");
}

TEST_F(HostileReplyTest, Timestamping) {
  testsupport::StubProcess tsa("tsa-stub", dir_ / "tsa");
  env_["TALVEX_TSA_CAFILE"] = (dir_ / "tsa" / "tsa-root.pem").string();
  const fs::path plain = Pe();
  // A SHA-1 signature goes to the legacy route first, a SHA-256 one to RFC 3161.
  for (const auto& [path, hash] : {std::pair<std::string, std::string>{"/authenticode", "sha1"}, {"/rfc3161", "sha256"}}) {
    SCOPED_TRACE(path);
    const fs::path in = dir_ / ("signed-" + hash + ".exe"), out = dir_ / "stamped.exe";
    auto s = Talvex(SignArgs(plain, in, {"--nots", "--hash", hash}));
    ASSERT_EQ(s.exit_code, 0) << s.out << s.err;
    Drive({path, dir_ / "tsa", {"timestamp", "-i", in.string(), "-o", out.string(), "-t", tsa.url() + path},
           "fail to attach timestamp", {}},
          in, out);
  }
}

}  // namespace
