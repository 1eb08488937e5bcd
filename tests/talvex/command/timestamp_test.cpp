// talvex timestamp and remove --ts end to end: mirelle-stub signs (without a timestamp), tsa-stub stamps,
// osslsigncode judges.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/asn1/asn1.h"
#include "common/pe/pe.h"
#include "common/process.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/hold.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"
#include "tests/talvex/command/stub_sign_test.h"
#include "tests/talvex/command/talvex_run.h"

using testsupport::ReadBytes;
using testsupport::RequestCounts;
using testsupport::StubProcess;
using testsupport::WriteBytes;
namespace fs = std::filesystem;

namespace {

// Fixture with two servers: the base class's mirelle-stub, which signs, and a tsa-stub, which
// stamps. Tests sign with --nots first, so a timestamp found later can have come only from the
// talvex run under test. The stubs keep their state in separate folders under dir_, and tests
// steer the authority by writing a word to dir_/tsa/tsa-fault.
class TimestampTest : public talvextest::StubSignTest {
 protected:
  // The folder name matters beyond this line: Verify reads the signer's root from
  // dir_/mirelle/root.pem, so the two must change together.
  TimestampTest() : StubSignTest("mirelle") {}

  void SetUp() override {
    ASSERT_FALSE(common::FindInPath("osslsigncode").empty()) << "osslsigncode is needed (scripts/setup)";
    StubSignTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // setup would carry on and start the authority although the operator was not installed.
    if (HasFatalFailure()) return;
    tsa_ = std::make_unique<StubProcess>("tsa-stub", dir_ / "tsa");
    // RunTalvex first unsets this variable and then applies env_, so a value placed here reaches
    // each later Talvex call of the test. A test changes trust, deadline or server list by editing
    // env_ between runs.
    env_["TALVEX_TSA_CAFILE"] = (dir_ / "tsa" / "tsa-root.pem").string();
    // The value for -t: the legacy counter-signature route first, then the RFC 3161 route, joined
    // by a comma. The cases below expect SHA-1 signatures to use the first and SHA-256 signatures
    // the second.
    ts_ = tsa_->url() + "/authenticode," + tsa_->url() + "/rfc3161";
  }

  // A PE image signed by mirelle-stub without a timestamp: sha256, sha1 or dual.
  std::string SignedPe(const std::string& kind) {
    auto pe = testpe::MakePe(true, 501);
    // Leaves plain.exe and signed.exe in dir_ besides returning the signed bytes. Several tests
    // read those files afterwards, and the next call overwrites them.
    return Signed(".exe", std::string(pe.begin(), pe.end()), kind);
  }

  // `plain` (written to plain<ext>) signed by mirelle-stub without a timestamp into signed<ext>.
  std::string Signed(const std::string& ext, const std::string& plain, const std::string& kind) {
    WriteBytes(dir_ / ("plain" + ext), plain);
    const fs::path out = dir_ / ("signed" + ext);
    std::vector<std::string> args{"sign", "-i", (dir_ / ("plain" + ext)).string(), "-o", out.string(),
                                  "-s", stub_->host_port(), "--nots", "--cert_hash", hash_};
    if (kind == "sha1") args.insert(args.end(), {"--hash", "sha1"});
    // Dual as it is usually made: SHA-1 outside, SHA-256 nested.
    if (kind == "dual") args.insert(args.end(), {"--hash", "sha1", "--dual", "--cert_hash", hash_ + "," + hash_});
    // Tests call this repeatedly with the same extension. Removing the last result keeps a failed
    // signing from passing off an older signed file as the new one.
    fs::remove(out);
    auto r = Talvex(args);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void. A failed signing is reported here and the caller still goes on.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return ReadBytes(out);
  }

  // Requests each route of the authority received since `before`.
  std::map<std::string, int> NewRequests(const std::map<std::string, int>& before) {
    auto counts = RequestCounts(dir_ / "tsa");
    // A route absent from `before` counts as zero. With {rfc3161: 1} before and {authenticode: 1,
    // rfc3161: 2} now, the result is {authenticode: 1, rfc3161: 1}.
    for (auto& [route, n] : counts) n -= before.count(route) ? before.at(route) : 0;
    // Routes without new requests are dropped, so a case can compare the whole map: {rfc3161: 1}
    // matches only if the legacy route was left alone, and an empty map means no request at all.
    std::erase_if(counts, [](const auto& kv) { return kv.second == 0; });
    return counts;
  }

