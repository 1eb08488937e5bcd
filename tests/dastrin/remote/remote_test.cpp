// dastrin's runs of talvex and its mirelle client: the argument lists of a signing run, the relay of the
// child's tagged lines against stand-in programs (shell scripts printing and exiting as told), the
// certificate list and operator installation against mirelle-stub, and the cabinet maker's directive file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/process.h"
#include "dastrin/api/fake_streams.h"
#include "dastrin/foundation/message.h"
#include "dastrin/remote/mirelle.h"
#include "dastrin/remote/pellion_sign.h"
#include "dastrin/wincrypt/core.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using dastrin::api::RecordingStream;
using dastrin::remote::Relayed;

// The brackets keep argument borders and empty arguments visible: {"--desc", ""} gives
// "[--desc][]", where joining with spaces would lose the second one.
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& a : v) out += "[" + a + "]";
  return out;
}

// Runs each case through both argument builders, since they differ in order and in how they fall
// back when a certificate is not given.
TEST(SignArgsTest, MirelleAndPellionRunsByMode) {
  dastrin::message::SetLangLocalizer("");
  struct Case {
    const char* what;
    drpc::SignMode mode;
    std::string sha1, sha2, ts;
    bool skip;
    std::string mirelle_tail;  // after --out OUT
    std::string pellion_tail;  // after -l zh
  };
  // A dual run joins both thumbprints with a comma, so A and B give "A,B", and without B the comma
  // stays: "A,". For SHA-2, mirelle puts --hash before --cert_hash and pellion the other way
  // round. Modes that do not sign carry no certificate or hash arguments, only the timestamp part.
  const Case cases[] = {
      {"dual", drpc::DualSign, "A", "B", "Orvalmark", false, "[--cert_hash][A,B][--hash][sha2][--dual][--ts][Orvalmark]",
       "[--cert_hash][A,B][--hash][sha2][--dual][--ts][Orvalmark]"},
      {"dual without a SHA-256 certificate", drpc::DualSign, "A", "", "", false,
       "[--cert_hash][A,][--hash][sha2][--dual][--nots]", "[--cert_hash][A,][--hash][sha2][--dual][--nots]"},
      // SHA-1 without its certificate: pellion falls back to the SHA-256 one, mirelle passes it empty.
      {"sha1 without a SHA-1 certificate", drpc::SHA1Sign, "", "B", "DigiCert", false,
       "[--cert_hash][][--hash][sha1][--ts][DigiCert]", "[--cert_hash][B][--hash][sha1][--ts][DigiCert]"},
      {"sha2 falls back to the SHA-1 certificate", drpc::SHA2Sign, "A", "", "", false,
       "[--hash][sha2][--cert_hash][A][--nots]", "[--cert_hash][A][--hash][sha2][--nots]"},
      {"append", drpc::SHA2Append, "A", "B", "", true, "[--hash][sha2][--cert_hash][B][--attach][--nots][--skip]",
       "[--cert_hash][B][--hash][sha2][--attach][--nots][--skip]"},
      // A custom pair goes on as the rule's own text; an unknown name gets no timestamp.
      {"custom timestamp pair", drpc::SHA2Sign, "A", "B", "http://t/a,http://t/b", false,
       "[--hash][sha2][--cert_hash][B][--ts][http://t/a,http://t/b]",
       "[--cert_hash][B][--hash][sha2][--ts][http://t/a,http://t/b]"},
      {"unknown timestamp name", drpc::SHA2Sign, "A", "B", "NoSuchTSA", false, "[--hash][sha2][--cert_hash][B][--nots]",
       "[--cert_hash][B][--hash][sha2][--nots]"},
      {"timestamp only", drpc::AppendTS, "A", "B", "", false, "[--nots]", "[--nots]"},
      {"a mode without a name", static_cast<drpc::SignMode>(9), "A", "B", "", false, "[--nots]", "[--nots]"},
  };
  for (const auto& c : cases) {
    dastrin::mirelle::SignParam m;
    m.Mode = c.mode;
    m.Server = "127.0.0.1:1";
    m.CertHash = c.sha1;
    m.SHA2CertHash = c.sha2;
    m.Desc = "";
    m.InfoURL = "u";
    m.Skip = c.skip;
    m.Timestamp = c.ts;
    // The file name starts with a dash, yet the full path follows --in as one argument, so it does
    // not look like an option.
    m.FileInPath = "/in/-x.exe";
    m.FileOutPath = "/out/-x.exe";
    EXPECT_EQ(Joined(dastrin::mirelle::SignArgs(m)),
              "[sign][-s][127.0.0.1:1][--desc][][--desc_url][u][--in][/in/-x.exe][--out][/out/-x.exe]" + c.mirelle_tail)
        << c.what;
    // The same case for pellion, whose list adds the operator's thumbprint, the certificate's
    // origin and the language.
    dastrin::pellion::SignParam p;
    p.Mode = c.mode;
    p.Server = "127.0.0.1:2";
    p.OperatorHash = "OP";
    p.CertHash = c.sha1;
    p.SHA2CertHash = c.sha2;
    p.InfoURL = "u";
    p.Skip = c.skip;
    p.Timestamp = c.ts;
    p.CertFrom = "share";
    p.FileInPath = "/in/a.exe";
    p.FileOutPath = "/out/a.exe";
    EXPECT_EQ(Joined(dastrin::pellion::SignArgs(p)),
              "[pellion][-u][OP][-s][127.0.0.1:2][--desc][][--desc_url][u][--in][/in/a.exe][--out][/out/a.exe]"
              "[--cert_from][share][-l][zh]" + c.pellion_tail)
        << c.what;
  }
  // The language argument follows the localizer: after this switch the same builder has to give
  // "-l en".
  dastrin::message::SetLangLocalizer("en");
  dastrin::pellion::SignParam p;
  EXPECT_NE(Joined(dastrin::pellion::SignArgs(p)).find("[-l][en]"), std::string::npos);
  // The localizer is process-wide, so the English setting must not reach the tests that follow.
  dastrin::message::SetLangLocalizer("");
}

