// The stub's operator endpoints driven over HTTP with OpenSSL on the client side, and the field checks of the
// package signing routes, which need an operator.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/cab/cab.h"
#include "common/hex.h"
#include "common/strings.h"
#include "common/http/client.h"
#include "common/msi/msi.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"
#include "tests/tools/mirelle-stub/operator_client.h"

namespace fs = std::filesystem;
namespace http = common::http;
using stubtest::AuthCode;
using stubtest::CsrPem;
using namespace std::string_literals;

namespace {

// Drives a fresh stub process in every test as a client would: it reads the install token from the
// state folder, has a certificate issued for a generated key, and sends requests with codes made
// by that key. Issuing comes first, because it creates the operator record Op1 that the later
// requests name. The cases sit in tables built around a valid request, with rows that change one
// thing and expect a refusal. Now gives the current time in whole seconds since the epoch as
// decimal text, moved by offset, so Now(-3600) is an hour ago.
std::string Now(long offset = 0) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      offset);
}

// Members are destroyed in reverse order, so dir_ must stay declared before stub_: the process
// object then goes before the folder that holds its state.
class StubOperator : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<testsupport::StubProcess>("mirelle-stub", dir_ / "state");
    // The token is sent as exact text, so the line end of its file has to be cut off before use.
    token_ = testsupport::ReadBytes(stub_->state() / "install-token");
    while (!token_.empty() && token_.back() == '\n') token_.pop_back();
  }
  // A failed transfer is recorded without ending the test, and the caller gets a default Response,
  // so its own checks still run.
  http::Response Post(const std::string& path, const http::Form& form) {
    auto r = http::Client().PostForm(stub_->url() + path, form);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : http::Response{};
  }
  // err_code and err_msg of a test reply.
  std::pair<int, std::string> Test(const std::string& authcode, const std::string& op, const std::string& ts) {
    // This route answers a refused code with status 200 as well; the verdict is in err_code, where
    // 0 means accepted.
    auto r = Post("/api/operator/test", {{"authcode", authcode}, {"operator", op}, {"timestamp", ts}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    // Parsing is told not to throw, so a body that is not JSON ends up here. The value -1 stands
    // for that and for an absent err_code, so neither can pass for the 0 of success.
    if (!j.is_object()) return {-1, r.body};
    return {j.value("err_code", -1), j.value("err_msg", "")};
  }
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::StubProcess> stub_;
  std::string token_;
};

TEST_F(StubOperator, IssuesOnlyForTheInstallToken) {
  auto key = testpki::GenerateRsa();
  auto small = testpki::GenerateRsa(1024);
  struct Case {
    std::string what;
    http::Form form;
    int status;
  };
  // The valid row comes last, so the record count after the loop also shows that the refused
  // requests before it stored nothing.
  std::vector<Case> cases = {
      {"wrong token", {{"csr", CsrPem(key.get())}, {"token", token_ + "x"}}, 400},
      {"empty token", {{"csr", CsrPem(key.get())}, {"token", ""}}, 400},
      {"no csr", {{"token", token_}}, 400},
      {"garbage csr", {{"csr", "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n"},
                       {"token", token_}}, 400},
      {"short key", {{"csr", CsrPem(small.get())}, {"token", token_}}, 400},
      {"good", {{"csr", CsrPem(key.get())}, {"token", token_}}, 200},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/gen_operate_cert", c.form);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // The token is never echoed back.
    EXPECT_EQ(r.body.find(token_), std::string::npos) << c.what;
    if (c.status != 200) continue;
    // The reply is the certificate in DER. d2i_X509 moves the pointer it is given past what it
    // read, so it gets a variable of its own.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(r.body.data());
    testpki::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(r.body.size())), testpki::CertFree{});
    ASSERT_TRUE(cert);
    // EVP_PKEY_eq can also return negative values for keys it cannot compare, so the result is
    // held against 1 and not just tested for being nonzero.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
    char buf[256];
    X509_NAME_oneline(X509_get_issuer_name(cert.get()), buf, sizeof buf);
    EXPECT_NE(std::string(buf).find("talvex"), std::string::npos) << buf;
  }
  // One record per issued certificate.
  auto records = nlohmann::json::parse(testsupport::ReadBytes(stub_->state() / "operators.json"));
  // The ASSERT guards the index below: with no record, reading records[0] would not be valid.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["name"], "Op1");
}

