#include "talvex/formats/operator/certstore.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/process.h"
#include "platform/keys.h"
#include "tests/talvex/formats/operator/fixture.h"

namespace cs = talvex::certstore;
using namespace std::string_literals;

namespace {

TEST(UTF16BytesToString, DecodesBothOrders) {
  struct Case {
    std::string bytes;
    cs::ByteOrder order;
    std::string want;
  };
  std::vector<Case> cases = {
      {"O\0p\0001\0\0\0"s, cs::ByteOrder::LittleEndian, "Op1\0"s},
      {"\0O\0p"s, cs::ByteOrder::BigEndian, "Op"},
      {"\x2D\x4E\x87\x65"s, cs::ByteOrder::LittleEndian, "中文"},
      {"\x3D\xD8\x00\xDE"s, cs::ByteOrder::LittleEndian, "\xF0\x9F\x98\x80"},  // surrogate pair
      {"\x3D\xD8\x41\x00"s, cs::ByteOrder::LittleEndian, "\xEF\xBF\xBD" "A"},  // unpaired high surrogate
      {"\x00\xDC"s, cs::ByteOrder::LittleEndian, "\xEF\xBF\xBD"},             // lone low surrogate
      {"A\0B"s, cs::ByteOrder::LittleEndian, "A\xEF\xBF\xBD"},                 // odd final byte
      {"", cs::ByteOrder::LittleEndian, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cs::UTF16BytesToString(optest::Bytes(c.bytes), c.order), c.want);
}

TEST(ContainerName, TwelveDigitsOfLocalTime) {
  testsupport::ScopedEnv tz("TZ", "UTC");
  tzset();
  EXPECT_EQ(cs::ContainerName(1604063919), "talvex container201030131839");
}

class CertStoreTest : public optest::PlatformRoot {
 protected:
  void Import(const testpki::Identity& id) {
    auto der = testpki::CertDer(id.cert.get());
    auto key = optest::KeyDer(id.key.get());
    auto r = cs::ImportCertAndKey(optest::Bytes(der), optest::Bytes(key));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Imports in separate seconds, so that the container names differ in their time.
  void ImportInNewSecond(const testpki::Identity& id) {
    std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Import(id);
  }
  std::string Found(const std::string& word) {
    auto f = cs::FindCertByIssuer(word);
    if (!f) return "error: " + f.error().Message();
    std::string name = f->second;
    cs::FreeCert(f->first);
    return name;
  }
  optest::OperatorIssuer issuer_;
};

TEST_F(CertStoreTest, FindsTheNewestOperatorCertificate) {
  std::time_t now = std::time(nullptr);
  auto older = issuer_.Issue("Old", now - 7200);
  auto tie_first = issuer_.Issue("TieFirst", now - 3600);
  auto tie_second = issuer_.Issue("TieSecond", now - 3600);
  optest::OperatorIssuer other("Unrelated CA");
  auto unrelated = other.Issue("Unrelated", now);

  Import(tie_first);
  Import(older);
  Import(tie_second);
  Import(unrelated);
  // Equal not-before times: the one enumerated first wins; the issuer word matches in any letter case.
  EXPECT_EQ(Found("talvex"), "TieFirst\0"s);
  EXPECT_EQ(Found("TALVEX operator"), "TieFirst\0"s);
  EXPECT_EQ(Found("unrelated"), "Unrelated\0"s);

  // A later not-before wins even when it is enumerated last.
  auto newest = issuer_.Issue("Op1", now - 60);
  Import(newest);
  EXPECT_EQ(Found("talvex"), "Op1\0"s);

  auto missing = Found("nobody");
  EXPECT_EQ(missing.rfind("error: certificate nobody don't exist,  ", 0), 0u) << missing;
  EXPECT_GT(missing.size(), std::string("error: certificate nobody don't exist,  ").size());
}

TEST_F(CertStoreTest, SignsWithTheImportedKeyLeastSignificantByteFirst) {
  auto op = issuer_.Issue("Op1", std::time(nullptr) - 60);
  Import(op);
  auto f = cs::FindCertByIssuer("talvex");
  ASSERT_TRUE(f) << f.error().Message();
  std::string payload = "1700000000";
  auto sig = cs::SignByCert(f->first, optest::Bytes(payload));
  cs::FreeCert(f->first);
  ASSERT_TRUE(sig) << sig.error().Message();
  ASSERT_EQ(sig->size(), 256u);

  // Reversed, it is the conventional signature: openssl verifies it with the certificate's public key.
  std::string reversed(sig->rbegin(), sig->rend());
  testsupport::WriteBytes(dir_ / "sig.bin", reversed);
  testsupport::WriteBytes(dir_ / "payload", payload);
  testsupport::WriteBytes(dir_ / "op.pem", testpki::CertPem(op.cert.get()));
  auto pub = common::RunProcess({"openssl", "x509", "-in", (dir_ / "op.pem").string(), "-pubkey", "-noout"});
  ASSERT_TRUE(pub);
  testsupport::WriteBytes(dir_ / "pub.pem", pub->out);
  auto v = common::RunProcess({"openssl", "dgst", "-sha1", "-verify", (dir_ / "pub.pem").string(), "-signature",
                               (dir_ / "sig.bin").string(), (dir_ / "payload").string()});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->exit_code, 0) << v->out << v->err;
  // As sent, least significant byte first, it does not verify.
  testsupport::WriteBytes(dir_ / "sig.bin", std::string(sig->begin(), sig->end()));
  auto v2 = common::RunProcess({"openssl", "dgst", "-sha1", "-verify", (dir_ / "pub.pem").string(), "-signature",
                                (dir_ / "sig.bin").string(), (dir_ / "payload").string()});
  ASSERT_TRUE(v2);
  EXPECT_NE(v2->exit_code, 0);
}

TEST_F(CertStoreTest, ReimportPointsAtTheNewContainer) {
  auto op = issuer_.Issue("Op1", std::time(nullptr) - 60);
  Import(op);
  auto first = winplat::ListKeyContainers();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE(first->front().name.starts_with("talvex container"));
  EXPECT_TRUE(first->front().exchange.present);
  EXPECT_FALSE(first->front().exchange.exportable);

  // The same certificate imported again (into a new container): the store copy is replaced and signs with
  // the key of the new container. (A certificate cannot come with another key: the import refuses a pair
  // whose keys differ.)
  const testpki::Identity& again = op;
  ImportInNewSecond(again);
  auto all = winplat::ListKeyContainers();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);  // the replaced certificate's container went with it
  EXPECT_NE(all->front().name, first->front().name);
  auto f = cs::FindCertByIssuer("talvex");
  ASSERT_TRUE(f);
  auto sig = cs::SignByCert(f->first, optest::Bytes("x"s));
  cs::FreeCert(f->first);
  ASSERT_TRUE(sig) << sig.error().Message();
  std::string reversed(sig->rbegin(), sig->rend());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, again.key.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(reversed.data()), reversed.size(),
                             reinterpret_cast<const unsigned char*>("x"), 1),
            1);
}

