// EV enrolment on both roads against ev-stub over HTTPS (trusted through its root.pem) and SoftHSM2 tokens
// behind the eToken stand-in module. What reaches the peers is taken from the stub's request record and
// checked with the openssl command; what is left on a token is read with pkcs11-tool against SoftHSM2's
// own module.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/http/client.h"
#include "common/process.h"
#include "dastrin/api/fake_streams.h"
#include "dastrin/foundation/message.h"
#include "dastrin/keys/evcert.h"
#include "tests/support/softhsm.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dastrin::evcert::Enrolment;
using Stream = dastrin::api::RecordingStream<drpc::InstallEVCertResp>;
using Json = nlohmann::ordered_json;

const std::string kSoPin = "12345678";
const std::string kPin = "PIN-6624-EV";

// The texts the user sees on the stream (language zh).
const std::string kCsr = "创建证书签名请求(CSR) ...";
// These are the rendered texts, not catalogue ids: the id of this one has no space before the
// dots.
const std::string kGen = "在UKEY中生成私钥 ...";
const std::string kDone = "导入EV代码签名证书成功";
const std::string kNoP7b = "无效的P7b格式证书";

// Returns the state texts in the order they were sent. It also checks that the other fields of
// each message are unset, so a test that compares the list gets that check with it.
std::vector<std::string> States(const Stream& s) {
  std::vector<std::string> out;
  for (const auto& m : s.Sent()) {
    EXPECT_TRUE(m.result().empty() && m.code() == 0) << "only state_msg is filled";
    out.push_back(m.state_msg());
  }
  return out;
}

// A command that cannot be run throws, which GoogleTest reports as a failure of the running test.
// A command that runs and exits with a non-zero code is returned normally, so callers that care
// look at exit_code.
common::ProcessResult RunTool(const std::vector<std::string>& argv) {
  auto r = common::RunProcess(argv, {.timeout = 60s});
  if (!r) throw std::runtime_error(r.error().Message());
  return *r;
}

// One object as pkcs11-tool lists it.
struct Object {
  std::string kind;  // "Private Key Object; RSA", "Certificate Object; type = X.509 cert", ...
  std::map<std::string, std::string> fields;  // label, ID, Access, ...
};

// Turns the listing into objects in the order printed. A line that starts without a space opens a
// new object, and indented "name: value" lines fill the fields of the object opened last. The line
// "Private Key Object; RSA" followed by "  ID:  01" gives that kind with fields["ID"] equal to
// "01". Indented lines before the first object are ignored.
std::vector<Object> ParseObjects(const std::string& text) {
  std::vector<Object> out;
  std::istringstream in(text);
  std::string line;
  // The name part allows letters and spaces but no colon, so it ends at the first colon and the
  // value may contain others. Static, because building a regex on each call is costly.
  static const std::regex field("^\\s+([A-Za-z ]+):\\s+(.*)$");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!line.empty() && line[0] != ' ') {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back({line, {}});
    } else if (!out.empty() && std::regex_match(line, m, field)) {
      out.back().fields[m[1].str()] = m[2].str();
    }
  }
  return out;
}