// Only key is enrolled; other never gets a certificate, so a code made with it is well formed but
// belongs to no operator.
TEST_F(StubOperator, ChecksAuthenticationCodes) {
  auto key = testpki::GenerateRsa();
  auto other = testpki::GenerateRsa();
  ASSERT_EQ(Post("/api/gen_operate_cert", {{"csr", CsrPem(key.get())}, {"token", token_}}).status, 200);

  // The timestamp is both a form field and the text that is signed, so a code fits only the
  // timestamp it was made over.
  std::string ts = Now();
  std::string good = AuthCode(key.get(), ts);
  // The same signature bytes in other letters: a decoder that ignored case would accept them, and
  // the stub must not.
  std::string upper = good;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string big_endian;  // the conventional byte order is not what the client sends
  // Takes the digit pairs from the end, keeping the two digits of a byte in order: aabbcc becomes
  // ccbbaa. Reversing single characters would swap the digits within each byte as well.
  for (size_t i = good.size(); i >= 2; i -= 2) big_endian += good.substr(i - 2, 2);
  struct Case {
    std::string what;
    std::string code, op, ts;
    bool ok;
  };
  // The s suffix keeps the NUL inside the operator name; a plain literal would be cut at it and
  // repeat the second row. The row for another payload uses a time one second ahead, which is
  // recent enough, so that it is the code that fails and not the age.
  std::vector<Case> cases = {
      {"good, name with its NUL", good, "Op1\0"s, ts, true},
      {"good, plain name", good, "Op1", ts, true},
      {"other key", AuthCode(other.get(), ts), "Op1\0"s, ts, false},
      {"most significant byte first", big_endian, "Op1\0"s, ts, false},
      {"upper-case hex", upper, "Op1\0"s, ts, false},
      {"other payload", good, "Op1\0"s, Now(1), false},
      {"unknown operator", good, "Op9\0"s, ts, false},
      {"stale timestamp", AuthCode(key.get(), Now(-3600)), "Op1\0"s, Now(-3600), false},
      {"not a number", AuthCode(key.get(), "abc"), "Op1\0"s, "abc", false},
      {"odd hex", good.substr(1), "Op1\0"s, ts, false},
  };
  for (const auto& c : cases) {
    auto [code, msg] = Test(c.code, c.op, c.ts);
    if (c.ok) EXPECT_EQ(code, 0) << c.what << ": " << msg;
    else EXPECT_NE(code, 0) << c.what;
  }
  // A missing field is a malformed request and gets status 400, not 200 with an err_code. Test
  // expects 200, so this request goes through Post.
  auto missing = Post("/api/operator/test", {{"authcode", good}, {"timestamp", ts}});
  EXPECT_EQ(missing.status, 400);
}