class RelayTest : public ::testing::Test {
 protected:
  // A stand-in talvex running `body` (sh).
  std::string Program(const std::string& body) {
    // The path is the same on each call, so a new script replaces the last one and the runs of a
    // test have to follow one another.
    fs::path p = dir_.path() / "talvex";
    // The temporary stream is closed at the end of this statement, before the script is started; a
    // program still open for writing can be refused by the system as busy.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // Adds the execute permission, which a newly written file does not have.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // Relays to the fixture's stream, which keeps its messages from one Run to the next within a
  // test.
  common::Status Run(const std::string& body, Relayed& relayed) {
    return dastrin::remote::RunAndRelay({Program(body), {"sign"}, "mirelle>", "mirelle: sign", "mirelle: sign", "a.exe"},
                                        stream_, relayed);
  }
  testsupport::TempDir dir_;
  RecordingStream<drpc::SignResp> stream_;
};

TEST_F(RelayTest, TaggedLinesAreRelayedWithTheirLevels) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::pair<std::string, drpc::StateLevel>> sent;
    std::string held = {};  // the success line, sent only once the file is in place
  };
  // The tag is cut off and the rest is sent unchanged, line end included: "mirelle>w\r\n" arrives
  // as "w\r\n". The level follows the pipe, StateSuccess for standard output and StateFailed for
  // standard error. A tag counts only at the very start of a line, so two leading spaces are
  // enough to keep a line from being relayed.
  const Case cases[] = {
      {"a progress line keeps its line feed", "printf 'mirelle>begin\\n'", {{"begin\n", drpc::StateSuccess}}},
      {"the failure line has none", "printf 'mirelle>fail! (x)' >&2", {{"fail! (x)", drpc::StateFailed}}},
      {"untagged lines are only logged", "printf 'log line\\n  mirelle>not at the start\\n'", {}},
      {"a bare tag", "printf 'mirelle>\\n'", {{"\n", drpc::StateSuccess}}},
      {"the other run's tag", "printf 'pellion>x\\n'", {}},
      {"CR LF kept", "printf 'mirelle>w\\r\\n'", {{"w\r\n", drpc::StateSuccess}}},
      {"the success line waits", "printf 'mirelle>begin\\nmirelle>签名成功!\\n'", {{"begin\n", drpc::StateSuccess}},
       "签名成功!\n"},
      {"in English, either spelling", "printf 'mirelle>sign successfully!\\r\\n'", {}, "sign successfully!\r\n"},
      {"pellion's", "printf 'mirelle>sign sucessfully!'", {}, "sign sucessfully!"},
      {"those words on standard error are no success", "printf 'mirelle>签名成功!\\n' >&2",
       {{"签名成功!\n", drpc::StateFailed}}},
  };
  for (const auto& c : cases) {
    // A stream and a result of its own for each case, because the number of messages is compared
    // exactly.
    RecordingStream<drpc::SignResp> s;
    Relayed relayed;
    auto r = dastrin::remote::RunAndRelay({Program(c.body), {}, "mirelle>", "p", "p", "a.exe"}, s, relayed);
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    auto sent = s.Sent();
    // Fatal on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ(sent.size(), c.sent.size()) << c.what;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].file_name(), "a.exe") << c.what;
      EXPECT_EQ(sent[i].state_msg(), c.sent[i].first) << c.what;
      EXPECT_EQ(sent[i].state_level(), c.sent[i].second) << c.what;
    }
    // The success line must not be in the stream yet; it waits in `held` until the caller releases
    // it.
    EXPECT_EQ(relayed.held ? relayed.held->state_msg() : "", c.held) << c.what;
    // Adds the held line and nothing else. For "the success line waits" the count goes from one to
    // two; with nothing held it stays as it was.
    dastrin::remote::SendHeld(relayed, s);
    ASSERT_EQ(s.Sent().size(), c.sent.size() + (c.held.empty() ? 0 : 1)) << c.what;
    if (!c.held.empty()) {
      EXPECT_EQ(s.Sent().back().state_msg(), c.held) << c.what;
      EXPECT_EQ(s.Sent().back().state_level(), drpc::StateSuccess) << c.what;
      EXPECT_EQ(s.Sent().back().file_name(), "a.exe") << c.what;
    }
  }
}