// Fixture for both enrolment roads. The stub server is started once for the suite, while the
// tokens are new for each test. Tests steer the stub through files in its state directory: code
// lists it accepts, faults it plays, and values it returns. They read what it received from
// requests.jsonl. Because that record grows over the suite, SetUp notes its length and Sent looks
// only past that point.
class EvEnrol : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    state_ = new testsupport::TempDir();
    stub_ = new testsupport::StubProcess("ev-stub", state_->path() / "state");
    common::http::Options o = common::http::DefaultOptions();
    // Copied before the stub's root goes in, so that the suite can put the process-wide options
    // back when it ends. The test with an untrusted root starts from this copy too.
    saved_ = new common::http::Options(o);
    // The bundle lies in the stub's state directory, so the stub has to be created before this
    // line.
    o.ca_bundle = (stub_->state() / "root.pem").string();
    common::http::SetDefaultOptions(o);
  }
  static void TearDownTestSuite() {
    // Restored first, as the bundle path in the current options points into the directory deleted
    // below. The stub goes before the directory because its state lives there.
    common::http::SetDefaultOptions(*saved_);
    delete saved_;
    delete stub_;
    delete state_;
  }

  void SetUp() override {
    (void)spdlog::default_logger();
    // The expected state and error texts in these tests are Chinese, and the language is
    // process-wide, so it is set again for each test.
    dastrin::message::SetLangLocalizer("zh");
    // These files outlive a test because the stub is shared; one left behind would change the
    // replies in the next test. Removing a file that does not exist is no error.
    for (const char* f : {"ev-fault", "bv-fault", "key_algorithm", "bv-csr-param.json"}) fs::remove(state() / f);
    hsm.shim().Fail(nullptr, 0, nullptr);
    a = hsm.AddToken("alpha", kSoPin, kPin);
    b = hsm.AddToken("beta", kSoPin, kPin);
    keys.SetResPath(hsm.bin().string());
    // Taken at the end of SetUp: whatever is recorded from here on belongs to this test.
    mark_ = Records().size();
  }
  void TearDown() override { hsm.shim().Fail(nullptr, 0, nullptr); }

  static fs::path state() { return stub_->state(); }

  // Points both roads at the stub. The second host is given as a function, and its lambda holds a
  // copy of the host text, so it does not depend on the fixture. The timeout keeps its default
  // unless a test changes it.
  dastrin::evcert::Options Opts() const {
    dastrin::evcert::Options o;
    o.ca_host = stub_->host_port();
    o.brevant_host = [h = stub_->host_port()] { return h; };
    return o;
  }

  // Replaces the whole file, so a new fault takes the place of the old one and an empty text
  // switches faults off. Append adds a line instead, which keeps the codes registered earlier.
  static void Write(const char* file, const std::string& text) { testsupport::WriteBytes(state() / file, text); }
  static void Append(const char* file, const std::string& line) {
    std::ofstream(state() / file, std::ios::app) << line << "\n";
  }
  // A code the CA accepts (each is good for one certificate).
  static std::string NewCaCode() {
    // The counter is shared by all tests of the suite, as the stub's code list is. With the
    // process id it keeps each code distinct, which matters since a code is good for one
    // certificate.
    static int n = 0;
    // Characters the form and the JSON text must both escape.
    std::string code = "INIT-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + " <a&b>+%";
    // The stub has to know the code before a test sends it, so it is registered here and not by
    // the caller.
    Append("init-code", code);
    return code;
  }
  // The counterpart for the other road, with its own list and counter. The space, '&', '=' and '%'
  // would break the query string if the code were put into the URL without escaping.
  static std::string NewBvCode() {
    static int n = 0;
    std::string code = "bv-" + std::to_string(::getpid()) + "x" + std::to_string(++n) + " &c=%";
    Append("bv-code", code);
    return code;
  }

  // Every request the stub recorded, in order.
  static std::vector<Json> Records() {
    // The file is read afresh on each call, so a later call also sees the requests made in
    // between.
    std::vector<Json> out;
    std::ifstream in(state() / "requests.jsonl");
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  // The requests of this test to `path`.
  std::vector<Json> Sent(const std::string& path) const {
    std::vector<Json> out;
    auto all = Records();
    // Records before mark_ come from earlier tests of the suite.
    for (size_t i = mark_; i < all.size(); ++i)
      if (all[i]["path"] == path) out.push_back(all[i]);
    return out;
  }

  // A verified CA code for token `t`.
  void VerifyCa(Enrolment& e, const testsupport::SoftToken& t) {
    const std::string code = NewCaCode();
    auto label = e.Verify(code);
    // A failed ASSERT in a helper leaves the helper but not the test that called it, so the test's
    // own checks still run and fail after it.
    ASSERT_TRUE(label) << label.error().Message();
    auto r = e.VerifyWithTokenInfo(code, t.slot);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // One call checks the code and binds it to the token on this road, where the other one needs
  // two.
  void VerifyBv(Enrolment& e, const testsupport::SoftToken& t) {
    auto r = e.VerifyBVCode(NewBvCode(), t.slot);
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::vector<Object> Objects(const testsupport::SoftToken& t) {
    // Logging in is needed for the listing to include private objects.
    auto r = hsm.Pkcs11Tool({"--token-label", t.label, "--login", "--pin", kPin, "--list-objects"});
    // A failed listing is recorded as a failure here, so the empty list returned for it cannot
    // pass as proof of an empty token.
    EXPECT_TRUE(r && r->first == 0) << (r ? r->second : r.error().Message());
    return r ? ParseObjects(r->second) : std::vector<Object>{};
  }
  // Matches by prefix, so "Certificate Object" covers any certificate type, and an empty kind
  // counts all objects. The tests use that last form to check that a token holds nothing.
  static int Count(const std::vector<Object>& objs, std::string_view kind) {
    int n = 0;
    for (const auto& o : objs) n += o.kind.starts_with(kind);
    return n;
  }

  // A token of a row's own that already holds another key pair and its certificate (ID 01), put there with
  // pkcs11-tool: what a row leaves is told from what was there, and what was there stays.
  static testsupport::SoftToken SeededToken(testsupport::SoftHsm& h) {
    auto t = h.AddToken("row", kSoPin, kPin);
    const std::vector<std::string> login = {"--token-label", "row", "--login", "--pin", kPin};
    auto with = [&](std::vector<std::string> extra) {
      // The login options go in front of the operation's own arguments, so each call of with opens
      // its own session on the token labelled "row".
      extra.insert(extra.begin(), login.begin(), login.end());
      auto r = h.Pkcs11Tool(extra);
      EXPECT_TRUE(r && r->first == 0) << (r ? r->second : r.error().Message());
    };
    // 1024 bits on purpose: the listing shows the size for public keys, so this one is told apart
    // from the 2048-bit key that an enrolment adds. Private keys are listed without a size and are
    // told apart by count.
    with({"--keypairgen", "--key-type", "rsa:1024", "--id", "01", "--label", "kept"});
    testsupport::TempDir dir;
    auto key = testpki::GenerateRsa();
    // The certificate is issued for a key made here, not for the pair generated on the token. The
    // ID and label tie them together in the listing, which is enough for counting objects.
    testsupport::WriteBytes(dir / "cert.der", testpki::CertDer(testpki::Issue({"Kept Publisher"}, key.get()).get()));
    with({"--write-object", (dir / "cert.der").string(), "--type", "cert", "--id", "01", "--label", "kept"});
    return t;
  }
  // The token's objects by kind, as pkcs11-tool lists them ("Private Key Object; RSA" -> 1, ...).
  static std::map<std::string, int> Kinds(testsupport::SoftHsm& h, const testsupport::SoftToken& t) {
    // Two of these maps, taken before and after a call, show both what was added and what was
    // lost. A freshly seeded token gives 1 for the private key, 1 for the 1024-bit public key and
    // 1 for the certificate.
    auto r = h.Pkcs11Tool({"--token-label", t.label, "--login", "--pin", kPin, "--list-objects"});
    EXPECT_TRUE(r && r->first == 0) << (r ? r->second : r.error().Message());
    std::map<std::string, int> out;
    if (r)
      for (const auto& o : ParseObjects(r->second)) ++out[o.kind];
    return out;
  }
  // `before` with one more RSA 2048 key pair and `certs` more certificates.
  static std::map<std::string, int> WithEnrolment(std::map<std::string, int> before, int certs) {
    // The map came in by value, so the caller's copy stays as it was. For a seeded token and certs
    // = 2, private keys go from 1 to 2, the 2048-bit public key appears with 1, and certificates
    // go from 1 to 3.
    ++before["Private Key Object; RSA"];
    ++before["Public Key Object; RSA 2048 bits"];
    before["Certificate Object; type = X.509 cert"] += certs;
    return before;
  }

  // The token's public key and the public key of the certificate that shares its ID, both as openssl
  // prints them; the ID too.
  struct Pair {
    std::string id, token_key, cert_key;
  };
  Pair LeafPair(const testsupport::SoftToken& t) {
    // Starts from the private key's ID and reads the public key and the certificate stored under
    // it, so a certificate filed under another ID makes the read fail. With several private keys
    // the last one listed would win; callers use it on tokens that hold one pair. Without a
    // private key all three strings stay empty, which is why callers also check that token_key is
    // not empty.
    Pair p;
    for (const auto& o : Objects(t))
      if (o.kind.starts_with("Private Key Object")) p.id = o.fields.at("ID");
    if (p.id.empty()) return p;
    testsupport::TempDir dir;
    auto read = [&](const char* type, const fs::path& out) {
      auto r = hsm.Pkcs11Tool({"--token-label", t.label, "--login", "--pin", kPin, "--read-object", "--type", type,
                               "--id", p.id, "--output-file", out.string()});
      EXPECT_TRUE(r && r->first == 0) << (r ? r->second : "");
    };
    read("pubkey", dir / "pub.der");
    read("cert", dir / "cert.der");
    // This command and the next both print the public key as PEM, so equal keys give equal texts
    // and the two can be compared as strings.
    p.token_key = RunTool({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", (dir / "pub.der").string()}).out;
    p.cert_key = RunTool({"openssl", "x509", "-inform", "DER", "-in", (dir / "cert.der").string(), "-noout", "-pubkey"}).out;
    return p;
  }

  // SHA-256 of a PEM public key's DER form, in hex as pkcs11-tool prints IDs, computed by openssl.
  static std::string SpkiSha256(const std::string& pem) {
    testsupport::TempDir dir;
    testsupport::WriteBytes(dir / "pub.pem", pem);
    RunTool({"openssl", "pkey", "-pubin", "-in", (dir / "pub.pem").string(), "-outform", "DER", "-out",
             (dir / "pub.der").string()});
    const std::string out = RunTool({"openssl", "dgst", "-sha256", "-r", (dir / "pub.der").string()}).out;
    // With -r openssl prints the digest, a space and then the file name; the cut leaves the 64 hex
    // digits.
    return out.substr(0, out.find(' '));
  }

  // Declared ahead of keys: members are destroyed in reverse order, so the manager goes while the
  // tokens still exist.
  testsupport::SoftHsm hsm;
  testsupport::SoftToken a, b;
  dastrin::p11::Manager keys;
  size_t mark_ = 0;

  static inline testsupport::TempDir* state_ = nullptr;
  static inline testsupport::StubProcess* stub_ = nullptr;
  static inline common::http::Options* saved_ = nullptr;
};

// ---- The outside CA ----

TEST_F(EvEnrol, CaRoadEnrolsOntoTheToken) {
  // The token's FIPS mode is off: the CA is still told fipsSupported true.
  hsm.shim().SetFips(a.serial.c_str(), 1, 1, 0);
  Enrolment e(keys, Opts());
  const std::string code = NewCaCode();
  // Verify yields the label that the token's objects carry at the end, and VerifyWithTokenInfo
  // ties the code to this token. ExtractToToken gets no code of its own and works from that
  // remembered verification.
  auto label = e.Verify(code);
  ASSERT_TRUE(label) << label.error().Message();
  EXPECT_EQ(*label, "EV Code Signing");
  auto r = e.VerifyWithTokenInfo(code, a.slot);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->MaxPasswdRetryCounter, 15);
  EXPECT_EQ(r->CertDetails.CommonName, "EV Test Publisher");
  EXPECT_EQ(r->CertDetails.ExpirationDate, "March 5, 2027");

  Stream stream;
  auto st = e.ExtractToToken(a.slot, kPin, stream);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(States(stream), (std::vector<std::string>{kCsr, kGen, kDone}));

  // The wire form: one form field "data", keys in order, fixed values, the token described as FIPS-capable.
  auto posts = Sent("/api/ev-code-listener.php");
  // Each of the three calls above sends one request, so data[0] is the code check, data[1] the
  // device check and data[2] the certificate request.
  ASSERT_EQ(posts.size(), 3u);
  std::vector<Json> data;
  for (const auto& p : posts) {
    EXPECT_EQ(p["headers"]["Content-Type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(p["headers"]["User-Agent"], "DigiCertDWinHttp");
    const std::string body = p["body"];
    ASSERT_TRUE(body.starts_with("data=")) << body;
    // The code contains '&'. Had it been sent unescaped, the form would fall apart into a second
    // field, which this line and the parameter count would show.
    EXPECT_EQ(body.find('&'), std::string::npos) << body;
    httplib::Params params;
    httplib::detail::parse_query_text(body, params);
    ASSERT_EQ(params.size(), 1u);
    data.push_back(Json::parse(params.begin()->second));
  }
  // Json is the ordered variant, so items() follows the order of the received text. The plain
  // nlohmann::json type sorts its keys and would hide the order on the wire.
  auto keys_of = [](const Json& j) {
    std::vector<std::string> k;
    for (const auto& [key, v] : j.items()) k.push_back(key);
    return k;
  };
  EXPECT_EQ(keys_of(data[0]), (std::vector<std::string>{"initializationCode", "applicationName", "applicationVersion",
                                                         "action"}));
  EXPECT_EQ(data[0]["action"], "verify");
  EXPECT_EQ(keys_of(data[1]), (std::vector<std::string>{"initializationCode", "applicationName", "applicationVersion",
                                                         "action", "csr", "deviceInfo"}));
  EXPECT_EQ(data[1]["csr"], "");
  EXPECT_EQ(data[1]["deviceInfo"]["fipsSupported"], true);
  EXPECT_EQ(data[1]["deviceInfo"]["serialNumber"], a.serial);
  EXPECT_EQ(data[1]["deviceInfo"]["commonCriteriaCertified"], "");
  EXPECT_EQ(keys_of(data[1]["deviceInfo"]),
            (std::vector<std::string>{"serialNumber", "hardwareVersion", "firmwareVersion", "productName", "model",
                                      "fipsSupported", "fipsCertified", "commonCriteriaCertified", "manufacturer"}));
  EXPECT_EQ(data[2]["action"], "createCertificate");
  // Compared after form and JSON decoding, so the angle brackets, '&', '+' and '%' in the code
  // must have survived both escapings.
  EXPECT_EQ(data[2]["initializationCode"], code);

  // The request: openssl verifies it and shows version 0, CN "csr" as a UTF8String, no attributes element,
  // sha1WithRSAEncryption with NULL parameters.
  testsupport::TempDir dir;
  auto der = common::Base64Decode(data[2]["csr"].get<std::string>());
  ASSERT_TRUE(der);
  testsupport::WriteBytes(dir / "csr.der", std::string(der->begin(), der->end()));
  // -verify checks the request's signature against the public key inside it, which shows that the
  // token signed with the matching private key. The verdict is looked for in both output streams,
  // so it does not matter which one openssl uses.
  auto verify = RunTool({"openssl", "req", "-inform", "DER", "-in", (dir / "csr.der").string(), "-noout", "-verify"});
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  EXPECT_NE((verify.out + verify.err).find("verify OK"), std::string::npos) << verify.out << verify.err;
  const std::string parsed = RunTool({"openssl", "asn1parse", "-inform", "DER", "-in", (dir / "csr.der").string()}).out;
  // d=2 is the nesting depth: the version is the first field inside the inner sequence of the
  // request. In the next pattern the value is looked for on the line after the attribute name, as
  // asn1parse prints one element per line.
  EXPECT_TRUE(std::regex_search(parsed, std::regex("d=2 [^\\n]*INTEGER +:00\\n"))) << parsed;
  EXPECT_TRUE(std::regex_search(parsed, std::regex("commonName\\n[^\\n]*UTF8STRING +:csr\\n"))) << parsed;
  // asn1parse prints a context-specific tag as "cont [", and the attributes element would be one.
  // The other road's request is expected to carry an empty one, so the two forms must not be
  // merged.
  EXPECT_EQ(parsed.find("cont ["), std::string::npos) << parsed;
  EXPECT_TRUE(std::regex_search(parsed, std::regex("sha1WithRSAEncryption\\n[^\\n]*NULL"))) << parsed;

  // On the token: one RSA 2048 key pair, sensitive and never extractable, the CA's two certificates, all
  // under the verified label; the leaf shares the key's ID and carries the token's key.
  auto objs = Objects(a);
  EXPECT_EQ(Count(objs, "Private Key Object; RSA"), 1);
  EXPECT_EQ(Count(objs, "Public Key Object; RSA 2048 bits"), 1);
  EXPECT_EQ(Count(objs, "Certificate Object"), 2);
  // The label applies to keys and certificates alike here; on the other road the two kinds get
  // different labels.
  for (const auto& o : objs) {
    EXPECT_EQ(o.fields.at("label"), "EV Code Signing") << o.kind;
    if (o.kind.starts_with("Private Key Object")) {
      EXPECT_NE(o.fields.at("Access").find("sensitive"), std::string::npos);
      EXPECT_NE(o.fields.at("Access").find("never extractable"), std::string::npos);
    }
  }
  auto pair = LeafPair(a);
  // A SHA-256 digest is 32 bytes, hence 64 hex digits.
  EXPECT_EQ(pair.id.size(), 64u);
  EXPECT_FALSE(pair.token_key.empty());
  EXPECT_EQ(pair.token_key, pair.cert_key);
  EXPECT_EQ(pair.id, SpkiSha256(pair.cert_key)) << "the ID is the SHA-256 of the public key";

  // A verification serves one installation.
  Stream again;
  // The same Enrolment with the same token and PIN: the successful installation has used up the
  // verification. The empty stream shows that the refusal comes before the first progress message.
  auto second = e.ExtractToToken(a.slot, kPin, again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "no initialization code has been verified for a USB key");
  EXPECT_TRUE(again.Sent().empty());
}

TEST_F(EvEnrol, CaRoadVerificationFailures) {
  // A fault line names the kind of reply and the step it applies to, as in "status500 verify".
  // Faults for verify-device let Verify succeed and strike in VerifyWithTokenInfo. On this road a
  // reply with keys in another case is taken as a refusal, while the other road accepts such keys.
  struct Row {
    const char* fault;  // ev-fault line
    bool known_code;
    bool device;        // the failure is expected at the device check
    std::string error;  // empty: any text
  } rows[] = {
      {"", false, false, "初始码无效，已使用或已过期"},
      {"case verify", true, false, "初始码无效，已使用或已过期"},
      {"status500 verify", true, false, "500 Internal Server Error: oops"},
      {"empty verify", true, false, "unexpected end of JSON input"},
      {"badjson verify", true, false, ""},
      {"huge verify", true, false, ""},
      {"refuse verify-device", true, true, "The initialization code was revoked"},
      {"case verify-device", true, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    Write("ev-fault", row.fault);
    // A new object per row, so a verification remembered in one row cannot help the next.
    Enrolment e(keys, Opts());
    const std::string code = row.known_code ? NewCaCode() : "NOT-A-CODE";
    auto label = e.Verify(code);
    if (!row.device) {
      ASSERT_FALSE(label);
      if (!row.error.empty()) {
        EXPECT_EQ(label.error().Message(), row.error);
      }
      // Also covers the rows that leave the text open: whatever it says, the user must get some
      // message.
      EXPECT_FALSE(label.error().Message().empty());
      continue;
    }
    ASSERT_TRUE(label) << label.error().Message();
    auto r = e.VerifyWithTokenInfo(code, a.slot);
    ASSERT_FALSE(r);
    if (!row.error.empty()) {
      EXPECT_EQ(r.error().Message(), row.error);
    }
    // Nothing was remembered: an installation fails before touching the token.
    Stream s;
    EXPECT_FALSE(e.ExtractToToken(a.slot, kPin, s));
    EXPECT_TRUE(s.Sent().empty());
  }
  // All rows use token a, so one look at the end shows that no failed verification put anything on
  // it.
  EXPECT_EQ(Count(Objects(a), ""), 0);
}

// Each outcome of an installation: the error, the messages before the service's final one, what is left.
// Whatever fails once the key pair is made takes it off the token again: pkcs11-tool lists the same objects
// as before the call.
TEST_F(EvEnrol, CaRoadInstallationOutcomes) {
  const std::string pkcs11_failed = "create cert object fail : ";
  // The '*' is replaced below by the error that actually came back, so the stream message and the
  // returned error are checked to agree without fixing the wording.
  const std::string gen_failed = "在UKEY中生成私钥失败，*";
  struct Row {
    const char* name;
    const char* ev_fault;
    const char* shim_fail;  // function made to fail with CKR_DEVICE_ERROR
    const char* after;      // ... once this one was called
    const char* pin;
    std::string error;      // prefix of the error text
    std::vector<std::string> states;  // "*" stands for the error text
    int certs;              // certificates added with the new key pair; -1: the token is as it was
  } rows[] = {
      {"wrong PIN", "", nullptr, nullptr, "0000", "密码不正确！", {"在UKEY中生成私钥失败，密码不正确！"}, -1},
      {"public key not read", "", "C_GetAttributeValue", "C_GenerateKeyPair", kPin.c_str(), "", {gen_failed}, -1},
      {"key ID not set", "", "C_SetAttributeValue", "C_GenerateKeyPair", kPin.c_str(), "", {gen_failed}, -1},
      {"request signing", "", "C_Sign", nullptr, kPin.c_str(), "signer sign failed: ", {kCsr, kGen}, -1},
      {"500", "status500 createCertificate", nullptr, nullptr, kPin.c_str(), "500 Internal Server Error: oops",
       {kCsr, kGen, "*"}, -1},
      {"bad JSON", "badjson createCertificate", nullptr, nullptr, kPin.c_str(), "invalid JSON at byte offset ",
       {kCsr, kGen, "*"}, -1},
      {"Success is a refusal", "case createCertificate", nullptr, nullptr, kPin.c_str(), "", {kCsr, kGen}, -1},
      {"refusal", "refuse createCertificate", nullptr, nullptr, kPin.c_str(), "The initialization code was revoked",
       {kCsr, kGen, "*"}, -1},
      {"empty reply", "empty createCertificate", nullptr, nullptr, kPin.c_str(), "unexpected end of JSON input",
       {kCsr, kGen, "*"}, -1},
      {"too large", "huge createCertificate", nullptr, nullptr, kPin.c_str(), "POST https://", {kCsr, kGen, "*"}, -1},
      {"no certificates", "nocert createCertificate", nullptr, nullptr, kPin.c_str(), kNoP7b, {kCsr, kGen, "*"}, -1},
      {"hostile refusal", "hostile createCertificate", nullptr, nullptr, kPin.c_str(), "denied", {kCsr, kGen, "*"},
       -1},
      {"another key", "otherkey createCertificate", nullptr, nullptr, kPin.c_str(),
       "the issued certificate does not carry the key generated on the USB key", {kCsr, kGen, "*"}, -1},
      {"import", "", "C_CreateObject", nullptr, kPin.c_str(), pkcs11_failed, {kCsr, kGen, "*"}, -1},
      {"import of the second certificate", "", "C_CreateObject", "C_CreateObject", kPin.c_str(), pkcs11_failed,
       {kCsr, kGen, "*"}, -1},
      {"two PEM blocks", "twopem createCertificate", nullptr, nullptr, kPin.c_str(), "", {kCsr, kGen, kDone}, 2},
      {"BER bundle", "ber createCertificate", nullptr, nullptr, kPin.c_str(), "", {kCsr, kGen, kDone}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A failed row must not change what the next one starts from, and the injected failures act on
    // this instance alone.
    testsupport::SoftHsm fresh;  // one token per row
    auto t = SeededToken(fresh);
    const auto before = Kinds(fresh, t);
    dastrin::p11::Manager m;
    m.SetResPath(fresh.bin().string());
    Enrolment e(m, Opts());
    // Clears the fault of the row before, so that the verification succeeds; the row's own fault
    // is written once the code is bound to the token.
    Write("ev-fault", "");
    const std::string code = NewCaCode();
    ASSERT_TRUE(e.Verify(code));
    ASSERT_TRUE(e.VerifyWithTokenInfo(code, t.slot));
    Write("ev-fault", row.ev_fault);
    // With after set, the failure begins once that function has been called. C_CreateObject after
    // itself therefore lets the first certificate in and fails on the second, which checks that
    // the first is removed as well.
    if (row.shim_fail) fresh.shim().Fail(row.shim_fail, CKR_DEVICE_ERROR, row.after);
    Stream stream;
    auto st = e.ExtractToToken(t.slot, row.pin, stream);
    fresh.shim().Fail(nullptr, 0, nullptr);
    std::vector<std::string> want = row.states;
    // A row whose last state is kDone is one that must succeed.
    if (row.states.back() == kDone) {
      ASSERT_TRUE(st) << st.error().Message();
    } else if (st) {
      // Records the failure without leaving the loop, so the messages and the token's content are
      // still compared for this row.
      ADD_FAILURE() << "the installation succeeded";
    } else {
      EXPECT_TRUE(st.error().Message().starts_with(row.error)) << st.error().Message();
      // Any text starts with an empty prefix, so an empty error column proves nothing by itself.
      // Rows ending in gen_failed leave the text open on purpose; for the others, such as "Success
      // is a refusal", the error has to be empty.
      if (row.error.empty() && row.states.back() != gen_failed) {
        EXPECT_EQ(st.error().Message(), "");
      }
      for (auto& s : want)
        if (auto star = s.find('*'); star != std::string::npos) s.replace(star, 1, st.error().Message());
      // Server text reaches the user capped, without control characters.
      EXPECT_LT(st.error().Message().size(), 2048u);
      // Escape, bell, carriage return and line feed: in a terminal or a log these could alter the
      // display or fake a new line.
      EXPECT_EQ(st.error().Message().find_first_of("\x1b\x07\r\n"), std::string::npos) << st.error().Message();
    }
    EXPECT_EQ(States(stream), want);
    // With certs = -1 the token must match the listing from before, seeded objects included.
    // Otherwise exactly one new key pair and that many certificates are expected.
    EXPECT_EQ(Kinds(fresh, t), row.certs < 0 ? before : WithEnrolment(before, row.certs));
  }
}

// Shows that a verification belongs to one slot, that using it on another token is refused without
// any effect, and that the refused attempt does not use it up.
TEST_F(EvEnrol, VerificationIsBoundToItsToken) {
  Enrolment e(keys, Opts());
  // Nothing verified yet.
  Stream none;
  auto nothing = e.ExtractToToken(a.slot, kPin, none);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Message(), "no initialization code has been verified for a USB key");
  auto nothing_bv = e.ExtractBVCert(a.slot, kPin, none);
  ASSERT_FALSE(nothing_bv);

  // Verified on token A, installed on token B: refused before any key is made, on both roads.
  VerifyCa(e, a);
  // One Enrolment holds a verification for each road at the same time: this call does not displace
  // the first, which is still used for the installation at the end.
  VerifyBv(e, a);
  Stream s;
  auto ca = e.ExtractToToken(b.slot, kPin, s);
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error().Message(), "the initialization code was verified for another USB key");
  auto bv = e.ExtractBVCert(b.slot, kPin, s);
  ASSERT_FALSE(bv);
  EXPECT_EQ(bv.error().Message(), "the initialization code was verified for another USB key");
  EXPECT_TRUE(s.Sent().empty());
  EXPECT_TRUE(Objects(b).empty());
  EXPECT_TRUE(Objects(a).empty());
  EXPECT_TRUE(Sent("/api/v1/km/order/issue-cert").empty());
  EXPECT_EQ(Sent("/api/ev-code-listener.php").size(), 2u);  // the two checks, no certificate request

  // The verification still serves token A.
  ASSERT_TRUE(e.ExtractToToken(a.slot, kPin, s));
}

TEST_F(EvEnrol, DeadlinesAndOverlappingCalls) {
  auto opts = Opts();
  // Shorter than the default, so that the stub's slow reply runs into the deadline soon.
  opts.timeout = 2s;
  Enrolment e(keys, opts);
  VerifyCa(e, a);
  Write("ev-fault", "slow createCertificate");
  Stream stream;
  const auto start = std::chrono::steady_clock::now();
  // Runs on its own thread so that a second call can be made meanwhile. The future waits in its
  // destructor and is destroyed before e and stream, so a failed ASSERT below does not leave the
  // thread working on dead objects.
  auto install = std::async(std::launch::async, [&] { return e.ExtractToToken(a.slot, kPin, stream); });
  // Once the request is on its way, a verification does not run beside the installation.
  while (stream.Sent().empty() && std::chrono::steady_clock::now() - start < 20s) std::this_thread::sleep_for(10ms);
  auto verify = e.Verify(NewCaCode());
  // The overlapping call is turned away at once and does not wait for its turn.
  ASSERT_FALSE(verify);
  EXPECT_EQ(verify.error().Message(), "another USB-key enrolment step is running");
  auto st = install.get();
  ASSERT_FALSE(st);
  // Well above the 2 s deadline, to leave room for key generation on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The transport kind tells a request that ran into its deadline from one that the server
  // answered with an error.
  EXPECT_EQ(st.error().Kind(), common::http::kTransport) << st.error().Message();
  EXPECT_EQ(Count(Objects(a), ""), 0) << "the key pair made for the request is still there";
}

// A peer whose certificate does not chain to the trusted roots is refused on both roads before anything is
// sent: verification stays on.
TEST_F(EvEnrol, UntrustedPeersAreRefused) {
  testsupport::TempDir dir;
  // A second set of test certificates, whose root has not signed the stub's certificate.
  auto other = testpki::Make();
  testsupport::WriteBytes(dir / "other-root.pem", testpki::CertPem(other.root.cert.get()));
  common::http::Options o = *saved_;
  o.ca_bundle = (dir / "other-root.pem").string();
  common::http::SetDefaultOptions(o);
  Enrolment e(keys, Opts());
  auto ca = e.Verify(NewCaCode());
  auto bv = e.VerifyBVCode(NewBvCode(), a.slot);
  // Put back before the first ASSERT: the default options are shared by the suite, and leaving
  // early with the wrong root would make the following tests fail too.
  o.ca_bundle = (state() / "root.pem").string();
  common::http::SetDefaultOptions(o);
  ASSERT_FALSE(ca);
  EXPECT_EQ(ca.error().Kind(), common::http::kTransport) << ca.error().Message();
  ASSERT_FALSE(bv);
  EXPECT_EQ(bv.error().Kind(), common::http::kTransport) << bv.error().Message();
  // Nothing in the stub's record means that the connection ended before a request was sent, so the
  // codes did not leave the process.
  EXPECT_TRUE(Sent("/api/ev-code-listener.php").empty());
  EXPECT_TRUE(Sent("/api/v1/km/order/csr-param/").empty());
}

// ---- Brevant ----

TEST_F(EvEnrol, BrevantRoadEnrolsOntoTheToken) {
  // A fixed code without special characters, so that the complete request target can be compared
  // below.
  Append("bv-code", "bv-123");
  Enrolment e(keys, Opts());
  auto params = e.VerifyBVCode("bv-123", a.slot);
  ASSERT_TRUE(params) << params.error().Message();
  EXPECT_EQ(params->CN, "Brevant Test Publisher");
  EXPECT_EQ(params->OU, "Brevant Test OU");
  auto gets = Sent("/api/v1/km/order/csr-param/");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["target"], "/api/v1/km/order/csr-param/?code=bv-123");

  Stream stream;
  auto st = e.ExtractBVCert(a.slot, kPin, stream);
  ASSERT_TRUE(st) << st.error().Message();
  // No message about creating the request here, unlike on the other road: this one reports the key
  // and then the result.
  EXPECT_EQ(States(stream), (std::vector<std::string>{kGen, kDone}));

  auto posts = Sent("/api/v1/km/order/issue-cert");
  ASSERT_EQ(posts.size(), 1u);
  const std::string body = posts[0]["body"];
  ASSERT_TRUE(body.ends_with("}\n")) << body;
  Json issue = Json::parse(body);
  // keyName is the token's label as given in SetUp.
  EXPECT_EQ(issue["keyName"], "alpha");
  EXPECT_EQ(issue["keySerialNumber"], a.serial);
  EXPECT_EQ(issue["keyFips"], "true");
  // The code sent for issuing is the extract_code from the verification reply, not the code the
  // user typed. The stub records the reply as text, so it is parsed a second time.
  EXPECT_EQ(issue["code"], Json::parse(gets[0]["reply"].get<std::string>())["data"]["message"]["extract_code"]);

  // Three certificates labelled "brevant", the key pair under the common name, paired by ID.
  auto objs = Objects(a);
  EXPECT_EQ(Count(objs, "Private Key Object; RSA"), 1);
  EXPECT_EQ(Count(objs, "Certificate Object"), 3);
  for (const auto& o : objs)
    EXPECT_EQ(o.fields.at("label"), o.kind.starts_with("Certificate") ? "brevant" : "Brevant Test Publisher");
  // Just one of the three certificates belongs to the key. The lookup goes by the key's ID, so
  // this checks that the leaf got that ID.
  auto pair = LeafPair(a);
  EXPECT_FALSE(pair.token_key.empty());
  EXPECT_EQ(pair.token_key, pair.cert_key);
  EXPECT_EQ(pair.id, SpkiSha256(pair.cert_key)) << "the ID is the SHA-256 of the public key";
}

// key_algorithm picks the request's signature; the subject's string types follow its characters.
TEST_F(EvEnrol, BrevantRequestForms) {
  // PrintableString has no '&', '*' or Chinese characters, so values with these become UTF8String.
  // The unit comes before the common name. The rows also show that an empty unit stays in the
  // subject as an empty string while an empty common name is left out, that the algorithm name may
  // be in either case, and that "RSA" gives SHA-256.
  struct Row {
    std::string algo, cn, ou;
    const char* signature;
    std::vector<std::string> subject;  // asn1parse lines of the subject values, in order
  } rows[] = {
      {"sha384", "ACME Ltd", "Unit 1", "sha384WithRSAEncryption", {"PRINTABLESTRING   :Unit 1", "PRINTABLESTRING   :ACME Ltd"}},
      {"RSA", "公司", "", "sha256WithRSAEncryption", {"PRINTABLESTRING   :", "UTF8STRING        :公司"}},
      {"sha1", "a&b", "x*y", "sha1WithRSAEncryption", {"UTF8STRING        :x*y", "UTF8STRING        :a&b"}},
      {"SHA256", "", "Only OU", "sha256WithRSAEncryption", {"PRINTABLESTRING   :Only OU"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.algo + " " + row.cn);
    testsupport::SoftHsm fresh;
    auto t = fresh.AddToken("row", kSoPin, kPin);
    dastrin::p11::Manager m;
    m.SetResPath(fresh.bin().string());
    Write("key_algorithm", row.algo);
    // Both files shape the stub's reply to the verification, so they have to be in place before
    // VerifyBVCode is called.
    Write("bv-csr-param.json", Json{{"common_name", row.cn}, {"organizational_unit", row.ou}}.dump());
    Enrolment e(m, Opts());
    ASSERT_TRUE(e.VerifyBVCode(NewBvCode(), t.slot));
    Stream stream;
    auto st = e.ExtractBVCert(t.slot, kPin, stream);
    ASSERT_TRUE(st) << st.error().Message();

    // The rows before have sent requests to the same path, so the last one is this row's.
    const std::string csr = Json::parse(Sent("/api/v1/km/order/issue-cert").back()["body"].get<std::string>())["csr"];
    testsupport::TempDir dir;
    testsupport::WriteBytes(dir / "csr.pem", csr);
    auto verify = RunTool({"openssl", "req", "-in", (dir / "csr.pem").string(), "-noout", "-verify", "-text"});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
    EXPECT_NE(verify.out.find(std::string("Signature Algorithm: ") + row.signature), std::string::npos) << verify.out;
    const std::string parsed = RunTool({"openssl", "asn1parse", "-in", (dir / "csr.pem").string()}).out;
    std::vector<std::string> values;
    // Collects the subject's strings in order of appearance, so a missing, additional or swapped
    // value changes the list.
    static const std::regex value_re("(PRINTABLESTRING|UTF8STRING) +:[^\\n]*");
    for (auto it = std::sregex_iterator(parsed.begin(), parsed.end(), value_re); it != std::sregex_iterator(); ++it)
      values.push_back(it->str());
    // asn1parse pads the type name to a column. Bringing the spaces before the colon to three on
    // both sides keeps the comparison independent of that width.
    for (auto& v : values) v = std::regex_replace(v, std::regex(" +:"), "   :");
    std::vector<std::string> want = row.subject;
    for (auto& v : want) v = std::regex_replace(v, std::regex(" +:"), "   :");
    EXPECT_EQ(values, want) << parsed;
    EXPECT_NE(parsed.find("cont [ 0 ]"), std::string::npos) << "empty attributes element\n" << parsed;
  }
}

// Fault lines carry no step name here, since the verification is the one request made. Each
// failure must also leave nothing behind that an installation could use, which the call after it
// checks.
TEST_F(EvEnrol, BrevantVerificationFailures) {
  struct Row {
    const char* fault;
    bool known;
    std::string error;
  } rows[] = {
      {"", false, "unknown initialization code"},
      {"refuse", true, "expired"},
      {"code-no-entries", true, "the certificate service refused the request (code 5)"},
      {"status500", true, "500 Internal Server Error: oops"},
      {"empty", true, "unexpected end of JSON input"},
      {"badjson", true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    Write("bv-fault", row.fault);
    Enrolment e(keys, Opts());
    // A known code is freshly registered for each row, so an error comes from the fault and not
    // from a code used before.
    auto r = e.VerifyBVCode(row.known ? NewBvCode() : "bv-unknown", a.slot);
    ASSERT_FALSE(r);
    if (!row.error.empty()) {
      EXPECT_EQ(r.error().Message(), row.error);
    }
    Stream s;
    EXPECT_FALSE(e.ExtractBVCert(a.slot, kPin, s));
    EXPECT_TRUE(s.Sent().empty());
  }
  // Keys of another case are the same keys.
  Write("bv-fault", "case");
  Enrolment e(keys, Opts());
  auto r = e.VerifyBVCode(NewBvCode(), a.slot);
  // The same kind of reply is a refusal on the other road, so the two readers cannot share one way
  // of looking up keys.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->CN, "Brevant Test Publisher");
}

TEST_F(EvEnrol, BrevantInstallationOutcomes) {
  const std::string gen_failed = "在UKEY中生成私钥失败，*";
  // The rows differ from the other road in two ways. The progress message comes after the request
  // is signed, so a signing failure shows just the error. And when the service refuses with a
  // message, the stream puts the service's code in front, as in "7: expired", while the returned
  // error is "expired" alone.
  struct Row {
    const char* name;
    const char* bv_fault;
    const char* shim_fail;
    const char* after;
    const char* pin;
    std::string error;
    std::vector<std::string> states;  // "*": the error text
    int certs;  // certificates added with the new key pair; -1: the token is as it was
  } rows[] = {
      {"wrong PIN", "", nullptr, nullptr, "0000", "密码不正确！", {"在UKEY中生成私钥失败，密码不正确！"}, -1},
      {"key ID not set", "", "C_SetAttributeValue", "C_GenerateKeyPair", kPin.c_str(), "", {gen_failed}, -1},
      {"request signing", "", "C_Sign", nullptr, kPin.c_str(), "signer sign failed: ", {"*"}, -1},
      {"token information", "", "C_GetTokenInfo", "C_GenerateKeyPair", kPin.c_str(), "", {kGen}, -1},
      {"refusal", "refuse issue-cert", nullptr, nullptr, kPin.c_str(), "expired", {kGen, "7: expired"}, -1},
      {"non-zero code alone", "code-no-entries issue-cert", nullptr, nullptr, kPin.c_str(),
       "the certificate service refused the request (code 5)", {kGen, "*"}, -1},
      {"500", "status500 issue-cert", nullptr, nullptr, kPin.c_str(), "500 Internal Server Error: oops",
       {kGen, "*"}, -1},
      {"bad JSON", "badjson issue-cert", nullptr, nullptr, kPin.c_str(), "invalid JSON at byte offset ",
       {kGen, "*"}, -1},
      {"private key only", "privkey-only issue-cert", nullptr, nullptr, kPin.c_str(), kNoP7b, {kGen, "*"}, -1},
      {"no certificates", "nocert issue-cert", nullptr, nullptr, kPin.c_str(), kNoP7b, {kGen, "*"}, -1},
      {"another key", "otherkey issue-cert", nullptr, nullptr, kPin.c_str(),
       "the issued certificate does not carry the key generated on the USB key", {kGen, "*"}, -1},
      {"import", "", "C_CreateObject", nullptr, kPin.c_str(), "create cert object fail : ", {kGen, "*"}, -1},
      {"import of the second certificate", "", "C_CreateObject", "C_CreateObject", kPin.c_str(),
       "create cert object fail : ", {kGen, "*"}, -1},
      {"hostile refusal", "hostile issue-cert", nullptr, nullptr, kPin.c_str(), "denied", {kGen, "9: *"}, -1},
      {"other PEM block", "twopem issue-cert", nullptr, nullptr, kPin.c_str(), "", {kGen, kDone}, 3},
      {"upper-case keys", "case issue-cert", nullptr, nullptr, kPin.c_str(), "", {kGen, kDone}, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::SoftHsm fresh;
    auto t = SeededToken(fresh);
    // Taken before the enrolment object touches the token; the comparison at the end of the row
    // refers to it.
    const auto before = Kinds(fresh, t);
    dastrin::p11::Manager m;
    m.SetResPath(fresh.bin().string());
    Enrolment e(m, Opts());
    // The verification has to go through in each row, so the fault is off here and set for the
    // issuing step afterwards.
    Write("bv-fault", "");
    ASSERT_TRUE(e.VerifyBVCode(NewBvCode(), t.slot));
    Write("bv-fault", row.bv_fault);
    if (row.shim_fail) fresh.shim().Fail(row.shim_fail, CKR_DEVICE_ERROR, row.after);
    Stream stream;
    auto st = e.ExtractBVCert(t.slot, row.pin, stream);
    fresh.shim().Fail(nullptr, 0, nullptr);
    std::vector<std::string> want = row.states;
    if (row.states.back() == kDone) {
      ASSERT_TRUE(st) << st.error().Message();
    } else if (st) {
      ADD_FAILURE() << "the installation succeeded";
    } else {
      EXPECT_TRUE(st.error().Message().starts_with(row.error)) << st.error().Message();
      for (auto& s : want)
        if (auto star = s.find('*'); star != std::string::npos) s.replace(star, 1, st.error().Message());
      // Server text reaches the user capped, without control characters.
      EXPECT_LT(st.error().Message().size(), 2048u);
      EXPECT_EQ(st.error().Message().find_first_of("\x1b\x07\r\n"), std::string::npos) << st.error().Message();
    }
    EXPECT_EQ(States(stream), want);
    // The key pair must be gone after a failure at any step, including one after the first
    // certificate was stored, and the seeded objects must still be there.
    EXPECT_EQ(Kinds(fresh, t), row.certs < 0 ? before : WithEnrolment(before, row.certs));
  }
}

// A call that ends while the peer holds its request (the client went away, or dastrin's stop cut its calls
// off) ends the request at once, and the key pair made for it goes with it.
TEST_F(EvEnrol, ACancelledInstallationRemovesItsKeyPair) {
  // The same course is run on both roads; the row names the file that makes the stub hold its
  // reply and the step at which it does so.
  struct Row {
    const char* name;
    bool brevant;
    const char* fault_file;
    const char* step;
  } rows[] = {
      {"outside CA", false, "ev-fault", "createCertificate"},
      {"Brevant", true, "bv-fault", "issue-cert"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::SoftHsm fresh;
    auto t = SeededToken(fresh);
    const auto before = Kinds(fresh, t);
    dastrin::p11::Manager m;
    m.SetResPath(fresh.bin().string());
    Enrolment e(m, Opts());  // the requests' own deadline is 60 s
    if (row.brevant) {
      VerifyBv(e, t);
    } else {
      VerifyCa(e, t);
    }
    // The stub leaves this file once it holds a request. One from an earlier row would make held()
    // true too soon.
    fs::remove(state() / "waiting");
    Write(row.fault_file, std::string("slow ") + row.step);
    Stream stream;
    const auto start = std::chrono::steady_clock::now();
    // The installation blocks until its request ends, so it runs on its own thread while this one
    // waits for the stub and then cancels.
    auto install = std::async(std::launch::async, [&] {
      return row.brevant ? e.ExtractBVCert(t.slot, kPin, stream) : e.ExtractToToken(t.slot, kPin, stream);
    });
    // Once the stub holds the request, the call is cut off.
    auto held = [&] {
      // The whole content is compared, line feed included, so a file that exists but is not yet
      // fully written does not count.
      return fs::exists(state() / "waiting") && testsupport::ReadBytes(state() / "waiting") == std::string(row.step) + "\n";
    };
    while (!held() && std::chrono::steady_clock::now() - start < 60s) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(held());
    // Cancels the stream and nothing else; the installation has to notice it while it waits for
    // the peer.
    stream.Cancel();
    auto st = install.get();
    Write(row.fault_file, "");
    // Not an ASSERT, so that the token is still compared with its earlier state when this check
    // fails.
    EXPECT_FALSE(st) << "the installation ran on to the stub's reply";
    if (!st) {
      EXPECT_EQ(st.error().Kind(), common::http::kTransport) << st.error().Message();
      EXPECT_NE(st.error().Message().find("request cancelled"), std::string::npos) << st.error().Message();
    }
    // The bound is below the requests' own 60 s deadline, so passing it shows that the
    // cancellation ended the request and not the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the request ran on to the stub's reply";
    EXPECT_EQ(Kinds(fresh, t), before);
  }
}

// Codes, extract codes, PINs and reply bodies never reach the log, whatever its level.
TEST_F(EvEnrol, SecretsStayOutOfTheLog) {
  // The sink writes into this stream by reference, so the stream must outlive the logger's use as
  // the default.
  std::ostringstream log;
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  // The lowest level, so that no message is filtered out before it can be searched.
  logger->set_level(spdlog::level::trace);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  std::string ca_code, bv_code;
  {
    Enrolment e(keys, Opts());
    ca_code = NewCaCode();
    ASSERT_TRUE(e.Verify(ca_code));
    ASSERT_TRUE(e.VerifyWithTokenInfo(ca_code, a.slot));
    Stream s;
    ASSERT_TRUE(e.ExtractToToken(a.slot, kPin, s));
    bv_code = NewBvCode();
    ASSERT_TRUE(e.VerifyBVCode(bv_code, b.slot));
    // A wrong PIN first, to see that a refused one is not logged either. The refusal does not use
    // up the verification: the next line succeeds without a new one.
    EXPECT_FALSE(e.ExtractBVCert(b.slot, "WRONG-PIN-3390", s));
    ASSERT_TRUE(e.ExtractBVCert(b.slot, kPin, s));
  }
  // The earlier logger comes back before the text is read, so the checks below do not add to it.
  spdlog::set_default_logger(previous);
  const std::string text = log.str();
  // Proves that the capture worked; with an empty log the searches for secrets below would pass
  // without showing anything.
  EXPECT_NE(text.find("bvCode: "), std::string::npos) << text;
  // The extract code is chosen by the stub, so it is taken from the recorded reply.
  const std::string extract =
      Json::parse(Sent("/api/v1/km/order/csr-param/").back()["reply"].get<std::string>())["data"]["message"]["extract_code"];
  // Whole replies would show their member names.
  for (const std::string& secret : {ca_code, bv_code, extract, kPin, std::string("WRONG-PIN-3390"),
                                    std::string("sub_message"), std::string("maxFailedPasswordAttempts")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

// ---- Readers of the certificates ----

TEST(EvCertificates, BrevantTextsGiveCaCertificatesFirst) {
  auto pki = testpki::Make();
  // Two certificates in one text, intermediate before root. The result must keep that order and
  // put the certificate from the second argument last, although it is the leaf.
  const std::string ca = testpki::CertPem(pki.intermediate.cert.get()) + testpki::CertPem(pki.root.cert.get());
  auto certs = dastrin::evcert::parseBVCert(ca, testpki::CertPem(pki.leaf_rsa.cert.get()));
  ASSERT_TRUE(certs) << certs.error().Message();
  ASSERT_EQ(certs->size(), 3u);
  // Compared by DER content because the parser returns certificate objects of its own.
  EXPECT_EQ(testpki::CertDer((*certs)[0].get()), testpki::CertDer(pki.intermediate.cert.get()));
  EXPECT_EQ(testpki::CertDer((*certs)[1].get()), testpki::CertDer(pki.root.cert.get()));
  EXPECT_EQ(testpki::CertDer((*certs)[2].get()), testpki::CertDer(pki.leaf_rsa.cert.get()));
  // A block that claims to be a certificate and is not fails the whole reply.
  auto broken = dastrin::evcert::parseBVCert("-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n", "");
  EXPECT_FALSE(broken);
}

}  // namespace
