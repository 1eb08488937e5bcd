// talvex pellion end to end against pellion-stub: every format sign handles signs through it and verifies
// with the independent tools; the shared-certificate road with a test owner (the Python client of the
// protocol); what the request carries; faults of the server end with a clear reason and no output.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/process.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/pe_writer.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/talvex/command/archive_checks.h"
#include "tests/talvex/command/padded_reply.h"
#include "tests/talvex/command/pellion_stub_test.h"
#include "tests/talvex/command/talvex_run.h"

using talvextest::kPellionBegin;
using talvextest::kPellionDone;
using talvextest::kPellionFail;
using talvextest::kPellionSendData;
using talvextest::kPellionSendDigest;
using talvextest::Tagged;
using testsupport::ReadBytes;
using testsupport::WriteBytes;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// `plus` picks the 64-bit PE32+ layout over PE32. The bytes come back as a string because
// WriteBytes and Hex work on strings.
std::string Pe(bool plus) {
  auto v = testpe::MakePe(plus, 300);
  return std::string(v.begin(), v.end());
}

// Lower-case hex, the form the request's JSON is compared in. EVP_Digest sets `n` to the digest's
// length, so one buffer serves MD5 (16 bytes), SHA-1 (20) and SHA-256 (32).
std::string Hex(const EVP_MD* md, const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
  return common::HexLower(std::string(reinterpret_cast<char*>(d), n));
}

// A one-page document.
std::string Pdf() {
  // The references count on the order of the calls below: the catalog is object 1, the page tree
  // 2, the page 3 and its content stream 4. An object added in between would shift the later
  // numbers and break the links.
  testsupport::PdfBuilder b;
  b.Add("<</Type/Catalog/Pages 2 0 R>>");
  b.Add("<</Type/Pages/Kids[3 0 R]/Count 1>>");
  b.Add("<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R>>");
  b.AddStream("", "BT /F1 12 Tf 72 700 Td (Signed through pellion) Tj ET");
  b.PadTo(800);
  return b.Build("/Root 1 0 R");
}

// Adds a table of inputs to the stub fixture. The base SetUp starts a stub for each test, so call
// counts begin at zero and a fault set in one test doesn't reach the next.
class PellionSignTest : public talvextest::PellionStubTest {
 protected:
  // One input of every format sign handles, written to `path` (its extension chosen by the format).
  struct Format {
    std::string name;
    // Also the key by which tests tell formats apart: ".cat" takes the route that sends the data
    // itself, ".msi" refuses nesting.
    std::string ext;
    std::function<void(const fs::path&)> make;
  };
  // The formats that Verify can judge. JAR, APK and PDF files need checkers of their own, so tests
  // that want them add or handle them separately.
  std::vector<Format> AuthenticodeFormats() {
    return {
        {"PE32", ".exe", [](const fs::path& p) { WriteBytes(p, Pe(false)); }},
        {"PE32+", ".dll", [](const fs::path& p) { WriteBytes(p, Pe(true)); }},
        {"cabinet", ".cab",
         [](const fs::path& p) { testsupport::MakeCabinet(p, {{"a.txt", "hello\n"}, {"b.bin", testsupport::Pattern(9000, 3)}}); }},
        {"installer", ".msi",
         [](const fs::path& p) { testsupport::MakeInstaller(p, {{"Payload", testsupport::Pattern(5000, 4)}}); }},
        {"catalog", ".cat", [](const fs::path& p) { WriteBytes(p, testsupport::Catalog("hello.exe")); }},
    };
  }
};