// The signing routes of cabinets, installers (/api/sign types 8 and 7) and catalogs (/api/sign_with_upload)
// take a request only when every field is there once, in its client's form, and agrees with the rest.
TEST_F(StubOperator, PackageSigningRoutesCheckEveryField) {
  auto key = testpki::GenerateRsa();
  ASSERT_EQ(Post("/api/gen_operate_cert", {{"csr", CsrPem(key.get())}, {"token", token_}}).status, 200);
  const std::string cert_hash = testsupport::ReadLine(stub_->state() / "signer.sha1");
  // Any 32 bytes will do, the length of a SHA-256 digest: these routes receive content built
  // around a digest and never the package itself.
  const std::string digest(32, '\x5c');
  const auto view = [](const std::string& s) { return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  // Both values wrap the same digest, one in the cabinet form and one in the installer form, so
  // each is a well-formed wrong answer for the other type.
  const std::string cab_data = common::HexLower(common::cab::IndirectData(EVP_sha256(), view(digest)).value());
  const std::string msi_data = common::HexLower(common::msi::IndirectData(EVP_sha256(), view(digest)).value());
  // Stands for the SHA-1 of the input file. On the signing routes the authentication code is made
  // over this hash, not over a timestamp.
  const std::string sha1(40, 'e');

  struct Bad {
    std::string name;
    std::string key, value;  // a member set to another value; "-" removes it, "+" adds it again
    int status;
    // Text the reply must contain. An empty string is found in any body, so such a row checks the
    // status alone.
    std::string says;
  };
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The form's members as a case spoils them: its key dropped ("-"), sent twice ("+") or set to its value.
  auto spoiled = [](const Fields& m, const Bad* bad) {
    // With a null bad the members come out unchanged, as they do when its key names none of them.
    // For key name and value "+", the member is emitted twice with its valid value, so only the
    // repetition is wrong.
    Fields out;
    for (const auto& [k, v] : m) {
      if (bad && bad->key == k && bad->value == "-") continue;
      out.emplace_back(k, bad && bad->key == k && bad->value != "+" ? bad->value : v);
      if (bad && bad->key == k && bad->value == "+") out.emplace_back(k, v);
    }
    return out;
  };
  auto send = [](const http::Request& q) {
    auto r = http::Client().Do(q);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : http::Response{};
  };
  // Builds a complete valid request for one type and dgst, then lets bad spoil one member. The
  // path can be replaced because other signing routes are sent the same set of fields.
  auto digest_form = [&](const std::string& type, const std::string& dgst, const Bad* bad,
                         const std::string& path = "/api/sign") {
    Fields m = {
        {"ac", "false"},         {"authcode", AuthCode(key.get(), sha1)}, {"cert_hash", cert_hash},
        {"desc", "a b"},         {"desc_url", ""},                        {"dgst", dgst},
        {"dgst_algo", "sha256"}, {"dual_sign", "false"},                  {"hash", sha1},
        {"md5", std::string(32, 'd')}, {"name", "in.pkg"},                {"no_timestamp", "true"},
        {"operator", "Op1"},     {"random", ""},                          {"size", "4096"},
        {"ts", "Orvalmark"},     {"type", type}};
    http::Form f;
    for (const auto& [k, v] : spoiled(m, bad)) f.Add(k, v);
    http::Request q;
    q.method = "POST";
    q.url = stub_->url() + path;
    // The body is encoded here and sent through Do rather than PostForm, so its content type has
    // to be stated by hand.
    q.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    q.cookies = {{"lang", "en-us"}};
    q.body = f.Encode();
    return send(q);
  };
  // Faults of form or content expect 400, while an operator or code that does not authenticate
  // expects 403. In the last row the code is a genuine signature by the right key, but over forty
  // f digits while the hash field holds forty e digits.
  const std::vector<Bad> digest_bad = {
      {"no random", "random", "-", 400, "form fields must be"},
      {"name twice", "name", "+", 400, "form fields must be"},
      {"dual_sign not a boolean", "dual_sign", "1", 400, "dual_sign must be true or false"},
      {"no_timestamp not a boolean", "no_timestamp", "True", 400, "no_timestamp must be true or false"},
      {"ac empty", "ac", "", 400, "ac must be true or false"},
      {"negative size", "size", "-4096", 400, "size must be a decimal number"},
      {"hash in capitals", "hash", std::string(40, 'E'), 400, "hash must be 40 lower-case hex digits"},
      {"short md5", "md5", std::string(31, 'd'), 400, "md5 must be 32 lower-case hex digits"},
      {"name with a folder", "name", "../in.pkg", 400, "base name"},
      {"ts on two lines", "ts", "a\nb", 400, "ts holds a line break"},
      {"algorithm other than the digest's", "dgst_algo", "sha1", 400, "dgst_algo does not match the digest"},
      {"unknown algorithm", "dgst_algo", "md4", 400, "dgst_algo does not match the digest"},
      {"odd dgst", "dgst", "abc", 400, "dgst must be lower-case hex"},
      {"another certificate", "cert_hash", std::string(40, '0'), 400, ""},
      {"another operator", "operator", "Op2", 403, "operator authentication failed"},
      {"code over another file", "authcode", AuthCode(key.get(), std::string(40, 'f')), 403,
       "operator authentication failed"},
  };
  // Each type is tried with its own content and with that of the other. Both are valid in
  // themselves, so a refusal of the second can only come from the type.
  for (const auto& [type, own, other] : {std::tuple{"8", cab_data, msi_data}, std::tuple{"7", msi_data, cab_data}}) {
    SCOPED_TRACE(std::string("type ") + type);
    auto good = digest_form(type, own, nullptr);
    EXPECT_EQ(good.status, 200) << good.body;
    EXPECT_FALSE(good.body.empty());
    auto wrong = digest_form(type, other, nullptr);
    EXPECT_EQ(wrong.status, 400) << wrong.body;
    EXPECT_NE(wrong.body.find("dgst is not"), std::string::npos) << wrong.body;
    // The spoiled rows keep the type's own content, except where dgst itself is the member
    // changed, so the same table serves both types.
    for (const auto& b : digest_bad) {
      SCOPED_TRACE(b.name);
      auto r = digest_form(type, own, &b);
      EXPECT_EQ(r.status, b.status) << r.body;
      EXPECT_NE(r.body.find(b.says), std::string::npos) << r.body;
    }
  }

  // A dgst of 1 MiB or more (the signature file of a JAR of 10,000 entries) reaches every route whole: the
  // JAR route signs it, the others read it and refuse its content, not its form.
  std::string sf = "Signature-Version: 1.0\r\nSHA-256-Digest-Manifest-Main-Attributes: " + std::string(44, 'A') +
                   "\r\nSHA-256-Digest-Manifest: " + std::string(44, 'B') + "\r\n\r\n";
  // An entry takes 92 to 95 bytes, so 10,000 of them make about 949,000 bytes. That is still below
  // 1 MiB; the hexadecimal form doubles it to about 1.9 million characters, which the ASSERT below
  // confirms.
  for (int i = 0; i < 10000; ++i)
    sf += "Name: com/example/C" + std::to_string(i) + ".class\r\nSHA-256-Digest: " + std::string(44, 'C') + "\r\n\r\n";
  const std::string large = common::HexLower(sf);
  ASSERT_GE(large.size(), 1u << 20);
  // The columns are the type, the route, the expected status and how the reply must begin.
  const std::vector<std::tuple<std::string, std::string, int, std::string>> large_cases = {
      {"4", "/api/sign_v2", 200, ""},
      {"15", "/api/sign_v2", 400, "dgst is not a content digest of dgst_algo"},
      {"6", "/api/sign", 400, "dgst: "},
      {"8", "/api/sign", 400, "dgst: "},
      {"7", "/api/sign", 400, "dgst: "},
      {"16", "/api/sign_pdf", 400, "dgst is not a sha256 digest"},
  };
  for (const auto& [type, path, status, says] : large_cases) {
    SCOPED_TRACE("large dgst, type " + type);
    auto r = digest_form(type, large, nullptr, path);
    // Failure messages show at most 300 bytes of the body, which keeps the log readable if a reply
    // is long.
    EXPECT_EQ(r.status, status) << r.body.substr(0, 300);
    // The text must open the reply here, not just occur in it. The empty text of the signed row
    // matches any start.
    EXPECT_TRUE(r.body.starts_with(says)) << r.body.substr(0, 300);
  }

  // The catalog upload: a multipart form whose fields describe the file it carries.
  const std::string catalog = testsupport::Catalog("hello.exe");
  testsupport::WriteBytes(dir_ / "up" / "in.cat", catalog);
  // The same bytes as in.cat under another name, so that sending it leaves the size and hashes
  // right and only the name wrong.
  testsupport::WriteBytes(dir_ / "up" / "other.cat", catalog);
  // Content for the case that sends the hash member as a file part.
  testsupport::WriteBytes(dir_ / "up" / "hash.txt", "x");
  auto hex = [](const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return common::HexLower(std::string_view(reinterpret_cast<char*>(out), n));
  };
  // As in Bad; the key "file" names the file to send, "extra", "query" and "cookie" spoil the rest.
  auto upload = [&](const Bad& u) {
    // Only the key "file" changes which file is sent; the name field stays in.cat, so the two
    // disagree in that case.
    const fs::path file = dir_ / "up" / (u.key == "file" ? u.value : "in.cat");
    // The file is read again on every call, so size, hashes and authentication code follow its
    // present content. The last check relies on this when it overwrites in.cat.
    const std::string bytes = testsupport::ReadBytes(file);
    const Fields m = {
        {"iscat", "true"},      {"dgst_algo", "sha256"}, {"name", "in.cat"},  {"size", std::to_string(bytes.size())},
        {"hash", hex(EVP_sha1(), bytes)}, {"dual_sign", "false"}, {"ac", "false"}, {"desc", ""}, {"desc_url", ""},
        {"ts", "Orvalmark"},    {"no_timestamp", "true"}, {"operator", "Op1"}, {"cert_hash", cert_hash},
        {"authcode", AuthCode(key.get(), hex(EVP_sha1(), bytes))}, {"md5", hex(EVP_md5(), bytes)}};
    http::Request q;
    q.method = "POST";
    q.url = stub_->url() + "/api/sign_with_upload" + (u.key == "query" ? "?x=1" : "");
    q.cookies = {{"lang", "en-us"}};
    if (u.key == "cookie") q.cookies.clear();
    // Keys such as "file", "extra", "query" and "cookie" match no member in the list, so spoiled
    // returns it whole for them and the lines around this loop do the spoiling.
    for (const auto& [k, v] : spoiled(m, &u)) {
      // By now the member's value has been replaced by the marker text "as a file"; here the
      // marker turns the member into a file part in place of a plain value.
      if (u.key == k && v == "as a file") q.parts.push_back({.name = k, .file = dir_ / "up" / "hash.txt"});
      else q.parts.push_back({.name = k, .value = v});
    }
    if (u.key == "extra") q.parts.push_back({.name = "zz", .value = "1"});
    // The part's filename is the whole path, while the name field holds the base name alone. The
    // first row shows that the stub accepts the two as agreeing.
    q.parts.push_back({.name = "file", .file = file, .filename = file.string()});
    return send(q);
  };
  // In the row with another file's hash the code is still made over the true hash. Its 400, where
  // a failed code gives 403, shows that the hash is compared with the file before the code can
  // decide the outcome.
  const std::vector<Bad> uploads = {
      {"as the client sends it", "", "", 200, ""},
      {"no ts", "ts", "-", 400, "form fields must be"},
      {"an extra member", "extra", "", 400, "form fields must be"},
      {"name twice", "name", "+", 400, "form fields must be"},
      {"hash sent as a file", "hash", "as a file", 400, "only the member file is a file"},
      {"a query", "query", "", 400, "no query parameters"},
      {"no lang cookie", "cookie", "", 400, "lang cookie is missing"},
      {"not marked a catalog", "iscat", "false", 400, "only catalog files are signed by upload"},
      {"size of another file", "size", "12", 400, "size is not the file's size"},
      {"hash of another file", "hash", sha1, 400, "hash is not the SHA-1 of the file"},
      {"md5 of another file", "md5", std::string(32, 'd'), 400, "md5 is not the MD5 of the file"},
      {"name with a folder", "name", "up/in.cat", 400, "name must be the input's base name"},
      {"name of another file", "file", "other.cat", 400, "name is not the uploaded file's name"},
      {"ts on two lines", "ts", "a\r\nb", 400, "ts holds a line break"},
      {"ac not a boolean", "ac", "yes", 400, "ac is not a boolean"},
      {"unknown algorithm", "dgst_algo", "md4", 400, "unknown dgst_algo"},
      {"another operator", "operator", "Op2", 403, "operator authentication failed"},
      {"another certificate", "cert_hash", std::string(40, '0'), 400, ""},
  };
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.name);
    auto r = upload(u);
    EXPECT_EQ(r.status, u.status) << r.body;
    EXPECT_NE(r.body.find(u.says), std::string::npos) << r.body;
  }
  // A file that is no catalog, named and hashed as it is.
  testsupport::WriteBytes(dir_ / "up" / "in.cat", "not a catalog");
  // Since upload derives the size, hashes and code from the new bytes, every field agrees with the
  // file, and its content is the one thing left to refuse.
  auto junk = upload({"not a catalog", "", "", 400, ""});
  EXPECT_EQ(junk.status, 400) << junk.body;
}

}  // namespace