TEST_F(RelayTest, LongLinesComeInPiecesOfWholeCharacters) {
  // 30,000 three-byte characters without a line end: 90,000 bytes.
  Relayed relayed;
  // Each inner printf repeats its format for the 100 numbers from seq, and %.0s prints none of
  // them, so it writes 100 characters; 300 rounds make 30,000.
  auto r = Run("printf 'mirelle>'; i=0; while [ $i -lt 300 ]; do printf '签%.0s' $(seq 100); i=$((i+1)); done", relayed);
  ASSERT_TRUE(r) << r.error().Message();
  auto sent = stream_.Sent();
  // Only the first piece starts with the tag, so only it is relayed; it is at most 64 KiB of whole characters.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LE(sent[0].state_msg().size(), 64u * 1024);
  // The limit alone would split a character: 64 KiB less the 8 bytes of the tag is 65,528, two
  // more than a multiple of three. A remainder of 0 shows the cut was moved back to a whole
  // character.
  EXPECT_EQ(sent[0].state_msg().size() % 3, 0u);
  EXPECT_EQ(sent[0].state_msg().substr(0, 3), "签");
}

// Tells three endings apart: a child that exits with a status, one killed by a signal, and one
// that could not be started.
TEST_F(RelayTest, ExitStatusesAndTheChildsEnvironment) {
  Relayed relayed;
  // The script exits with 7 unless OS is Windows_NT in its environment, so success here also
  // proves that the variable was set for the child.
  auto ok = Run("[ \"$OS\" = Windows_NT ] || exit 7; printf 'mirelle>ok\\n'", relayed);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(relayed.out, std::vector<std::string>{"ok\n"});

  // Emptied before each run, so the lists compared below hold the lines of that run alone.
  relayed = {};
  auto failed = Run("printf 'mirelle>fail! (bad)' >&2; exit 1", relayed);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(dastrin::remote::IsExitError(failed.error()));
  EXPECT_EQ(failed.error().Message(), "exit status 1");
  // Tagged lines from standard error are collected apart from those of standard output, again
  // without the tag.
  EXPECT_EQ(relayed.err, std::vector<std::string>{"fail! (bad)"});

  relayed = {};
  // $$ is the shell's own process id, so the script ends by a signal and has no exit status. It
  // still counts as an exit error, with a text that names the signal.
  auto killed = Run("kill -9 $$", relayed);
  ASSERT_FALSE(killed);
  EXPECT_TRUE(dastrin::remote::IsExitError(killed.error()));
  EXPECT_EQ(killed.error().Message(), "signal: killed");

  relayed = {};
  // No program exists at this path, so no child runs and the failure must not look like one that a
  // child reported.
  auto missing = dastrin::remote::RunAndRelay({(dir_.path() / "absent").string(), {}, "mirelle>", "p", "p", "a"},
                                              stream_, relayed);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(dastrin::remote::IsExitError(missing.error()));
}