// Runs every format in every mode, 5 x 4 = 20 signings, and lets Verify count what is in each
// output.
TEST_F(PellionSignTest, OwnCertificateSignaturesVerify) {
  struct Mode {
    std::string name;
    std::vector<std::string> flags;
    // The number Verify must find; 2 also makes the loop name two certificates.
    int signatures;
    // Each signature carries its own timestamp, so a timestamped dual run expects 2 and a `--nots`
    // run 0.
    bool timestamped;
    bool in_place = false;
  };
  const std::vector<Mode> modes = {
      {"SHA-256", {}, 1, true},
      {"SHA-1 without timestamp", {"--hash", "sha1", "--nots"}, 1, false},
      {"dual", {"--dual", "--hash", "sha1"}, 2, true},
      {"dual without timestamps, onto its own path", {"--dual", "--hash", "sha1", "--nots"}, 2, false, true},
  };
  for (const auto& f : AuthenticodeFormats()) {
    for (const auto& m : modes) {
      SCOPED_TRACE(f.name + ", " + m.name);
      const fs::path in = dir_ / ("in" + f.ext);
      const fs::path out = m.in_place ? in : dir_ / ("out" + f.ext);
      // Must come before the input is made: in place, `out` is `in`, and removing it later would
      // delete the input. Otherwise it clears the previous mode's output, which could pass for
      // this run's.
      fs::remove(out);
      f.make(in);
      const std::string original = ReadBytes(in);
      auto flags = m.flags;
      // A dual run takes a pair of hashes, here the stub's one signer twice. Since `--cert_hash`
      // is then in the flags, Sign doesn't put its own single hash in front.
      if (m.signatures == 2) flags.insert(flags.end(), {"--cert_hash", hash_ + "," + hash_});
      auto r = Sign(in, out, flags);
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      const std::string& sending = f.ext == ".cat" ? kPellionSendData : kPellionSendDigest;
      // Compared as a whole list, so order counts, and a dual run too must print its sending line
      // just once.
      EXPECT_EQ(Tagged(r.out), (std::vector<std::string>{kPellionBegin, sending, kPellionDone}));
      EXPECT_EQ(r.err, "");
      if (!m.in_place) {
        EXPECT_EQ(ReadBytes(in), original);
      }
      auto v = Verify(out);
      EXPECT_TRUE(v.ok) << v.text;
      EXPECT_EQ(v.signatures, m.signatures) << v.text;
      EXPECT_EQ(v.timestamps, m.timestamped ? m.signatures : 0) << v.text;
    }
  }
}

// Signs each file twice, the second time with `--attach` and the other hash algorithm, and expects
// the first signature to survive beside the new one.
TEST_F(PellionSignTest, AttachNestsIntoTheExistingSignature) {
  for (const auto& f : AuthenticodeFormats()) {
    SCOPED_TRACE(f.name);
    const fs::path in = dir_ / ("in" + f.ext), once = dir_ / ("once" + f.ext), twice = dir_ / ("twice" + f.ext);
    f.make(in);
    // An assertion, not an expectation: without this first signature the next step would have
    // nothing to nest into.
    ASSERT_EQ(Sign(in, once, {"--nots"}).exit_code, 0);
    auto r = Sign(once, twice, {"--attach", "--hash", "sha1"});
    if (f.ext == ".msi") {
      // Nesting is not offered for installer packages.
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("实例化文件发生错误: 不支持的文件类型"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(twice));
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto v = Verify(twice);
    EXPECT_TRUE(v.ok) << v.text;
    // A count of 1 would mean that the second run replaced the first signature instead of nesting
    // into it.
    EXPECT_EQ(v.signatures, 2) << v.text;
  }
}

TEST_F(PellionSignTest, ArchivesAndDocumentsVerify) {
  const fs::path jar = archivetest::MakeJar(dir_ / "jar-src", dir_ / "app.jar");
  auto r = Sign(jar, dir_ / "signed.jar");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto jv = archivetest::JarVerify(dir_ / "signed.jar", state_ / "root.pem", dir_ / "trust.jks");
  EXPECT_TRUE(jv.ok) << jv.text;

  const fs::path apk = archivetest::MakeApk(dir_ / "apk-src", dir_ / "app.apk");
  r = Sign(apk, dir_ / "signed.apk");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto av = archivetest::ApkVerify(dir_ / "signed.apk");
  EXPECT_TRUE(av.ok) << av.text;

  // The document gets sign's built-in picture: pellion has no picture of its own.
  WriteBytes(dir_ / "doc.pdf", Pdf());
  r = Sign(dir_ / "doc.pdf", dir_ / "signed.pdf");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // `-nocert` leaves out the certificate check and `-no-ocsp` the online revocation query, so the
  // verdict rests on the signature over the document's bytes and needs neither the stub's root nor
  // a network.
  auto ps = common::RunProcess({"pdfsig", "-nocert", "-no-ocsp", (dir_ / "signed.pdf").string()});
  ASSERT_TRUE(ps.has_value());
  EXPECT_NE(ps->out.find("Signature Validation: Signature is Valid."), std::string::npos) << ps->out << ps->err;
  auto images = common::RunProcess({"pdfimages", "-list", (dir_ / "signed.pdf").string()});
  ASSERT_TRUE(images.has_value());
  const auto rows = talvextest::Lines(images->out);
  // Pdf() draws only text, so an image listed here was added by signing. The blanks around the
  // word match the type column, where a soft mask has "smask" instead.
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& l) { return l.find(" image ") != std::string::npos; }))
      << images->out;
}