  // Hides the base class's Verify, which trusts the signing stub's root for timestamps as well.
  // Here the stamps come from another authority with its own root, so each kind of signature is
  // checked against the root it belongs to.
  testsign::Verdict Verify(const fs::path& file) {
    return testsign::VerifyWith(file, dir_ / "mirelle" / "root.pem", dir_ / "tsa" / "tsa-root.pem");
  }

  // Bytes before the certificate table.
  static std::string SignedPart(const std::string& image) {
    auto h = common::pe::ParseHeader(common::asn1::View(image), image.size());
    EXPECT_TRUE(h) << h.error().Message();
    if (!h) return {};
    // Cutting at sig_pos leaves out the certificate table. Apart from the directory entry blanked
    // next, every header byte takes part in the comparison, the checksum field included, so
    // stamping must leave those bytes as signing wrote them.
    std::string s = image.substr(0, h->sig_pos);
    s.replace(h->cert_entry_offset, 8, 8, '\0');  // the entry changes with the table's size
    return s;
  }

  // Declared in the derived class, so it is destroyed before the base's dir_: the stub object is
  // gone before the folder holding its state is.
  std::unique_ptr<StubProcess> tsa_;
  std::string ts_;
};

// One round trip for each case: sign without a timestamp, stamp, strip the stamps again, comparing
// after each step. The signed part of the image must stay the same throughout, since stamping and
// stripping concern the certificate table alone.
TEST_F(TimestampTest, TimestampedImagesVerifyAndRemovalTakesTheTimestampsAway) {
  struct Case {
    std::string kind;
    bool in_place;
    int signatures;
    std::map<std::string, int> requests;
  };
  // The expected requests follow from the digests. A dual image holds an outer SHA-1 signature and
  // a nested SHA-256 one, so it needs two stamps, one from each route; an image with a single
  // signature asks a single route once.
  const std::vector<Case> cases = {
      {"sha256", false, 1, {{"rfc3161", 1}}},
      {"sha1", false, 1, {{"authenticode", 1}}},
      {"dual", false, 2, {{"authenticode", 1}, {"rfc3161", 1}}},
      {"sha256", true, 1, {{"rfc3161", 1}}},
      {"dual", true, 2, {{"authenticode", 1}, {"rfc3161", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + (c.in_place ? " in place" : ""));
    // Taken before the image is signed, so a signing run that contacted the authority despite
    // --nots would also show up in the difference.
    const auto counts_before = RequestCounts(dir_ / "tsa");
    const std::string original = SignedPe(c.kind);
    const fs::path in = dir_ / "signed.exe";
    const fs::path out = c.in_place ? in : dir_ / "stamped.exe";
    // A stamped file from the previous case would otherwise still be there and could be mistaken
    // for this run's output.
    fs::remove(dir_ / "stamped.exe");
    auto before = Verify(in);
    ASSERT_TRUE(before.ok) << before.text;
    ASSERT_EQ(before.timestamps, 0) << before.text;

    auto r = Talvex({"timestamp", "-i", in.string(), "-o", out.string(), "-t", ts_});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("attach timestamp successfully!"), std::string::npos) << r.out;
    EXPECT_EQ(NewRequests(counts_before), c.requests);
    if (!c.in_place) {
      EXPECT_EQ(ReadBytes(in), original);
    }
    const std::string stamped = ReadBytes(out);
    EXPECT_EQ(SignedPart(stamped), SignedPart(original));
    auto v = Verify(out);
    EXPECT_TRUE(v.ok) << v.text;
    EXPECT_EQ(v.signatures, c.signatures) << v.text;
    // Every signature must carry its own timestamp: for a dual image both the outer and the nested
    // one, so two signatures give two timestamps.
    EXPECT_EQ(v.timestamps, c.signatures) << v.text;

    const fs::path plain = dir_ / "unstamped.exe";
    fs::remove(plain);
    r = Talvex({"remove", "--ts", "-i", out.string(), "-o", plain.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("remove successfully!"), std::string::npos) << r.out;
    auto rv = Verify(plain);
    EXPECT_TRUE(rv.ok) << rv.text;
    EXPECT_EQ(rv.signatures, c.signatures) << rv.text;
    EXPECT_EQ(rv.text.find("Timestamp Server Signature"), std::string::npos) << rv.text;
    EXPECT_EQ(SignedPart(ReadBytes(plain)), SignedPart(original));
    // RFC 3161 tokens leave no trace behind; a counter-signature leaves its authority's certificates.
    if (c.kind == "sha256") {
      EXPECT_EQ(ReadBytes(plain), original);
    }
  }
}

// Every run whose output replaces its input (-o naming the input, by its own name or another) keeps a
// change another program makes to the input meanwhile: while the server signs (the stub holds the request),
// or just before the output would replace it (TALVEX_WRITE_HOLD). The run fails and says why, the file holds
// exactly that program's bytes, and nothing is left beside it.
TEST_F(TimestampTest, ChangeMadeBeforeTheOutputReplacesTheInputIsKept) {
  const fs::path work = dir_ / "work", hold = dir_ / "hold";
  const fs::path in = work / "held.exe";
  // Builds a signing command that differs only in the output path, so the input can be named as
  // output directly or through its second name.
  auto sign = [&](const fs::path& out) {
    return std::vector<std::string>{"sign", "-i", in.string(), "-o", out.string(), "-s", stub_->host_port(),
                                    "--nots", "--cert_hash", hash_};
  };
  struct Case {
    const char* what;
    bool signed_first;
    std::vector<std::string> args;
    bool server_holds;  // else talvex holds before it writes
    std::string says;
  };
  // Only signing goes through the stub that can hold a request, so the timestamp and remove cases
  // must use the hold before writing. The second signing case uses it too, which covers a change
  // made after the server has answered.
  const std::vector<Case> cases = {
      {"sign onto the input", false, sign(in), true, "mirelle>fail to sign! ("},
      {"sign onto the input's second name", false, sign(work / "second.exe"), false, "mirelle>fail to sign! ("},
      {"timestamp onto the input", true, {"timestamp", "-i", in.string(), "-o", in.string(), "-t", ts_}, false,
       "fail to attach timestamp, "},
      {"remove onto the input", true, {"remove", "-i", in.string(), "-o", in.string()}, false, "fail to remove, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case, because the last check compares the complete list of names in
    // it.
    fs::remove_all(work);
    fs::create_directories(work);
    if (c.signed_first) {
      SignedPe("sha256");
      fs::copy_file(dir_ / "signed.exe", in);
    } else {
      auto pe = testpe::MakePe(false, 5000);
      WriteBytes(in, std::string(pe.begin(), pe.end()));
    }
    // A hard link gives the same file a second path. Comparing the text of -i and -o would not
    // reveal that writing second.exe replaces the input. The link is made in every case, so the
    // final listing is the same for all of them.
    fs::create_hard_link(in, work / "second.exe");
    std::string kept;
    auto change = [&] {
      // Opening for both reading and writing keeps the contents, where a plain output stream would
      // truncate them. Ten bytes in the middle are overwritten and the size stays the same, so a
      // check of the size alone would miss the change.
      std::fstream io(in, std::ios::in | std::ios::out | std::ios::binary);
      io.seekp(static_cast<std::streamoff>(fs::file_size(in) / 2));
      io.write("0123456789", 10);
      io.close();
      // Read back after the stream is closed, so the bytes are on file. This copy is what the
      // failed run has to leave in place.
      kept = ReadBytes(in);
    };
    talvextest::Run r;
    if (c.server_holds) {
      r = WhileServerHolds([&] { return Talvex(c.args); }, change);
    } else {
      // Set just for the held run. Left in env_, it would also apply to the signing run that
      // prepares the next case, which nobody releases from a hold.
      env_["TALVEX_WRITE_HOLD"] = hold.string();
      r = testsupport::WhileHeld(hold, [&] { return Talvex(c.args); }, change);
      env_.erase("TALVEX_WRITE_HOLD");
    }
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // Both streams are joined so that the check does not depend on which one carries the failure.
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("the file changed while it was being signed"), std::string::npos) << said;
    EXPECT_TRUE(ReadBytes(in) == kept) << "the other program's write is lost";
    // Exactly the two names made above: a leftover temporary file or a lost link would change the
    // list.
    EXPECT_EQ(testsupport::SortedNames(work), (std::vector<std::string>{"held.exe", "second.exe"}));
  }
}

// An image signed by two parties (a second certificate-table entry by another signer): attaching a signature,
// adding a timestamp and removing the timestamps would write the first signature back alone, so each fails
// with the reason before any server is asked, writes no output and leaves the input byte for byte. Removing
// the signature and a plain signing still take the whole table.
TEST_F(TimestampTest, SecondPartysSignatureIsNeverDropped) {
  SignedPe("sha256");
  const fs::path in = dir_ / "signed.exe", out = dir_ / "out.exe";
  testpki::Make().WriteTo(dir_ / "pki");
  auto added = testsign::AddSecondSigner(dir_ / "pki", in);
  ASSERT_TRUE(added) << added.error().Message();
  // Checks the starting point: the first entry, taken out alone, must still verify. Otherwise the
  // refusals below could come from a damaged image and not from the second entry.
  auto first = testsign::EntryAlone(in, 0);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(Verify(*first).ok);
  const std::string two = ReadBytes(in);
  const std::string reason = "证书表中有多个签名，追加签名或修改时间戳会丢弃其他签名";
  auto sign = [&](const fs::path& to) {
    return std::vector<std::string>{"sign", "-i", in.string(), "-o", to.string(), "-s", stub_->host_port(),
                                    "--nots", "--cert_hash", hash_, "--attach"};
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"sign --attach", sign(out), "mirelle>fail to sign! ("},
      {"sign --attach onto the input", sign(in), "mirelle>fail to sign! ("},
      {"timestamp", {"timestamp", "-i", in.string(), "-o", out.string(), "-t", ts_}, "fail to attach timestamp, "},
      {"remove --ts", {"remove", "--ts", "-i", in.string(), "-o", out.string()}, "fail to remove, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = RequestCounts(dir_ / "tsa");
    auto r = Talvex(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find(reason), std::string::npos) << said;
    EXPECT_TRUE(NewRequests(before).empty());
    // No case may create out.exe, so it needs no removal between cases, and the check also holds
    // for the case that writes onto the input.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(ReadBytes(in) == two);
  }

  auto r = Talvex({"remove", "-i", in.string(), "-o", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string unsigned_image = ReadBytes(out);
  auto removed = common::pe::ParseHeader(common::asn1::View(unsigned_image), unsigned_image.size());
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(removed->Signed());
  // Signing pads the image to a multiple of eight before the certificate table, and removal keeps
  // that padding. The expression rounds up: 501 bytes would give (501 + 7) / 8 * 8 = 504, while
  // 504 stays 504.
  EXPECT_EQ(unsigned_image.size(), (ReadBytes(dir_ / "plain.exe").size() + 7) / 8 * 8);
  // Without --attach, the new signature replaces the whole table, both old entries included. The
  // input still has two entries here, because the removal above wrote to another file.
  r = Talvex({"sign", "-i", in.string(), "-o", in.string(), "-s", stub_->host_port(), "--nots", "--cert_hash", hash_});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto v = Verify(in);
  EXPECT_TRUE(v.ok) << v.text;
  EXPECT_EQ(v.signatures, 1) << v.text;
  testsupport::Fd f(in);
  auto h = common::pe::ReadHeader(f.fd);
  ASSERT_TRUE(h.has_value());
  // ExtractSignature fills in the number of table entries. This looks at the table itself, in
  // addition to the verifier's count of signatures.
  size_t entries = 0;
  ASSERT_TRUE(common::pe::ExtractSignature(f.fd, *h, &entries).has_value());
  EXPECT_EQ(entries, 1u);
}

// Cabinets and catalogs: the signature is changed where the file keeps it, nothing else; output onto the
// input path too.
TEST_F(TimestampTest, CabinetsAndCatalogs) {
  struct Case {
    std::string ext;
    std::string kind;
    bool in_place;
    int signatures;
    std::map<std::string, int> requests;
  };
  const std::vector<Case> cases = {
      {".cab", "sha256", false, 1, {{"rfc3161", 1}}},
      {".cab", "sha1", false, 1, {{"authenticode", 1}}},
      {".cab", "dual", false, 2, {{"authenticode", 1}, {"rfc3161", 1}}},
      {".cab", "dual", true, 2, {{"authenticode", 1}, {"rfc3161", 1}}},
      {".cat", "sha256", false, 1, {{"rfc3161", 1}}},
      {".cat", "sha1", false, 1, {{"authenticode", 1}}},
      {".cat", "dual", false, 2, {{"authenticode", 1}, {"rfc3161", 1}}},
      {".cat", "sha256", true, 1, {{"rfc3161", 1}}},
  };
  // Built once and used for all cabinet cases, so the bytes compared after removal are the very
  // ones that were signed.
  testsupport::MakeCabinet(dir_ / "made.cab", {{"readme.txt", "hello\n"}, {"data.bin", testsupport::Pattern(20001, 3)}});
  const std::string cabinet = ReadBytes(dir_ / "made.cab");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext + " " + c.kind + (c.in_place ? " in place" : ""));
    const std::string plain = c.ext == ".cab" ? cabinet : testsupport::Catalog("hello.exe");
    const auto before = RequestCounts(dir_ / "tsa");
    const std::string original = Signed(c.ext, plain, c.kind);
    const fs::path in = dir_ / ("signed" + c.ext);
    const fs::path out = c.in_place ? in : dir_ / ("stamped" + c.ext);
    fs::remove(dir_ / ("stamped" + c.ext));
    ::chmod(in.c_str(), 0640);
    ASSERT_EQ(Verify(in).timestamps, 0);

    auto r = Talvex({"timestamp", "-i", in.string(), "-o", out.string(), "-t", ts_});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("attach timestamp successfully!"), std::string::npos) << r.out;
    EXPECT_EQ(NewRequests(before), c.requests);
    if (!c.in_place) {
      EXPECT_EQ(ReadBytes(in), original);
    }
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The input was given mode 0640 above, and the output must have it too, whether it is a new
    // file or replaces the input. The mask drops the file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    auto v = Verify(out);
    EXPECT_TRUE(v.ok) << v.text;
    EXPECT_EQ(v.signatures, c.signatures) << v.text;
    EXPECT_EQ(v.timestamps, c.signatures) << v.text;

    // Without its signature the stamped file is the unsigned original again.
    fs::remove(dir_ / ("bare" + c.ext));
    r = Talvex({"remove", "-i", out.string(), "-o", (dir_ / ("bare" + c.ext)).string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Only the cabinet is compared byte for byte with the unsigned original; for a catalog the
    // removal just has to succeed.
    if (c.ext == ".cab") {
      EXPECT_EQ(ReadBytes(dir_ / ("bare" + c.ext)), plain);
    }

    const fs::path unstamped = dir_ / ("unstamped" + c.ext);
    fs::remove(unstamped);
    r = Talvex({"remove", "--ts", "-i", out.string(), "-o", unstamped.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto rv = Verify(unstamped);
    EXPECT_TRUE(rv.ok) << rv.text;
    EXPECT_EQ(rv.signatures, c.signatures) << rv.text;
    EXPECT_EQ(rv.text.find("Timestamp Server Signature"), std::string::npos) << rv.text;
    // RFC 3161 tokens leave no trace behind.
    if (c.kind == "sha256") {
      EXPECT_EQ(ReadBytes(unstamped), original);
    }
  }
  // Another signer's cabinet (osslsigncode) gets its timestamp too.
  testsupport::TempDir pki;
  testpki::Make().WriteTo(pki.path());
  WriteBytes(dir_ / "u.cab", cabinet);
  // Signed into a separate file, so u.cab stays unsigned for the check that follows this one.
  ASSERT_TRUE(testsign::Sign(pki.path(), dir_ / "u.cab", dir_ / "foreign.cab"));
  auto fr = Talvex({"timestamp", "-i", (dir_ / "foreign.cab").string(), "-o", (dir_ / "foreign.cab").string(), "-t", ts_});
  ASSERT_EQ(fr.exit_code, 0) << fr.out << fr.err;
  // This signature chains to the freshly made test root, not to the signing stub's, so the
  // fixture's Verify would not accept it. The timestamp root is the usual one.
  auto fv = testsign::VerifyWith(dir_ / "foreign.cab", pki.path() / "root.pem", dir_ / "tsa" / "tsa-root.pem");
  EXPECT_TRUE(fv.ok) << fv.text;
  EXPECT_EQ(fv.timestamps, 1) << fv.text;

  // An unsigned cabinet has nothing to stamp; no server is asked.
  const auto before = RequestCounts(dir_ / "tsa");
  auto r = Talvex({"timestamp", "-i", (dir_ / "u.cab").string(), "-o", (dir_ / "u2.cab").string(), "-t", ts_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE((r.out + r.err).find("fail to attach timestamp, 未检测到数字签名数据"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "u2.cab"));
  EXPECT_EQ(NewRequests(before), (std::map<std::string, int>{}));

  // A reply that fails its checks changes nothing, in place included, and leaves no temporary file.
  WriteBytes(dir_ / "tsa" / "tsa-fault", "wrong-nonce\n");
  // The fault stays set for both extensions. Preparing the signed input is not affected, because
  // it is signed with --nots.
  for (const std::string ext : {".cab", ".cat"}) {
    SCOPED_TRACE(ext);
    const fs::path in = dir_ / ("signed" + ext);
    const std::string bytes = Signed(ext, ext == ".cab" ? cabinet : testsupport::Catalog("x.exe"), "sha256");
    // The same input serves both outputs, a new file first and then itself. The second run is a
    // fair test because the first must have left the input unchanged.
    for (const fs::path& out : {dir_ / ("failed" + ext), in}) {
      r = Talvex({"timestamp", "-i", in.string(), "-o", out.string(), "-t", ts_});
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find("request nonce mismatch"), std::string::npos) << r.out << r.err;
      EXPECT_EQ(ReadBytes(in), bytes);
      EXPECT_FALSE(fs::exists(dir_ / ("failed" + ext)));
      for (const auto& e : fs::directory_iterator(dir_.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
}

// A cabinet of a few bytes keeps its signature within the first 256 bytes, where the signed-data
// identifier is looked for: it is still a cabinet, so its timestamp and signature can be changed.
TEST_F(TimestampTest, SmallSignedCabinets) {
  testsupport::MakeCabinet(dir_ / "tiny.cab", {{"a.txt", "hi\n"}});
  const std::string plain = ReadBytes(dir_ / "tiny.cab");
  // Guards the premise of the test: with fewer than 120 bytes of cabinet, the signature that
  // follows can start inside the first 256 bytes. A larger cabinet would pass without reaching
  // that case.
  ASSERT_LT(plain.size(), 120u);
  Signed(".cab", plain, "sha256");
  const fs::path in = dir_ / "signed.cab";
  // The steps form a chain, each reading the file the one before it wrote: signed, stamped,
  // unstamped, bare. A count of -1 means the result has no signature, so it is not verified.
  struct Step {
    std::vector<std::string> args;
    const char* out;
    int timestamps;
  } steps[] = {
      {{"timestamp", "-t", ts_}, "stamped.cab", 1},
      {{"remove", "--ts"}, "unstamped.cab", 0},
      {{"remove"}, "bare.cab", -1},
  };
  fs::path from = in;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args[0] + " " + step.out);
    std::vector<std::string> argv = step.args;
    argv.insert(argv.end(), {"-i", from.string(), "-o", (dir_ / step.out).string()});
    auto r = Talvex(argv);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    if (step.timestamps >= 0) {
      auto v = Verify(dir_ / step.out);
      EXPECT_TRUE(v.ok) << v.text;
      EXPECT_EQ(v.timestamps, step.timestamps) << v.text;
      from = dir_ / step.out;
    }
  }
  // After stamping, stripping and removal, the cabinet must equal the unsigned one byte for byte,
  // so no step may leave reserved space or padding behind.
  EXPECT_EQ(ReadBytes(dir_ / "bare.cab"), plain);
}

// Each fault must end in exit code 1 with its own reason, no output file, an untouched input and
// no temporary file. The image is dual, so the failure of the outer signature's stamp has to
// discard the whole run.
TEST_F(TimestampTest, FailuresLeaveNothingBehind) {
  const std::string signed_pe = SignedPe("dual");
  struct Case {
    std::string fault;
    std::string error;  // in the failure line
  };
  const std::vector<Case> cases = {
      {"rejection", "HTTP 403 Forbidden"},  // the outer SHA-1 signer goes to the legacy route first
      {"garbage", "ParseLegacyResponse decode string fail"},
      {"wrong-nonce", "not a valid signature over our signature value"},
      {"wrong-imprint", "not a valid signature over our signature value"},
      {"untrusted", "the timestamp authority's certificate is not trusted"},
      {"slow", "timestamping[["},
      {"http-500", "HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    WriteBytes(dir_ / "tsa" / "tsa-fault", c.fault + "\n");
    WriteBytes(dir_ / "in.exe", signed_pe);
    fs::remove(dir_ / "out.exe");
    // Only the stalling server gets a short deadline: a loaded machine may answer the others slowly.
    if (c.fault == "slow") {
      env_["TALVEX_TSA_TIMEOUT"] = "1";
    } else {
      env_.erase("TALVEX_TSA_TIMEOUT");
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = Talvex({"timestamp", "-i", (dir_ / "in.exe").string(), "-o", (dir_ / "out.exe").string(), "-t", ts_});
    if (c.fault == "slow") {
      // The deadline is one second; ten leave room for a slow machine while still showing that the
      // run did not wait for the stalled server indefinitely.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string all = r.out + r.err;
    // The same chain of prefixes is required for every fault, with the particular cause after it.
    // It shows that the failure arose while requesting a stamp and not while reading the input.
    EXPECT_NE(all.find("fail to attach timestamp, 附加时间戳发生错误: 递归附加发生错误: 请求时间戳发生错误: "),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(c.error), std::string::npos) << all;
    // RunTalvex sets NO_COLOR, so no escape character may appear in the output.
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
    EXPECT_FALSE(fs::exists(dir_ / "out.exe"));
    EXPECT_EQ(ReadBytes(dir_ / "in.exe"), signed_pe);
    for (const auto& e : fs::directory_iterator(dir_.path()))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  // In place too: the input stays as it was.
  WriteBytes(dir_ / "tsa" / "tsa-fault", "wrong-nonce\n");
  auto r = Talvex({"timestamp", "-i", (dir_ / "in.exe").string(), "-o", (dir_ / "in.exe").string(), "-t", ts_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadBytes(dir_ / "in.exe"), signed_pe);
}

// An authority whose certificate has a timeStamping usage that is not critical: its legacy counter-signature
// is taken (the legacy form asks no more, and Windows accepts it), its RFC 3161 token is not.
TEST_F(TimestampTest, OrdinaryAuthorityCertificateServesTheLegacyRouteOnly) {
  WriteBytes(dir_ / "tsa" / "tsa-fault", "plain-cert\n");
  struct Case {
    std::string kind;
    std::map<std::string, int> requests;
    std::string error;  // empty: stamped
  };
  // One case for each route under the same fault, so the differing results come from the kind of
  // timestamp and not from the server.
  const std::vector<Case> cases = {
      {"sha1", {{"authenticode", 1}}, ""},
      {"sha256", {{"rfc3161", 1}}, "the timestamp authority's certificate is not for timestamping (it needs a critical"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto counts_before = RequestCounts(dir_ / "tsa");
    const std::string original = SignedPe(c.kind);
    const fs::path in = dir_ / "signed.exe", out = dir_ / "stamped.exe";
    fs::remove(out);
    auto r = Talvex({"timestamp", "-i", in.string(), "-o", out.string(), "-t", ts_});
    // Checked for the refused case too: the authority was asked exactly once, so the refusal
    // concerns the certificate in its reply and is not retried.
    EXPECT_EQ(NewRequests(counts_before), c.requests);
    EXPECT_EQ(ReadBytes(in), original);
    if (!c.error.empty()) {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << r.out << r.err;
      EXPECT_FALSE(fs::exists(out));
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(SignedPart(ReadBytes(out)), SignedPart(original));
    auto v = Verify(out);
    EXPECT_TRUE(v.ok) << v.text;
    EXPECT_EQ(v.timestamps, 1) << v.text;
  }
}

// The counterpart of the dual-image failures for the RFC 3161 route. The same fault words give
// other messages here, because a token carries a status, a nonce and an imprint that are checked
// one by one, while the legacy route reports a signature that does not match.
TEST_F(TimestampTest, RfcRouteFaultsOnSha256Signatures) {
  const std::string signed_pe = SignedPe("sha256");
  for (const std::string fault : {"rejection", "wrong-nonce", "wrong-imprint"}) {
    SCOPED_TRACE(fault);
    WriteBytes(dir_ / "tsa" / "tsa-fault", fault + "\n");
    WriteBytes(dir_ / "in.exe", signed_pe);
    auto r = Talvex({"timestamp", "-i", (dir_ / "in.exe").string(), "-o", (dir_ / "out.exe").string(), "-t", ts_});
    EXPECT_EQ(r.exit_code, 1);
    const std::string want = fault == "rejection"    ? "pkcs9: request denied: status=2"
                             : fault == "wrong-nonce" ? "request nonce mismatch"
                                                      : "message imprint mismatch";
    EXPECT_NE((r.out + r.err).find(want), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "out.exe"));
  }
}

TEST_F(TimestampTest, NamedServersFailOverAndDefaultToTheFirstRow) {
  StubProcess broken("tsa-stub", dir_ / "broken");
  WriteBytes(dir_ / "broken" / "tsa-fault", "http-500\n");
  // Rows are separated by semicolons, each a name followed by its legacy and RFC 3161 addresses.
  // The order matters: the broken server is in the first row, which is the one used when -t is
  // missing.
  env_["TALVEX_TSA_SERVERS"] = "Orvalmark=" + broken.url() + "/authenticode," + broken.url() + "/rfc3161;" +
                               "DigiCert=" + tsa_->url() + "/authenticode," + tsa_->url() + "/rfc3161";
  const std::string signed_pe = SignedPe("sha256");
  WriteBytes(dir_ / "in.exe", signed_pe);
  // The names are given in lower case and with a space after the comma, so the lookup must ignore
  // case and surrounding blanks.
  auto r = Talvex({"timestamp", "-i", (dir_ / "in.exe").string(), "-o", (dir_ / "out.exe").string(), "-t",
                   "orvalmark, digicert"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("warning: timestamping failed: " + broken.url() + "/rfc3161: HTTP 500"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  trying next server " + tsa_->url() + "/rfc3161..."), std::string::npos) << r.err;
  // Counts are totals since each stub started. One request at each server means the broken one was
  // tried once, without a retry, before the next took over.
  EXPECT_EQ(RequestCounts(dir_ / "broken")["rfc3161"], 1);
  EXPECT_EQ(RequestCounts(dir_ / "tsa")["rfc3161"], 1);
  EXPECT_TRUE(Verify(dir_ / "out.exe").ok);

  // Without -t: the first row, which here is the broken server alone.
  fs::remove(dir_ / "out.exe");
  r = Talvex({"timestamp", "-i", (dir_ / "in.exe").string(), "-o", (dir_ / "out.exe").string()});
  EXPECT_EQ(r.exit_code, 1);
  // The broken server's total rises from 1 to 2 while the working one stays at 1: the default does
  // not fail over to the second row.
  EXPECT_EQ(RequestCounts(dir_ / "broken")["rfc3161"], 2);
  EXPECT_EQ(RequestCounts(dir_ / "tsa")["rfc3161"], 1);
  WriteBytes(dir_ / "broken" / "tsa-fault", "\n");
  // Each stub has its own root, so once the first server works again, trust must move to it. The
  // run then succeeds without -t, which shows that the fault was what made the default fail.
  env_["TALVEX_TSA_CAFILE"] = (dir_ / "broken" / "tsa-root.pem").string();
  r = Talvex({"timestamp", "-i", (dir_ / "in.exe").string(), "-o", (dir_ / "out.exe").string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_F(TimestampTest, TrustAndInputErrors) {
  const std::string signed_pe = SignedPe("sha256");
  WriteBytes(dir_ / "in.exe", signed_pe);
  // The authority's root is not trusted unless configured.
  env_.erase("TALVEX_TSA_CAFILE");
  // The stub still answers here and the stamp is refused afterwards for lack of trust, so this run
  // accounts for the single request counted at the end of the test.
  auto r = Talvex({"timestamp", "-i", (dir_ / "in.exe").string(), "-o", (dir_ / "out.exe").string(), "-t", ts_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE((r.out + r.err).find("not trusted"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "out.exe"));

  // Removing timestamps from a signature that has none.
  r = Talvex({"remove", "--ts", "-i", (dir_ / "in.exe").string(), "-o", (dir_ / "out.exe").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE((r.out + r.err).find("fail to remove, 删除时间戳发生错误: 数字签名没有时间戳"), std::string::npos)
      << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "out.exe"));

  // An unsigned image has nothing to stamp; no server is asked.
  r = Talvex({"timestamp", "-i", (dir_ / "plain.exe").string(), "-o", (dir_ / "out.exe").string(), "-t", ts_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE((r.out + r.err).find("提取数字签名发生错误: 未检测到数字签名数据"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "out.exe"));
  // A total of one: the untrusted run asked once, and neither removing timestamps nor stamping the
  // unsigned image added a request.
  EXPECT_EQ(RequestCounts(dir_ / "tsa")["rfc3161"], 1);
}

}  // namespace