TEST_F(CertStoreTest, ImportFailures) {
  auto op = issuer_.Issue("Op1", std::time(nullptr) - 60);
  auto der = testpki::CertDer(op.cert.get());
  auto key = optest::KeyDer(op.key.get());
  auto other = testpki::CertDer(issuer_.Issue("Op2", std::time(nullptr) - 60).cert.get());
  struct Case {
    std::string what;
    std::string cert;
    std::string key;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"empty key", der, "", "empty certificate or key"},
      {"key that is not PKCS#8", der, "not a key", "CryptImportPKCS8 failed! "},
      {"certificate that is not DER", "not a cert", key, "CertCreateCertificateContext: "},
      {"certificate for another key", other, key, "the certificate is not for the key made for it"},
  };
  for (const auto& c : cases) {
    auto r = cs::ImportCertAndKey(optest::Bytes(c.cert), optest::Bytes(c.key));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << c.what << ": " << r.error().Message();
    EXPECT_TRUE(winplat::ListKeyContainers()->empty()) << c.what << ": a refused import left its key";
  }
}

// Two operators imported within one second: the second key goes to the time's name with "-2", nothing is
// printed about the taken name, and each certificate signs with its own key.
TEST_F(CertStoreTest, ImportsInOneSecondGetContainersOfTheirOwn) {
  std::time_t now = std::time(nullptr);
  auto op1 = issuer_.Issue("Op1", now - 60);
  optest::OperatorIssuer second_ca("Second Operator CA");
  auto op2 = second_ca.Issue("Op2", now - 60);
  // Both imports in one second; tried again in the rare case that a second ends between them (the copies
  // then replace the earlier ones, whose containers go with them).
  std::time_t t0 = 0;
  std::string printed;
  for (int attempt = 0; attempt < 5 && t0 == 0; ++attempt) {
    std::time_t t = std::time(nullptr);
    testing::internal::CaptureStdout();
    Import(op1);
    Import(op2);
    printed = testing::internal::GetCapturedStdout();
    if (std::time(nullptr) == t) t0 = t;
  }
  ASSERT_NE(t0, 0) << "no two imports within one second";
  EXPECT_EQ(printed, "");
  auto containers = winplat::ListKeyContainers();
  ASSERT_TRUE(containers);
  std::vector<std::string> names;
  for (const auto& c : *containers) names.push_back(c.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{cs::ContainerName(t0), cs::ContainerName(t0) + "-2"}));

  auto verifies = [](const std::vector<uint8_t>& sig, EVP_PKEY* key) {
    std::string reversed(sig.rbegin(), sig.rend());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(reversed.data()), reversed.size(),
                            reinterpret_cast<const unsigned char*>("x"), 1) == 1;
  };
  struct Case {
    const char* issuer_word;
    const testpki::Identity& own;
    const testpki::Identity& other;
  };
  for (const Case& c : {Case{"operator test ca", op1, op2}, Case{"second operator", op2, op1}}) {
    SCOPED_TRACE(c.issuer_word);
    auto f = cs::FindCertByIssuer(c.issuer_word);
    ASSERT_TRUE(f) << f.error().Message();
    auto sig = cs::SignByCert(f->first, optest::Bytes("x"s));
    cs::FreeCert(f->first);
    ASSERT_TRUE(sig) << sig.error().Message();
    EXPECT_TRUE(verifies(*sig, c.own.key.get()));
    EXPECT_FALSE(verifies(*sig, c.other.key.get()));
  }
}

}  // namespace