TEST_F(PellionSignTest, RequestCarriesWhatTheServerIsTold) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string ext;
    // The expected `file_info` type: 1 for a catalog, 2 for a PDF and 0 for the rest, JAR and APK
    // included.
    int type;
  };
  const std::vector<Case> cases = {
      {"PE", [](const fs::path& p) { WriteBytes(p, Pe(false)); }, ".exe", 0},
      {"cabinet", [](const fs::path& p) { testsupport::MakeCabinet(p, {{"a.txt", "x"}}); }, ".cab", 0},
      {"installer", [](const fs::path& p) { testsupport::MakeInstaller(p, {{"P", "y"}}); }, ".msi", 0},
      {"JAR", [this](const fs::path& p) { archivetest::MakeJar(dir_ / "jar-src", p); }, ".jar", 0},
      {"APK", [this](const fs::path& p) { archivetest::MakeApk(dir_ / "apk-src", p); }, ".apk", 0},
      {"PDF", [](const fs::path& p) { WriteBytes(p, Pdf()); }, ".pdf", 2},
      {"catalog", [](const fs::path& p) { WriteBytes(p, testsupport::Catalog("m.exe")); }, ".cat", 1},
  };
  // The operator as a caller may write it: blanks around, lower case.
  std::string loose = " " + op_ + " \t";
  // The request must still carry `op_` exactly, so talvex has to drop the blanks and settle the
  // case itself. The lambda takes unsigned char because tolower is undefined for negative values
  // other than EOF.
  std::transform(loose.begin(), loose.end(), loose.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir_ / ("input" + c.ext);
    c.make(in);
    // Calls Talvex directly because Sign would pass the operator in its exact form.
    auto r = Talvex({"pellion", "-l", "EN", "-i", in.string(), "-o", (dir_ / ("out" + c.ext)).string(), "-s",
                     stub_->host_port(), "-u", loose, "--cert_hash", hash_, "--desc", "Tool", "--desc_url",
                     "https://example.invalid/", "--ts", "Orvalmark", "--cross", "--cert_from", "pellion"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Read only after the run has succeeded, so that a failed run isn't judged by a request left
    // from an earlier case.
    const auto j = nlohmann::json::parse(ReadBytes(state_ / "last-sign-start.json"));
    // The output has a path of its own, so these are still the unsigned bytes, the ones whose size
    // and digests the request must state.
    const std::string bytes = ReadBytes(in);
    EXPECT_EQ(j["header"]["operator_sha1"], op_);
    EXPECT_EQ(j["header"]["version"], 1);
    EXPECT_EQ(j["header"]["lang"], "EN");
    EXPECT_EQ(j["file_info"]["type"], c.type);
    EXPECT_EQ(j["file_info"]["name"], in.filename().string());
    EXPECT_EQ(j["file_info"]["size"], bytes.size());
    EXPECT_EQ(j["file_info"]["sha1"], Hex(EVP_sha1(), bytes));
    EXPECT_EQ(j["file_info"]["md5"], Hex(EVP_md5(), bytes));
    const auto& s = j["sign_info"];
    // No `--hash`, `--dual` or `--nots` was given, so this value and the two false ones below are
    // defaults; the other fields echo the flags.
    EXPECT_EQ(s["sign_algo"], "sha256");
    EXPECT_EQ(s["dual_sign"], false);
    EXPECT_EQ(s["cross_sign"], true);
    EXPECT_EQ(s["sign_desc"], "Tool");
    EXPECT_EQ(s["desc_url"], "https://example.invalid/");
    EXPECT_EQ(s["timestamp"], "Orvalmark");
    EXPECT_EQ(s["no_timestamp"], false);
    EXPECT_EQ(s["cert_sha1"], hash_);
    EXPECT_EQ(s["cert_from"], "pellion");
    if (c.type == 1) {
      EXPECT_EQ(s["signed_data_sha256"], Hex(EVP_sha256(), bytes)) << "a catalog is sent whole";
    }
  }
}

TEST_F(PellionSignTest, MachOIsRefusedBeforeAnyCall) {
  // A thin 64-bit header: enough for the file to be taken as Mach-O.
  std::string macho("\xCF\xFA\xED\xFE\x07\x00\x00\x01\x03\x00\x00\x00\x02\x00\x00\x00", 16);
  // The header holds zero bytes, so its length of 16 is given explicitly; read as a C string it
  // would end after 5. With the filler the file has 4112 bytes.
  macho.append(4096, '\0');
  WriteBytes(dir_ / "tool", macho);
  auto r = Sign(dir_ / "tool", dir_ / "tool.signed");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // error begins with the failure prefix.
  EXPECT_EQ(r.err.rfind(kPellionFail, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("不支持的文件类型"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "tool.signed"));
  // The refusal has to come from talvex itself: the stub must not have seen a signing request.
  EXPECT_EQ(Calls("SignStart"), 0);
}

TEST_F(PellionSignTest, ServerFaultsEndWithAReasonAndNoOutput) {
  struct Case {
    // The word written to the stub's fault switch before the run.
    std::string fault;
    std::string reason;  // in the failure line
  };
  const std::vector<Case> cases = {
      {"empty", "signature pellion-server returned is empty."},
      {"garbage", "is not PKCS#7"},
      {"wrongsig", "signs other data than what was sent"},
      {"othercert", "is not the one asked for"},
      {"slow", "request pellion-server signing failed,  Deadline Exceeded"},
      {"invalid-operator", "request pellion-server signing failed,  invalid operator"},
      {"expired-zh", "request pellion-server signing failed,  操作员证书已过期"},
      {"unavailable", "request pellion-server signing failed,  pellion is unavailable"},
  };
  for (const auto& f : AuthenticodeFormats()) {
    if (f.ext != ".exe" && f.ext != ".cat") continue;  // the digest route and the catalog route
    for (const auto& c : cases) {
      SCOPED_TRACE(f.name + ", " + c.fault);
      // A short deadline only where the server holds its reply: a busy machine may take over a second to
      // send a prompt one, which must still arrive with its own reason.
      env_["TALVEX_PELLION_TIMEOUT"] = c.fault == "slow" ? "1" : "15";
      const fs::path in = dir_ / ("in" + f.ext), out = dir_ / ("out" + f.ext);
      f.make(in);
      const std::string original = ReadBytes(in);
      // The switch keeps its word until it is overwritten, so each case sets its own before
      // signing.
      SetFault(c.fault);
      const auto start = std::chrono::steady_clock::now();
      auto r = Sign(in, out);
      // Above the longest deadline set here, 15 seconds, with room for starting the process; a run
      // that ignores its deadline fails.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_EQ(r.err.rfind(kPellionFail, 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find('\n'), std::string::npos) << "one failure line without a line end";
      EXPECT_FALSE(fs::exists(out));
      EXPECT_EQ(ReadBytes(in), original);
      // Nothing else was left in the folder (no temporary).
      for (const auto& e : fs::directory_iterator(dir_.path()))
        EXPECT_TRUE(e.is_directory() || e.path().filename() == in.filename()) << e.path();
      // The folder check accepts only directories and the current input. An `in.exe` left here
      // would be reported as a stray file once the catalog cases begin.
      fs::remove(in);
    }
  }
}

// A signature followed by zero padding is a valid answer: the file gets the signature alone.
TEST_F(PellionSignTest, PaddedSignaturesAreEmbeddedWithoutThePadding) {
  using talvextest::Embeds;
  auto formats = AuthenticodeFormats();
  formats.push_back({"JAR", ".jar", [&](const fs::path& p) { archivetest::MakeJar(dir_ / "jar-src", p); }});
  formats.push_back({"PDF", ".pdf", [](const fs::path& p) { WriteBytes(p, Pdf()); }});
  // Set once, since the switch holds for every run of the loop.
  SetFault("padded");
  for (const auto& f : formats) {
    SCOPED_TRACE(f.name);
    const fs::path in = dir_ / ("in" + f.ext), out = dir_ / ("out" + f.ext);
    f.make(in);
    // Without this, a run that recorded no reply would be compared with the reply of the format
    // before it.
    fs::remove(state_ / "reply-unpadded");
    auto r = Sign(in, out);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The extension decides where the signature is looked for; .exe, .dll, .cab and .msi all fall
    // through to the last kind.
    const Embeds kind = f.ext == ".cat"   ? Embeds::kCatalog
                        : f.ext == ".jar" ? Embeds::kJar
                        : f.ext == ".pdf" ? Embeds::kPdf
                                          : Embeds::kAuthenticode;
    talvextest::ExpectEmbeddedWithoutPadding(kind, in, out, ReadBytes(state_ / "reply-unpadded"), state_ / "root.pem");
  }
}

TEST_F(PellionSignTest, SharedCertificateIsSignedByItsOwner) {
  // operator2 owns the certificate and shares it with the operator that Sign runs as. This must
  // succeed before the hash is read below.
  auto shared = PyClient({"share", "--owner", "operator2", "--to", "operator", "--credential", "shared"});
  ASSERT_TRUE(shared.has_value() && shared->exit_code == 0) << (shared ? shared->out + shared->err : shared.error().Message());
  const std::string cert = testsupport::ReadLine(state_ / "shared.sha1");
  struct Case {
    std::string name;
    std::vector<std::string> owner;  // how the owner answers, and how many requests
    std::vector<std::string> flags;
    bool ok;
    std::string reason;
    // Looked at only when `ok` is set. The dual case expects 2, and its owner is told to answer
    // two requests.
    int signatures = 1;
  };
  const std::vector<Case> cases = {
      {"approved", {"--count", "1"}, {}, true, ""},
      {"approved, dual", {"--count", "2"}, {"--dual", "--hash", "sha1", "--cert_hash", cert + "," + cert}, true, "", 2},
      {"refused", {"--count", "1", "--refuse", "Reason: not this file"}, {}, false, "not this file"},
      {"signed wrongly", {"--count", "1", "--bad"}, {}, false, "request pellion-server signing failed"},
      {"silent owner", {"--count", "1", "--silent"}, {}, false, "Deadline Exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the silent owner waits out the deadline; the others get room for the owner's start on a busy machine.
    const bool silent = c.reason == "Deadline Exceeded";
    env_["TALVEX_PELLION_TIMEOUT"] = silent ? "2" : "30";
    const fs::path in = dir_ / "in.exe", out = dir_ / "out.exe";
    WriteBytes(in, Pe(true));
    fs::remove(out);
    std::vector<std::string> owner_args{"owner", "--as", "operator2", "--credential", "shared", "--seconds", "6"};
    owner_args.insert(owner_args.end(), c.owner.begin(), c.owner.end());
    // The owner must be answering while Sign waits for it. A deferred launch would start it only
    // at `get()`, after Sign had returned. The lambda borrows `owner_args`, which outlives it
    // because `get()` is called within the same pass.
    auto owner = std::async(std::launch::async, [&] { return PyClient(owner_args, 30s); });
    auto flags = c.flags;
    // Without a hash in the flags Sign would name the stub's own signer, so the shared certificate
    // is named here. The dual case brings its pair along.
    if (std::find(flags.begin(), flags.end(), "--cert_hash") == flags.end()) flags.insert(flags.end(), {"--cert_hash", cert});
    flags.insert(flags.end(), {"--cert_from", "share"});
    const auto start = std::chrono::steady_clock::now();
    auto r = Sign(in, out, flags);
    // Taken before waiting for the owner, whose remaining run time must not count against the
    // deadline.
    const auto took = std::chrono::steady_clock::now() - start;
    // Waits for the owner before anything is asserted, so no owner runs on into the next case and
    // its output can go into the failure message.
    auto o = owner.get();
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    EXPECT_EQ(r.exit_code, c.ok ? 0 : 1) << r.out << r.err << "\nowner: " << o->out << o->err;
    if (c.ok) {
      auto v = Verify(out);
      EXPECT_TRUE(v.ok) << v.text;
      EXPECT_EQ(v.signatures, c.signatures) << v.text;
      continue;
    }
    EXPECT_EQ(r.err.rfind(kPellionFail, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    if (silent) {
      EXPECT_LT(took, 8s) << "the deadline setting ends a wait for a silent owner";
    }
  }
}

TEST_F(PellionSignTest, EightRunsAtOnceAllVerify) {
  std::vector<std::future<talvextest::Run>> runs;
  for (int i = 0; i < 8; ++i) {
    const fs::path in = dir_ / ("in" + std::to_string(i) + ".exe");
    // Odd files are PE32+, even ones PE32, and file `i` gets `i` extra bytes. All eight contents
    // differ, so a reply handed to the wrong run would fail verification.
    WriteBytes(in, Pe(i % 2 == 1) + std::string(static_cast<size_t>(i), 'z'));
    // `in` and `i` are copied because the loop moves on before the thread uses them. The threads
    // share the fixture, so `env_` and the fault switch must stay unchanged while they run.
    runs.push_back(std::async(std::launch::async, [this, in, i] {
      return Sign(in, dir_ / ("out" + std::to_string(i) + ".exe"), {"--nots"});
    }));
  }
  for (int i = 0; i < 8; ++i) {
    auto r = runs[static_cast<size_t>(i)].get();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto v = Verify(dir_ / ("out" + std::to_string(i) + ".exe"));
    EXPECT_TRUE(v.ok) << i << ": " << v.text;
  }
  // Every run has been collected by now, so the count is final: one request per file, none
  // repeated or lost.
  EXPECT_EQ(Calls("SignStart"), 8);
}

}  // namespace