TEST_F(RelayTest, AProcessLeftHoldingThePipesDoesNotHoldTheRun) {
  Relayed relayed;
  const fs::path pidfile = dir_.path() / "holder";
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits both output pipes and keeps them open after the shell has
  // exited. A run that waited for the end of the pipes would last the full 60 seconds; $! saves
  // the sleeper's process id for the clean-up.
  auto r = Run("sleep 60 & echo $! > " + pidfile.string() + "; printf 'mirelle>done\\n'; exit 0", relayed);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().Message();
  // Leaves room for a grace period after the exit and for a slow machine, but stays far below the
  // 60 seconds.
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(relayed.out, std::vector<std::string>{"done\n"});
  std::string pid;
  std::getline(std::ifstream(pidfile), pid);
  // Ends the sleeper, which would otherwise outlive the test. The id is empty when the script did
  // not get as far as writing it.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

}  // namespace

namespace {

// A mirelle-stub and an operator installed from it (through dastrin's own InstallOperator) into this
// test's platform root.
class MirelleClientTest : public ::testing::Test {
 protected:
  // Goes through the real installation, so the thumbprint used by the tests belongs to an operator
  // that this stub itself issued. A failed ASSERT in SetUp makes the framework skip the test body.
  void SetUp() override {
    stub_ = std::make_unique<testsupport::StubProcess>("mirelle-stub", dir_.path() / "stub");
    // The token is read from the stub's state directory, so the stub has to be running before this
    // call.
    auto installed = dastrin::mirelle::InstallOperator(testsupport::BinPath("talvex").string(), stub_->host_port(),
                                                       testsupport::ReadLine(stub_->state() / "install-token"));
    ASSERT_TRUE(installed) << installed.error().Message();
    auto op = dastrin::core::FindCertByIssuer("talvex");
    // Checks two things: that the search worked, and that it found a certificate, since a search
    // without an error can still give null.
    ASSERT_TRUE(op && *op) << "no operator certificate after the installation";
    op_ = (*op)->SHA1;
  }
  // Replaces the word set before, so one fault is in force at a time while the same stub keeps
  // running.
  void Fault(const std::string& word) { testsupport::WriteBytes(stub_->state() / "cert-fault", word + "\n"); }

  // Declared first because root_ and stub_ use its path; members are destroyed in reverse order,
  // so the stub goes before the directory it writes to.
  testsupport::TempDir dir_;
  testsupport::ScopedEnv root_{"WINPLAT_ROOT", (dir_.path() / "winplat").string()};
  // Shortens the client's deadline to three seconds, so that the "slow" fault ends quickly. It is
  // set before SetUp makes the first call.
  testsupport::ScopedEnv timeout_{"DASTRIN_REMOTE_TIMEOUT", "3"};
  std::unique_ptr<testsupport::StubProcess> stub_;
  std::string op_;
  std::function<bool()> never_ = [] { return false; };
};

TEST_F(MirelleClientTest, CertificateListAndItsFailures) {
  auto certs = dastrin::mirelle::GetCerts(never_, stub_->host_port(), op_);
  ASSERT_TRUE(certs) << certs.error().Message();
  ASSERT_EQ(certs->size(), 1u);
  // The stub writes the thumbprint of its signing certificate to this file, which gives a value to
  // compare with that did not pass through the client.
  EXPECT_EQ((*certs)[0]->SHA1, testsupport::ReadLine(stub_->state() / "signer.sha1"));
  EXPECT_EQ((*certs)[0]->From, "Mirelle");
  EXPECT_TRUE((*certs)[0]->IsSoft);
  // An address written with its scheme keeps it.
  EXPECT_TRUE(dastrin::mirelle::GetCerts(never_, stub_->url(), op_));

  struct Case {
    const char* fault;
    bool ok;
    std::string text;  // the error's text contains this
  };
  // Only "nocert" succeeds: there the entries that are not certificates are passed over and the
  // one certificate is still listed. The other faults give an error and no partial list.
  const Case cases[] = {
      {"json", false, "certificate not available"},
      {"status", false, "backend unavailable"},  // the platform's JSON is read whatever the status
      {"nocert", true, ""},                      // private-key and text entries are skipped
      {"badcert", false, ""},                    // one bad certificate: no list at all
      {"huge", false, ""},                       // beyond the reply cap
      {"slow", false, ""},                       // beyond the deadline
  };
  for (const auto& c : cases) {
    Fault(c.fault);
    const auto start = std::chrono::steady_clock::now();
    auto r = dastrin::mirelle::GetCerts(never_, stub_->host_port(), op_);
    // Three times the deadline of three seconds. For "slow" this shows that the client gave up by
    // itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9)) << c.fault;
    EXPECT_EQ(r.has_value(), c.ok) << c.fault;
    if (r) {
      ASSERT_EQ(r->size(), 1u) << c.fault;
    } else {
      // An empty text is found at position 0 of any message, so those cases check only that the
      // call failed.
      EXPECT_NE(r.error().Message().find(c.text), std::string::npos) << c.fault << ": " << r.error().Message();
    }
  }
  // The fault is cleared first, so the two failures that follow come from the address and the
  // thumbprint.
  Fault("");
  // TLS asked for and the server speaks plain HTTP: the request fails instead of going out in clear.
  auto tls = dastrin::mirelle::GetCerts(never_, "https://" + stub_->host_port(), op_);
  EXPECT_FALSE(tls);
  // A thumbprint that is not in the store: nothing is sent.
  auto none = dastrin::mirelle::GetCerts(never_, stub_->host_port(), std::string(40, 'A'));
  EXPECT_FALSE(none);
}

// SetUp has already installed an operator with the same program and server, so the token is the
// only difference and must be the cause.
TEST_F(MirelleClientTest, InstallationFailureIsTheExitError) {
  auto r = dastrin::mirelle::InstallOperator(testsupport::BinPath("talvex").string(), stub_->host_port(), "wrong-token");
  ASSERT_FALSE(r);
  EXPECT_TRUE(dastrin::remote::IsExitError(r.error()));
  EXPECT_EQ(r.error().Message(), "exit status 1");
}

}  // namespace