namespace {

// The certificate-list form of /api/get_cert_pem (dastrin's): every field checked, the operator's name,
// thumbprint and code agreeing; a good request gets the signer's certificate as JSON.
TEST_F(StubOperator, CertificateListFormChecksEveryField) {
  auto key = testpki::GenerateRsa();
  auto other = testpki::GenerateRsa();
  ASSERT_EQ(Post("/api/gen_operate_cert", {{"csr", CsrPem(key.get())}, {"token", token_}}).status, 200);
  auto records = nlohmann::json::parse(testsupport::ReadBytes(stub_->state() / "operators.json"));
  // In this form cert_hash is the thumbprint of the operator's own certificate, not of the
  // signer's as on the signing routes. The record keeps it in capitals, which is why the
  // lower-case row differs from it.
  const std::string op_sha1 = records[0]["sha1"];
  const std::string ts = Now();
  const std::string code = AuthCode(key.get(), ts);
  // Changes replace or add members, and drop is applied last, so it wins over a change to the same
  // key. The map holds a key once, which means this helper cannot produce repeated members.
  auto form = [&](std::vector<std::pair<std::string, std::string>> change, const std::string& drop = "") {
    std::map<std::string, std::string> m = {{"authcode", code},   {"cert_hash", op_sha1}, {"first", "1"},
                                            {"need_cert_source", "true"}, {"operator", "Op1"}, {"timestamp", ts}};
    for (auto& [k, v] : change) m[k] = v;
    if (!drop.empty()) m.erase(drop);
    http::Form f;
    for (const auto& [k, v] : m) f.Add(k, v);
    return f;
  };
  struct Case {
    std::string what;
    http::Form form;
    bool ok;
  };
  // The stale row signs its old timestamp with the right key, so its code is of the proper kind
  // and the age is what counts against it.
  const std::vector<Case> cases = {
      {"good", form({}), true},
      {"first not 1", form({{"first", "true"}}), false},
      {"need_cert_source not true", form({{"need_cert_source", "1"}}), false},
      {"another operator's thumbprint", form({{"cert_hash", std::string(40, 'A')}}), false},
      {"lower-case thumbprint", form({{"cert_hash", common::AsciiLower(op_sha1)}}), false},
      {"unknown operator", form({{"operator", "Op2"}}), false},
      {"code of another key", form({{"authcode", AuthCode(other.get(), ts)}}), false},
      {"stale timestamp", form({{"timestamp", Now(-3600)}, {"authcode", AuthCode(key.get(), Now(-3600))}}), false},
      {"missing field", form({}, "need_cert_source"), false},
      {"extra field", [&] { auto f = form({}); f.Add("zzz", "1"); return f; }(), false},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/get_cert_pem", c.form);
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.what << ": " << r.body;
    // A refusal has to be a JSON object too. A reply without err_code reads as -99, so it counts
    // as refused and fails the row that should succeed.
    EXPECT_EQ(j.value("err_code", -99) == 0, c.ok) << c.what << ": " << r.body;
    if (!c.ok) continue;
    // Checked with ASSERT because the lines below index the first entry.
    ASSERT_TRUE(j["data"].is_array() && j["data"].size() == 1) << r.body;
    EXPECT_EQ(j["data"][0]["type"], "soft");
    EXPECT_EQ(j["data"][0]["hash"], testsupport::ReadLine(stub_->state() / "signer.sha1"));
    // The thumbprint is computed again from the PEM text, so the test shows that the certificate
    // sent is the signer's and not merely that the hash beside it is right.
    auto cert = testpki::LoadCertPem(j["data"][0]["pem"]);
    ASSERT_TRUE(cert);
    EXPECT_EQ(testpki::Sha1Thumbprint(cert.get()), testsupport::ReadLine(stub_->state() / "signer.sha1"));
  }
}

}  // namespace
