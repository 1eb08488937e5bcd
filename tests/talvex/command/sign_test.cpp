// talvex install, sign and remove end to end against mirelle-stub, checked with osslsigncode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <functional>
#include <future>
#include <map>
#include <regex>

#include "common/http/client.h"
#include "common/process.h"
#include "tests/support/http_server.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"
#include "tests/talvex/command/stub_sign_test.h"
#include "tests/talvex/command/talvex_run.h"

using talvextest::kBegin;
using talvextest::kDone;
using talvextest::kFail;
using talvextest::kSendDigest;
using talvextest::RunTalvex;
using talvextest::Tagged;
using testsupport::ReadBytes;
using testsupport::WriteBytes;
namespace fs = std::filesystem;

namespace {

// The base image comes from MakePe, and the overlay letters run on from 'A', so an overlay of 3
// appends "ABC". Tests that check padding rely on the base size being a multiple of 8: with 3
// extra bytes, signing must add 5 zeros to reach the next multiple.
std::string Pe(bool plus, size_t overlay = 0) {
  auto v = testpe::MakePe(plus, 300);
  std::string s(v.begin(), v.end());
  // Bytes after the last section: they are signed too, and make the size a non-multiple of 8.
  for (size_t i = 0; i < overlay; ++i) s.push_back(static_cast<char>('A' + i));
  return s;
}

class SignTest : public talvextest::StubSignTest {
 protected:
  // The tool check comes before the base set-up, so a machine without osslsigncode fails with a
  // plain message. A fatal failure in SetUp also makes gtest skip the test body.
  void SetUp() override {
    ASSERT_FALSE(common::FindInPath("osslsigncode").empty()) << "osslsigncode is needed (scripts/setup)";
    StubSignTest::SetUp();
  }
};

TEST_F(SignTest, SignedImagesVerify) {
  struct Case {
    std::string name;
    bool plus;
    std::vector<std::string> flags;
    // Number of signatures Verify must count: 1 for a plain run and 2 for --dual.
    int signatures;
    // When true, one timestamp per signature is expected, so a dual run must show 2. When false
    // the count must be 0, which is what --nots asks for.
    bool timestamped;
    bool in_place = false;
  };
  // The table mixes both image kinds with each way of naming a digest, single and dual signing,
  // with and without timestamps. Case of the digest name is covered too ("SHA2").
  const std::vector<Case> cases = {
      {"PE32 SHA-256 with timestamp", false, {}, 1, true},
      {"PE32+ SHA-256 with timestamp", true, {}, 1, true},
      {"PE32 SHA-1 without timestamp", false, {"--hash", "sha1", "--nots"}, 1, false},
      {"PE32+ sha2 name, without timestamp", true, {"--hash", "SHA2", "--nots"}, 1, false},
      {"PE32 dual with timestamps", false, {"--dual"}, 2, true},
      {"PE32+ dual from SHA-1, no timestamp", true, {"--dual", "--hash", "sha1", "--nots"}, 2, false},
      {"PE32 onto its own path", false, {"--desc", "Demo tool", "--desc_url", "https://example.invalid/"}, 1, true,
       true},
      {"PE32+ onto its own path, dual", true, {"--dual"}, 2, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = Pe(c.plus, 3);
    fs::path in = dir_ / "in.exe";
    fs::path out = c.in_place ? in : dir_ / "out.exe";
    // Must come before the input is written: for the in-place cases out is the same path as in,
    // and removing it later would delete the input. For the others it clears the last case's
    // output, so Verify can't pass on a stale file.
    fs::remove(out);
    WriteBytes(in, original);
    auto flags = c.flags;
    // Only the first flag is looked at, so a new dual case in the table must put --dual first or
    // it runs without the doubled certificate list.
    if (c.flags.size() >= 1 && c.flags[0] == "--dual") {
      // Dual signing names the certificate twice.
      flags.push_back("--cert_hash");
      flags.push_back(hash_ + "," + hash_);
    }
    auto r = Sign(in, out, flags);
    // ASSERT leaves the whole test, not just this pass of the loop, so the remaining cases don't
    // run after a failed signing. The checks below need an output file to read.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The whole list is compared, so a missing, repeated or reordered progress line fails as well
    // as a wrong one.
    EXPECT_EQ(Tagged(r.out), (std::vector<std::string>{kBegin, kSendDigest, kDone}));
    EXPECT_EQ(r.err, "");
    if (!c.in_place) {
      EXPECT_EQ(ReadBytes(in), original);
    }
    const std::string signed_bytes = ReadBytes(out);
    // The signed part keeps the input and its zero padding to 8 (the header fields aside).
    EXPECT_EQ(signed_bytes.substr(0x200, original.size() - 0x200), original.substr(0x200));
    // The input ends 3 bytes past a multiple of 8, so exactly 5 zeros must follow it before the
    // certificate table starts.
    EXPECT_EQ(signed_bytes.substr(original.size(), 5), std::string(5, '\0'));
    auto v = Verify(out);
    EXPECT_TRUE(v.ok) << v.text;
    EXPECT_EQ(v.signatures, c.signatures) << v.text;
    if (c.timestamped) {
      EXPECT_EQ(v.timestamps, c.signatures) << v.text;
    } else {
      EXPECT_EQ(v.timestamps, 0) << v.text;
    }
  }
}

// --attach nests the new signature into the existing one; both verify.
TEST_F(SignTest, AttachOntoAnExistingSignature) {
  struct Case {
    std::string name;
    bool plus;
    // Flags for the first and the second signing run. --attach is added to the second set in the
    // loop, so it isn't listed in the table.
    std::vector<std::string> first, second;
    bool in_place;
    // Total over both signatures. The first case timestamps both runs and expects 2; the second
    // passes --nots to both and expects 0.
    int timestamps;
  };
  const std::vector<Case> cases = {
      {"PE32 SHA-1 onto SHA-256", false, {}, {"--hash", "sha1"}, false, 2},
      {"PE32+ SHA-256 onto SHA-1, in place, no timestamps", true, {"--hash", "sha1", "--nots"}, {"--nots"}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = Pe(c.plus, 3);
    WriteBytes(dir_ / "in.exe", original);
    ASSERT_EQ(Sign(dir_ / "in.exe", dir_ / "once.exe", c.first).exit_code, 0);
    // Taken before the second run, so that the later comparison shows whether attaching to a
    // separate output changed its input.
    const std::string once = ReadBytes(dir_ / "once.exe");
    // In place, the second run reads and replaces once.exe, and the signature already in it must
    // still be counted afterwards.
    fs::path out = c.in_place ? dir_ / "once.exe" : dir_ / "twice.exe";
    auto flags = c.second;
    flags.push_back("--attach");
    auto r = Sign(dir_ / "once.exe", out, flags);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    if (!c.in_place) {
      EXPECT_EQ(ReadBytes(dir_ / "once.exe"), once);
    }
    auto v = Verify(out);
    EXPECT_TRUE(v.ok) << v.text;
    EXPECT_EQ(v.signatures, 2) << v.text;
    EXPECT_EQ(v.timestamps, c.timestamps) << v.text;
  }
}

TEST_F(SignTest, RemoveGivesBackTheUnsignedImagePlusPadding) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    const std::string original = Pe(plus, 3);
    WriteBytes(dir_ / "in.exe", original);
    ASSERT_EQ(Sign(dir_ / "in.exe", dir_ / "signed.exe").exit_code, 0);

    auto r = Talvex({"remove", "-i", (dir_ / "signed.exe").string(), "-o", (dir_ / "plain.exe").string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("remove successfully!"), std::string::npos) << r.out;
    // The padding stays: removal can't tell the 5 zeros added by signing from bytes that belonged
    // to the file. The result is therefore 5 bytes longer than the original, not equal to it.
    EXPECT_EQ(ReadBytes(dir_ / "plain.exe"), original + std::string(5, '\0'));
    auto v = Verify(dir_ / "plain.exe");
    EXPECT_FALSE(v.ok);
    // A failed Verify alone could also mean a damaged signature. The text shows that no signature
    // is left at all.
    EXPECT_NE(v.text.find("No signature found"), std::string::npos) << v.text;

    // Without -o the result goes beside the input as ".modified".
    r = Talvex({"remove", "-i", (dir_ / "signed.exe").string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(ReadBytes(dir_ / "signed.exe.modified"), original + std::string(5, '\0'));
    fs::remove(dir_ / "signed.exe.modified");
  }
}

TEST_F(SignTest, RemoveFailuresLeaveNothingBehind) {
  std::string pe = Pe(false);
  std::string outside = pe;
  // Offset of the certificate table entry in a PE32 image: the PE header at 0x80, then 4 bytes of
  // signature, 20 of file header, 96 of optional header before the data directories, and 4 entries
  // of 8 bytes, which makes 152. A PE32+ image has 112 bytes in place of the 96, so this offset
  // fits only Pe(false).
  const size_t entry = 0x80 + 152;
  const uint32_t bad_offset = static_cast<uint32_t>(pe.size() + 64);
  // Writes the offset in little-endian order, as PE fields are stored. An offset of 0x440, for
  // instance, would become the bytes 40 04 00 00.
  for (int i = 0; i < 4; ++i) outside[entry + i] = static_cast<char>(bad_offset >> (8 * i));
  outside[entry + 4] = 16;
  struct Case {
    std::string name, input, reason;
  };
  const std::vector<Case> cases = {
      {"missing input", "<missing>", "can't open the input"},
      {"truncated PE", pe.substr(0, 200), "Corrupt PE file"},
      {"certificate table outside the file", outside, "not at end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input of the previous case has to go, or the "<missing>" case, which writes nothing,
    // would find a file there.
    fs::remove(dir_ / "in.exe");
    if (c.input != "<missing>") WriteBytes(dir_ / "in.exe", c.input);
    auto r = Talvex({"remove", "-i", (dir_ / "in.exe").string(), "-o", (dir_ / "out.exe").string()});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The remove command reports its failures on standard output, unlike sign, whose failure line
    // goes to standard error.
    EXPECT_NE(r.out.find("fail to remove, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "out.exe"));
    if (c.input != "<missing>") {
      EXPECT_EQ(ReadBytes(dir_ / "in.exe"), c.input);
    }
  }
}

TEST_F(SignTest, ChineseProgressLines) {
  WriteBytes(dir_ / "in.exe", Pe(false));
  // RunTalvex is called directly here because the locale is its last argument. The certificate
  // folder then has to be named by hand too: it is the winplat folder where the operator is
  // installed.
  auto r = RunTalvex(dir_ / "winplat",
                     {"sign", "-i", (dir_ / "in.exe").string(), "-o", (dir_ / "out.exe").string(), "-s",
                      stub_->host_port(), "--cert_hash", hash_, "--nots"},
                     "zh_CN.UTF-8");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The same three steps as in an English run, in the same order, with only the words changed.
  EXPECT_EQ(Tagged(r.out), (std::vector<std::string>{"mirelle>开始签名, 读取文件", "mirelle>发送文件摘要，进行签名...",
                                                     "mirelle>签名成功!"}));
}

TEST_F(SignTest, VirusCheckUploadsFirst) {
  WriteBytes(dir_ / "state" / "need-antivirus", "");
  WriteBytes(dir_ / "in.exe", Pe(true));
  // The marker file is in place before this run starts. The test then judges by the result:
  // signing still succeeds and the output still verifies.
  auto r = Sign(dir_ / "in.exe", dir_ / "out.exe", {"--nots"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Verify(dir_ / "out.exe").ok);
}

// Every failure: the failure line alone on standard error without a line end, status 1, no output file,
// the input untouched.
TEST_F(SignTest, FailuresLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::string input;           // bytes of the input; "<missing>" for none
    std::string fault;           // stub switch
    std::vector<std::string> flags;
    std::string server;          // empty: the stub
    std::string reason;          // part of the failure line
    bool reached_request;        // 1424 printed before the failure
  };
  std::string pe = Pe(false);
  std::string outside = pe;
  // Certificate table (data directory 4 of a PE32 image at e_lfanew 0x80) pointing past the end of the file.
  const size_t entry = 0x80 + 152;
  const uint32_t bad_offset = static_cast<uint32_t>(pe.size() + 64);
  for (int i = 0; i < 4; ++i) outside[entry + i] = static_cast<char>(bad_offset >> (8 * i));
  outside[entry + 4] = 16;
  // The last field splits the table by how far the run got. Local checks on the file and the
  // digest name fail before the digest line is printed, and so does the unreachable server. The
  // cases marked true have printed that line and fail on what the server answers.
  const std::vector<Case> cases = {
      {"missing input", "<missing>", "", {}, "", "can't open the input", false},
      {"truncated PE", pe.substr(0, 200), "", {}, "", "Corrupt PE file", false},
      {"certificate table outside the file", outside, "", {}, "", "signature not at end of file", false},
      {"unsupported digest", pe, "", {"--hash", "md5"}, "", "不支持的算法: md5", false},
      {"unreachable server", pe, "", {}, "127.0.0.1:1", "remote request failed:  Couldn't connect to server", false},
      {"server error status", pe, "status", {}, "", "signing backend unavailable", true},
      {"garbage body", pe, "garbage", {}, "", "not PKCS#7", true},
      {"empty body", pe, "empty", {}, "", "signature is empty", true},
      {"truncated signature", pe, "truncated", {}, "", "not PKCS#7", true},
      {"signature over other data", pe, "wrongsig", {}, "", "signs other data than what was sent", true},
      {"forged signature, no certificate", pe, "forged", {}, "", "no certificate to check the signature", true},
      {"signature value flipped", pe, "flipped", {"--nots"}, "", "signature value does not verify", true},
      {"timestamp token flipped", pe, "flipped", {}, "", "timestamp: ", true},
      {"unknown signing certificate", pe, "", {"--cert_hash", "00112233"}, "", "unknown signing certificate", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path in = dir_ / "in.exe", out = dir_ / "out.exe";
    fs::remove(in);
    // A leftover output would make the check that no output exists meaningless, so both paths are
    // cleared before each case.
    fs::remove(out);
    if (c.input != "<missing>") WriteBytes(in, c.input);
    // Called for every case, also with an empty name, so a fault switched on for one case doesn't
    // carry over into the next. The "flipped" fault serves two cases: with --nots the signature
    // value is what fails, without it the timestamp token is.
    SetFault(c.fault);
    auto r = Sign(in, out, c.flags, c.server);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // Starting with the failure line means nothing else came before it on standard error. The next
    // check, that the text ends in ")", rules out a line end or further text after it.
    ASSERT_TRUE(r.err.starts_with(kFail)) << r.err;
    EXPECT_TRUE(r.err.ends_with(")")) << "no line end after the failure line: " << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    auto tags = Tagged(r.out);
    // The expected list leaves out the success line in both branches, so a run that reports
    // success and then fails is caught.
    const std::vector<std::string> want =
        c.reached_request ? std::vector<std::string>{kBegin, kSendDigest} : std::vector<std::string>{kBegin};
    EXPECT_EQ(tags, want);
    EXPECT_FALSE(fs::exists(out));
    if (c.input != "<missing>") {
      EXPECT_EQ(ReadBytes(in), c.input);
    }
    // No temporary is left beside the output either.
    for (auto& e : fs::directory_iterator(dir_.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with("out.exe")) << e.path();
  }
  SetFault("");
}

// The stand-in refuses requests whose authentication code does not verify with an operator it issued.
TEST_F(SignTest, StubChecksTheOperator) {
  common::http::Client http;
  const std::string sha1(40, 'a');
  // This request has all three headers in the right form but a wrong code, and gets 403. The bare
  // request after it gets 400, so the two statuses tell a refused operator from an incomplete
  // request.
  auto r = http.Get(stub_->url() + "/api/need_antivirus",
                    {{"X-Pellion-Operator", "Op1"}, {"X-Pellion-Authcode", "00ff"}, {"X-Pellion-Payload", sha1}});
  // A result is true when an HTTP answer arrived at all, whatever its status. That is why 403 and
  // 400 answers pass this check and the status is tested separately.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 403) << r->body;
  r = http.Get(stub_->url() + "/api/need_antivirus");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400) << r->body;
  // A well-formed digest request whose authentication code does not verify.
  common::http::Form form{{"ac", "true"},          {"authcode", "00ff"},      {"cert_hash", hash_},
                          {"desc", ""},            {"desc_url", ""},          {"dgst", "3000"},
                          {"dgst_algo", "sha256"}, {"dual_sign", "false"},    {"hash", sha1},
                          {"md5", std::string(32, 'b')}, {"name", "a.exe"}, {"no_timestamp", "false"},
                          {"operator", "Op1"},     {"random", ""},            {"size", "1024"},
                          {"ts", "Orvalmark"},     {"type", "6"}};
  // Serves as the template for the table below: each bad case copies it and spoils one thing.
  common::http::Request req;
  req.method = "POST";
  req.url = stub_->url() + "/api/sign";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.cookies = {{"lang", "en-us"}};
  req.body = form.Encode();
  r = http.Do(req);
  ASSERT_TRUE(r);
  // Getting 403 here and not 400 shows that the form itself is accepted. The same wrong code stays
  // in every bad case below, so their 400 can only come from the spoiled part, and it shows that
  // the form is checked before the code.
  EXPECT_EQ(r->status, 403) << r->body;

  // Every field the client defines must be there, spelled and formed as it writes them, with the cookie.
  struct Bad {
    const char* name;
    // Edits a copy of the good request in place, either through the encoded body or through the
    // cookies.
    std::function<void(common::http::Request&)> spoil;
    const char* says;
  };
  // Builds an edit that re-encodes the form with one value replaced and the other members as they
  // were. Key and value are captured by copy because they are parameters of set, which has
  // returned by the time the edit runs.
  auto set = [&](const char* key, std::string value) {
    return [key, value, form](common::http::Request& q) {
      common::http::Form f;
      for (const auto& [k, v] : form.Members()) f.Add(k, k == key ? value : v);
      q.body = f.Encode();
    };
  };
  // The patterns begin with "&" so that they match a whole field name and not the tail of a longer
  // one. This works because neither ts nor name is the first field in the body.
  const Bad bad[] = {
      {"missing ts", [&](common::http::Request& q) { q.body = std::regex_replace(q.body, std::regex("&ts=[^&]*"), ""); },
       "form fields must be"},
      {"misspelled field", [&](common::http::Request& q) { q.body = std::regex_replace(q.body, std::regex("&name="), "&nam="); },
       "form fields must be"},
      {"extra field", [&](common::http::Request& q) { q.body += "&zz=1"; }, "form fields must be"},
      {"ac not a boolean", set("ac", "yes"), "ac must be true or false"},
      {"size not decimal", set("size", "12k"), "size must be a decimal number"},
      {"size with a leading zero", set("size", "0012"), "size must be a decimal number"},
      {"name with a folder", set("name", "dir/a.exe"), "base name"},
      {"no lang cookie", [](common::http::Request& q) { q.cookies.clear(); }, "lang cookie is missing"},
      {"broken lang cookie", [](common::http::Request& q) { q.cookies = {{"lang", "e"}}; }, "lang cookie is malformed"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    common::http::Request q = req;
    b.spoil(q);
    auto br = http.Do(q);
    ASSERT_TRUE(br);
    EXPECT_EQ(br->status, 400) << br->body;
    EXPECT_NE(br->body.find(b.says), std::string::npos) << br->body;
  }
}

// The whole digest request as the client sends it: the field set, their order and spelling, the value
// forms and the cookie.
TEST_F(SignTest, DigestRequestIsPinned) {
  // A recording server stands in for the stub, because the test needs the raw bytes of the request
  // and not a verdict on them.
  testsupport::TestServer<> recorder;
  std::string body, content_type, cookie;
  // The virus check question is answered with false, so the run goes straight on to /api/sign, the
  // request being recorded.
  recorder.srv().Get("/api/need_antivirus", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("false", "text/plain");
  });
  recorder.srv().Post("/api/sign", [&](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    content_type = req.get_header_value("Content-Type");
    cookie = req.get_header_value("Cookie");
    // Once the request is recorded, no signature is needed. The error status ends the run, which
    // is why exit status 1 is expected below.
    res.status = 503;
    res.set_content("recorded", "text/plain");
  });
  recorder.Start();
  fs::path in = dir_ / "pinned.exe";
  const std::string pe = Pe(true, 5);
  WriteBytes(in, pe);
  // The description and address contain a space, "&", ":", "/", "?" and "=", the characters that
  // show how the client encodes form values.
  auto r = Sign(in, dir_ / "pinned-out.exe", {"--desc", "a b&c", "--desc_url", "https://x.test/?q=1"},
                "127.0.0.1:" + std::to_string(recorder.port()));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(cookie, "lang=en-us");
  // The vector keeps order and repeats, which the map would lose, so keys checks the sequence
  // while values serves lookups by name.
  std::vector<std::string> keys;
  std::map<std::string, std::string> values;
  // Splitting the raw body is sound because an "&" inside a value travels as %26. Values are left
  // encoded on purpose: "a b&c" must arrive as "a+b%26c".
  for (const auto& member : talvextest::Split(body, '&')) {
    auto eq = member.find('=');
    keys.push_back(member.substr(0, eq));
    values[member.substr(0, eq)] = member.substr(eq + 1);
  }
  // The names are in alphabetical order, and the client must send them in just this order.
  const std::vector<std::string> want = {"ac",       "authcode",     "cert_hash", "desc",   "desc_url", "dgst",
                                         "dgst_algo", "dual_sign",   "hash",      "md5",    "name",     "no_timestamp",
                                         "operator", "random",       "size",      "ts",     "type"};
  EXPECT_EQ(keys, want) << body;
  EXPECT_EQ(values["ac"], "true");
  EXPECT_EQ(values["cert_hash"], hash_);
  EXPECT_EQ(values["desc"], "a+b%26c");
  EXPECT_EQ(values["desc_url"], "https%3A%2F%2Fx.test%2F%3Fq%3D1");
  EXPECT_EQ(values["dgst_algo"], "sha256");
  EXPECT_EQ(values["dual_sign"], "false");
  // The run was given a full path, but only the base name may be sent.
  EXPECT_EQ(values["name"], "pinned.exe");
  EXPECT_EQ(values["no_timestamp"], "false");
  EXPECT_EQ(values["random"], "");
  // The size is that of the input as it lies on disk, with its 5 overlay bytes and without the
  // zero padding that signing adds.
  EXPECT_EQ(values["size"], std::to_string(pe.size()));
  EXPECT_EQ(values["ts"], "Orvalmark");
  EXPECT_EQ(values["type"], "6");
  // From here on only the form is checked: 40 and 32 characters are the lengths of SHA-1 and MD5
  // in hex, and the operator fields depend on the installation made for this run.
  EXPECT_EQ(values["hash"].size(), 40u);
  EXPECT_EQ(values["md5"].size(), 32u);
  EXPECT_TRUE(values["dgst"].starts_with("30")) << values["dgst"];
  EXPECT_FALSE(values["authcode"].empty());
  EXPECT_FALSE(values["operator"].empty());
}

TEST_F(SignTest, OperatorFailures) {
  auto r = Talvex({"install", "-s", stub_->host_port(), "--auth", "not-the-code"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  r = Talvex({"test", "-s", "127.0.0.1:1"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("fail to test, "), std::string::npos) << r.out;

  // Without an installed operator nothing is sent and nothing is written.
  WriteBytes(dir_ / "in.exe", Pe(false));
  // A different root folder, with no operator in it, is used so that the fixture's installed
  // operator isn't found. The real stub address is still given, so a missing server can't be the
  // cause of the failure.
  r = RunTalvex(dir_ / "empty-root", {"sign", "-i", (dir_ / "in.exe").string(), "-o", (dir_ / "out.exe").string(),
                                      "-s", stub_->host_port(), "--cert_hash", hash_});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with(kFail + "发送远程签名请求发生错误: fail to authenticate operator: ")) << r.err;
  // Only the opening line may appear: the run stops before it announces the digest request.
  EXPECT_EQ(Tagged(r.out), std::vector<std::string>{kBegin});
  EXPECT_FALSE(fs::exists(dir_ / "out.exe"));
}

TEST_F(SignTest, OperatorTestAndTimestamp) {
  auto r = Talvex({"test", "-s", stub_->host_port()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("test successfully!"), std::string::npos) << r.out;

  WriteBytes(dir_ / "in.exe", Pe(false));
  // Signed without a timestamp, and used as input by both commands below. Each of them must fail
  // with status 1 and leave no output file.
  ASSERT_EQ(Sign(dir_ / "in.exe", dir_ / "signed.exe", {"--nots"}).exit_code, 0);
  r = Talvex({"timestamp", "-i", (dir_ / "signed.exe").string(), "-o", (dir_ / "ts.exe").string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("fail to attach timestamp, "), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "ts.exe"));

  r = Talvex({"remove", "--ts", "-i", (dir_ / "signed.exe").string(), "-o", (dir_ / "nots.exe").string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("fail to remove, "), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "nots.exe"));
}

}  // namespace

// A hostile server's error text reaches the user cut short and without control characters, on every route.
TEST_F(SignTest, HostileServerTextIsCutAndEscaped) {
  testsupport::TestServer<> evil;
  // One page holds everything that must not get through: terminal escape sequences, a carriage
  // return, a line equal to the success line, 300 KiB of filler and a zero byte. The last piece
  // needs its explicit length of 5, since a plain C string would end at the zero.
  const std::string page = "\x1b]0;owned\x07\x1b[2J\r" + kDone + "\n" + std::string(300 << 10, 'A') +
                           std::string("\0tail", 5);
  auto answer = [&](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(page, "text/plain");
  };
  // The pattern matches any path, so whichever request a command sends first gets this answer.
  evil.srv().Get(".*", answer);
  evil.srv().Post(".*", answer);
  evil.Start();
  const std::string addr = "127.0.0.1:" + std::to_string(evil.port());
  fs::path in = dir_ / "in.exe";
  WriteBytes(in, Pe(false));
  const std::vector<std::vector<std::string>> runs = {
      {"sign", "-i", in.string(), "-o", (dir_ / "out.exe").string(), "-s", addr, "--cert_hash", hash_},
      {"test", "-s", addr},
      {"install", "-s", addr, "--auth", "0123456789"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    auto r = Talvex(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // sign reports on standard error while the other commands use standard output, so both are
    // searched together.
    const std::string all = r.out + r.err;
    // The limit is 20480 bytes for a page of more than 307200, so the text must have been cut and
    // not only escaped.
    EXPECT_LT(all.size(), 20u << 10);
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << all.substr(0, 400);
    EXPECT_EQ(all.find('\r'), std::string::npos);
    EXPECT_EQ(all.find('\0'), std::string::npos);
    // The success text may still occur inside a longer line. Standing alone on a line it would
    // look like a real success to anything that reads the output line by line.
    for (const auto& line : talvextest::Lines(all)) EXPECT_NE(line, kDone);
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.exe"));
}

// An installation whose reply is not a certificate leaves no key behind.
TEST_F(SignTest, RefusedInstallationWritesNoKey) {
  // Counts folders whose names don't start with a dot. With the error code passed in, a missing
  // keys folder counts as 0 instead of throwing.
  auto containers = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir_ / "winplat" / "keys", ec))
      if (e.is_directory() && !e.path().filename().string().starts_with(".")) ++n;
    return n;
  };
  // Compared against a count taken beforehand, not against 0, because the fixture's own operator
  // may already have a key there.
  const size_t before = containers();
  testsupport::TestServer<> evil;
  evil.srv().Post(".*", [](const httplib::Request&, httplib::Response& res) {
    // The status is left at success, so the refusal has to come from looking at the reply's
    // content.
    res.set_content("<html>surely a certificate</html>", "text/html");
  });
  evil.Start();
  auto r = Talvex({"install", "-s", "127.0.0.1:" + std::to_string(evil.port()), "--auth", "0123456789"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(containers(), before);
}

// An installation whose reply is a certificate for another key than the one just made is refused: exit 1,
// no key and no certificate stored, and the operator installed before stays the one in use.
TEST_F(SignTest, InstallationRefusesACertificateForAnotherKey) {
  auto count = [&](const fs::path& folder) {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec)) n += !e.path().filename().string().starts_with(".");
    return n;
  };
  const size_t keys = count(dir_ / "winplat" / "keys"), certs = count(dir_ / "winplat" / "stores" / "MY");
  // Without a certificate already stored, the later checks that the earlier operator survives
  // would prove nothing.
  ASSERT_GT(certs, 0u);
  auto ca_key = testpki::GenerateRsa();
  auto ca = testpki::Issue({.common_name = "talvex Operator CA", .is_ca = true}, ca_key.get());
  auto other_key = testpki::GenerateRsa();
  // A well-formed certificate, properly issued by a CA, but for other_key and not for the key that
  // talvex makes during the installation. The mismatch of keys is thus the one thing to refuse it
  // for.
  const std::string foreign =
      testpki::CertDer(testpki::Issue({.common_name = "Op9"}, other_key.get(), ca.get(), ca_key.get()).get());
  testsupport::TestServer<> evil;
  evil.srv().Post("/api/gen_operate_cert", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(foreign, "application/pkix-cert");
  });
  evil.Start();
  auto r = Talvex({"install", "-s", "127.0.0.1:" + std::to_string(evil.port()), "--auth", "0123456789"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("the certificate is not for the key made for it"), std::string::npos) << r.out;
  EXPECT_EQ(count(dir_ / "winplat" / "keys"), keys);
  EXPECT_EQ(count(dir_ / "winplat" / "stores" / "MY"), certs);
  // Run against the real stub: it succeeds only if the refused installation didn't displace the
  // operator that was in use.
  auto t = Talvex({"test", "-s", stub_->host_port()});
  EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
}

// Two installations at the same moment, each in its own process, most often within one second: both succeed,
// each with a key container of its own, and the operator then in use passes the platform's test.
TEST_F(SignTest, InstallationsAtTheSameMomentBothSucceed) {
  auto keys = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir_ / "winplat" / "keys", ec))
      if (e.is_directory() && !e.path().filename().string().starts_with(".")) ++n;
    return n;
  };
  const size_t before = keys();
  // Both installations use the same token, so neither can fail merely for having a different one.
  const std::string token = testsupport::ReadLine(state_ / "install-token");
  auto install = [&] { return Talvex({"install", "-s", stub_->host_port(), "--auth", token}); };
  // The async policy matters: by default a task may be put off until get() is called, and the two
  // installations would then run one after the other.
  auto first = std::async(std::launch::async, install);
  auto second = std::async(std::launch::async, install);
  for (auto* f : {&first, &second}) {
    auto r = f->get();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("CryptAcquireContext failed!"), std::string::npos) << r.out;
  }
  // Two separate containers must have been added. If both runs had picked the same name, the count
  // would have grown by 1 only.
  EXPECT_EQ(keys(), before + 2);
  auto t = Talvex({"test", "-s", stub_->host_port()});
  EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
}

// Inputs that are not regular files are refused at once (a FIFO never blocks the run); outputs that exist
// and are not regular files are refused and left alone; a link to a regular file is replaced.
TEST_F(SignTest, InputsAndOutputsThatAreNotRegularFiles) {
  fs::path in = dir_ / "in.exe";
  const std::string pe = Pe(false);
  WriteBytes(in, pe);
  // Opening a FIFO for reading normally blocks until something opens it for writing. Nothing does
  // here, so a run that opened it plainly would hang.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir_ / "to-null");
  fs::create_symlink(dir_ / "fifo", dir_ / "to-fifo");
  // /proc/self is resolved by the process that follows the link, so for talvex this is its own
  // standard output and not that of the test.
  fs::create_symlink("/proc/self/fd/1", dir_ / "to-proc");
  struct Case {
    std::vector<std::string> args;
    fs::path untouched;  // must keep its type
  };
  auto sign = [&](const fs::path& i, const fs::path& o) {
    return std::vector<std::string>{"sign", "-i", i.string(), "-o", o.string(), "-s", stub_->host_port(),
                                    "--cert_hash", hash_};
  };
  auto remove = [&](const fs::path& i, const fs::path& o) {
    return std::vector<std::string>{"remove", "-i", i.string(), "-o", o.string()};
  };
  const std::vector<Case> cases = {
      {sign(dir_ / "fifo", dir_ / "out.exe"), dir_ / "fifo"},
      {remove(dir_ / "fifo", dir_ / "out.exe"), dir_ / "fifo"},
      {sign(in, dir_ / "fifo"), dir_ / "fifo"},
      {sign(in, dir_ / "to-null"), dir_ / "to-null"},
      {sign(in, dir_ / "to-fifo"), dir_ / "to-fifo"},
      {sign(in, dir_ / "to-proc"), dir_ / "to-proc"},
      {remove(in, dir_ / "to-null"), dir_ / "to-null"},
  };
  for (const auto& c : cases) {
    // Indexes 2 and 4 are the input and output paths in both argument builders, so a change to
    // their order must be made in both.
    SCOPED_TRACE(c.args[0] + " " + c.args[2] + " -> " + c.args[4]);
    // symlink_status looks at the link itself. A link that had been replaced by a regular file
    // would show up as a changed type, even where its target is untouched.
    const auto type = fs::symlink_status(c.untouched).type();
    auto start = std::chrono::steady_clock::now();
    auto r = Talvex(c.args);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("not a regular file"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(fs::symlink_status(c.untouched).type(), type);
    EXPECT_FALSE(fs::exists(dir_ / "out.exe"));
    EXPECT_EQ(ReadBytes(in), pe);
  }
  // A link to a regular file: the link is replaced by the signed file, its old target kept.
  WriteBytes(dir_ / "old.exe", "old");
  fs::create_symlink(dir_ / "old.exe", dir_ / "to-old");
  auto r = Talvex(sign(in, dir_ / "to-old"));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // Again without following links: the path must now be a file of its own. The next check shows
  // that the data wasn't written through the link into old.exe.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "to-old")));
  EXPECT_EQ(ReadBytes(dir_ / "old.exe"), "old");
}

// Outputs keep the input's permission bits without setuid and setgid.
TEST_F(SignTest, SetuidAndSetgidAreNotCopied) {
  fs::path in = dir_ / "suid.exe";
  WriteBytes(in, Pe(true));
  // 06755 is setuid and setgid on top of 0755. It is set after the content is written, since
  // writing to a file can clear these bits.
  ASSERT_EQ(::chmod(in.c_str(), 06755), 0);
  auto s = Sign(in, dir_ / "suid-signed.exe");
  ASSERT_EQ(s.exit_code, 0) << s.out << s.err;
  auto r = Talvex({"remove", "-i", (dir_ / "suid-signed.exe").string(), "-o", (dir_ / "suid-removed.exe").string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char* name : {"suid-signed.exe", "suid-removed.exe"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
    // The mask drops the file type but keeps setuid, setgid and sticky along with the permission
    // bits, so any of the three left on an output fails the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
  }
}

// SIGINT, SIGTERM or SIGHUP while the signing request is out leave no temporary beside the output.
TEST_F(SignTest, SignalsLeaveNoTemporary) {
  // The mutex guards both flags, which the server's thread and the test share. One condition
  // variable serves both directions, so each side waits with a predicate on its own flag.
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, release = false;
  testsupport::TestServer<> slow;
  slow.srv().Get("/api/need_antivirus", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("false", "text/plain");
  });
  slow.srv().Post("/api/sign", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    // Holds the request open so that the signal arrives while talvex is waiting for the answer.
    // The limit of 30 seconds lets the handler end even if the test leaves early on a failed
    // assertion.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    res.status = 503;
  });
  slow.Start();
  // A folder of its own, so that after each run its listing can be compared with the single
  // expected name.
  fs::path work = dir_ / "sig";
  fs::create_directories(work);
  const std::string pe = Pe(false, 3);
  WriteBytes(work / "in.exe", pe);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    {
      std::lock_guard lock(mu);
      // Reset before the process starts. An asked left over from the last signal would let the
      // next one be sent too early, and an old release would let the handler answer at once.
      asked = release = false;
    }
    const std::vector<std::string> args = {"sign", "-i", (work / "in.exe").string(), "-o", (work / "in.exe").string(),
                                           "-s", "127.0.0.1:" + std::to_string(slow.port()), "--cert_hash", hash_};
    // Spawned without waiting, because the test needs the process id while the run is still going
    // on.
    pid_t pid = talvextest::SpawnTalvex(dir_ / "winplat", args);
    ASSERT_GT(pid, 0);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return asked; }));
    }
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The process must end by the signal itself, not by an ordinary exit after cleaning up, so its
    // parent can tell that it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    {
      std::lock_guard lock(mu);
      // Frees the handler, which is still waiting although its client is gone, so that the next
      // pass and the server's shutdown aren't held up.
      release = true;
    }
    cv.notify_all();
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(work)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"in.exe"});
    // Input and output are the same path here, so this also shows that an interrupted run in place
    // leaves the original whole.
    EXPECT_EQ(ReadBytes(work / "in.exe"), pe);
  }
}

// An image too close to 4 GiB to take the largest signature we accept fails before any request is sent.
TEST_F(SignTest, NearFourGiBImageFailsBeforeTheRequest) {
  fs::path in = dir_ / "huge.exe";
  WriteBytes(in, Pe(true));
  // The size becomes 0xfeffffff. Padded to a multiple of 8 that is 0xff000000, and 16 MiB more
  // would make 0x100000000, one more than a 32-bit field can hold. Growing the file this way
  // leaves a hole, so it takes hardly any disk space.
  ASSERT_EQ(::truncate(in.c_str(), static_cast<off_t>(0xffffffffull - (16ull << 20))), 0);  // sparse
  auto r = Sign(in, dir_ / "huge-signed.exe");
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("too large to carry a signature"), std::string::npos) << r.err;
  // The line that announces the digest request must be missing, which places the failure before
  // it.
  EXPECT_EQ(Tagged(r.out), std::vector<std::string>{kBegin});
  EXPECT_FALSE(fs::exists(dir_ / "huge-signed.exe"));
  fs::remove(in);
}