namespace {

// Lists a cabinet with a separate tool, so the check does not depend on the program that made it.
// A failure comes back as text, which then appears in the message of the expectation that looks
// for a name.
std::string GcabList(const fs::path& cab) {
  auto r = common::RunProcess({"gcab", "-l", cab.string()});
  if (!r || r->exit_code != 0) return "<gcab failed: " + (r ? r->err : r.error().Message()) + ">";
  return r->out;
}

TEST(MakeCabTest, ChineseNamesPackAndUnsafeNamesAreRefused) {
  testsupport::TempDir dir;
  const fs::path cn = dir / "签名工具.exe", plain = dir / "readme.txt";
  testsupport::WriteBytes(cn, std::string(5000, 'x'));
  testsupport::WriteBytes(plain, "hello\n");
  const fs::path out = dir / "out" / "包.cab";
  // The target directory is created here, before the call, and has a Chinese file name in it as
  // well, so the output path is tested along with the input names.
  fs::create_directories(out.parent_path());
  const std::string makecab = testsupport::BinPath("makecab").string();
  auto r = dastrin::mirelle::MakeCab(makecab, {cn.string(), plain.string()}, out.string());
  ASSERT_TRUE(r) << r.error().Message();
  const std::string listing = GcabList(out);
  EXPECT_NE(listing.find("签名工具.exe"), std::string::npos) << listing;
  EXPECT_NE(listing.find("readme.txt"), std::string::npos) << listing;

  // Characters that would end the quoted name or the line, and characters GBK lacks, never reach the
  // directive file: the call fails and writes nothing.
  const std::string bad[] = {(dir / "a\"b.exe").string(), (dir / "a\nb.exe").string(), (dir / "a\rb.exe").string(),
                             (dir / "smile\xF0\x9F\x98\x80.exe").string(), (dir / "bad\xff.exe").string()};
  // The emoji is valid UTF-8 that GBK has no code for, while the byte \xff is not valid UTF-8 at
  // all; both have to be refused.
  for (const auto& name : bad) {
    // The file is created first, so a refusal cannot be put down to a missing input.
    testsupport::WriteBytes(name, "x");
    const fs::path none = dir / "none.cab";
    // The good file comes first in the list: one bad name must stop the whole cabinet, without
    // packing those before it.
    auto refused = dastrin::mirelle::MakeCab(makecab, {plain.string(), name}, none.string());
    EXPECT_FALSE(refused) << name;
    EXPECT_FALSE(fs::exists(none)) << name;
  }
  // The cabinet maker's own failure (a file that is not there) is its exit status.
  auto missing = dastrin::mirelle::MakeCab(makecab, {(dir / "absent.exe").string()}, (dir / "m.cab").string());
  ASSERT_FALSE(missing);
  // This name is acceptable, so the call gets as far as running the program, and the error is the
  // program's exit status instead of a refusal beforehand.
  EXPECT_EQ(missing.error().Message(), "exit status 1");
}

}  // namespace
