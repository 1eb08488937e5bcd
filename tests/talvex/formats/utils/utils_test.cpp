/*
 * Tests hash lookup, hex digests, copying one reader to several writers, error trimming, PEM
 * decoding and certificate chain completion. The copy tests use an in-memory reader and writer
 * that can be told to fail at a chosen point, which makes the byte counts after an error
 * predictable. Where possible, results are checked against the openssl command, so the helpers are
 * not measured only against themselves.
 */
#include "talvex/formats/utils/utils.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstring>

#include <sstream>

#include "common/asn1/asn1.h"
#include "common/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace utils = talvex::utils;

namespace {

TEST(GetCryptoHash, NamesInAnyCase) {
  struct Case {
    std::string name;
    int nid;  // NID_undef: refused
    std::string err;
  };
  // "sha2" is accepted as another name for SHA-256. A refused name appears in lower case in the
  // error, so "MD5" is reported as md5.
  std::vector<Case> cases = {
      {"sha1", NID_sha1, ""},         {"SHA1", NID_sha1, ""},       {"sha2", NID_sha256, ""},
      {"Sha256", NID_sha256, ""},     {"SHA384", NID_sha384, ""},   {"sha512", NID_sha512, ""},
      {"SHA224", NID_undef, "不支持的算法: sha224"}, {"MD5", NID_undef, "不支持的算法: md5"},
      {"", NID_undef, "不支持的算法: "},
  };
  for (const auto& c : cases) {
    auto r = utils::GetCryptoHash(c.name);
    if (c.nid == NID_undef) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err);
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(EVP_MD_get_type(*r), c.nid) << c.name;
    }
  }
}

TEST(HashStr, MatchesOpenssl) {
  testsupport::TempDir dir;
  std::string data = "hello world\n";
  testsupport::WriteBytes(dir / "f", data);
  auto r = common::RunProcess({"openssl", "dgst", "-sha1", "-r", (dir / "f").string()});
  ASSERT_TRUE(r);
  // With -r openssl prints the digest first; SHA-1 has 20 bytes, hence 40 hex digits.
  EXPECT_EQ(utils::HashStr({reinterpret_cast<const uint8_t*>(data.data()), data.size()}), r->out.substr(0, 40));
  // An empty span is hashed, not refused, and gives SHA-1's digest of no input.
  EXPECT_EQ(utils::HashStr({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// In-memory source that delivers its data from the front and returns 0 once it is used up. It logs
// the size of each buffer offered, which lets tests see how the copy loop sizes its reads.
class BytesReader : public utils::Reader {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Recorded before the failure check, so a read that fails is logged too.
    sizes.push_back(buf.size());
    // Compared with the bytes already delivered, so a failure shows only at the next call: with
    // 40000, the reads at 0 and 32768 succeed and the one at 65536 fails.
    if (fail_at && pos_ >= *fail_at) return common::Fail("disk gone");
    size_t k = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  std::vector<size_t> sizes;
  std::optional<size_t> fail_at;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Collects what it accepts and can either fail outright or claim fewer bytes than it was given.
class CollectWriter : public utils::Writer {
 public:
  common::Result<size_t> Write(utils::ByteSpan d) override {
    if (fail) return common::Fail("no space");
    // Zero turns the shortening off, and blocks no longer than short_by are taken whole. With
    // short_by 1, a block of 32768 is accepted as 32767.
    size_t k = short_by && d.size() > short_by ? d.size() - short_by : d.size();
    got.append(reinterpret_cast<const char*>(d.data()), k);
    return k;
  }
  std::string got;
  bool fail = false;
  size_t short_by = 0;
};

TEST(CopyArrayBuffer, CountsEveryWriter) {
  std::string input(100000, '\0');
  // The cast keeps the low 8 bits, so the content varies: i = 9 gives 279, stored as 23.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 31);

  {  // two digesters and a collector: 3N, each sees all bytes
    BytesReader r(input);
    utils::DigestWriter md5(EVP_md5()), sha1(EVP_sha1());
    CollectWriter all;
    std::vector<utils::Writer*> ws = {&md5, &sha1, &all};
    auto n = utils::CopyArrayBuffer(ws, r);
    ASSERT_TRUE(n);
    // The count is summed over the writers: 3 × 100000 = 300000 for 100000 bytes read.
    EXPECT_EQ(*n, 3 * input.size());
    EXPECT_EQ(all.got, input);
    EXPECT_EQ(common::asn1::Hex(sha1.Sum()), utils::HashStr({reinterpret_cast<const uint8_t*>(input.data()), input.size()}));
    EXPECT_EQ(r.sizes.front(), 32768u);
  }
  {  // no writers: reads to the end, 0
    BytesReader r(input);
    auto n = utils::CopyArrayBuffer({}, r);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    // Three full reads make 98304 bytes, the fourth brings the remaining 1696 and the fifth
    // returns 0.
    EXPECT_EQ(r.sizes.size(), 5u);  // four reads with data, one at the end
  }
  {  // limited reader: the buffer shrinks to what is left, and to 1 byte for nothing left
    BytesReader r(input);
    utils::LimitedReader lim(r, 10);
    CollectWriter w;
    std::vector<utils::Writer*> ws = {&w};
    ASSERT_EQ(*utils::CopyArrayBuffer(ws, lim), 10u);
    // The reader underneath is offered 10 bytes, not 32768, so nothing past the limit is consumed.
    EXPECT_EQ(r.sizes.front(), 10u);
    BytesReader r0(input);
    utils::LimitedReader zero(r0, 0);
    ASSERT_EQ(*utils::CopyArrayBuffer(ws, zero), 0u);
  }
  struct Failing {
    std::string what;
    bool writer_fails;
    size_t short_by;
    std::optional<size_t> read_fails_at;
    std::string err;
    uint64_t written;
  };
  // The good writer comes first, so its bytes count before the bad one acts. Writer error: 32768 +
  // 0. Short write: 32768 + 32767 = 65535. Read error: two blocks to two writers, 4 × 32768 =
  // 131072.
  for (const auto& c : std::vector<Failing>{{"writer error", true, 0, {}, "no space", 32768},
                                            {"short write", false, 1, {}, "short write", 2 * 32768 - 1},
                                            {"read error", false, 0, 40000, "disk gone", 2 * 65536}}) {
    BytesReader r(input);
    r.fail_at = c.read_fails_at;
    CollectWriter good, bad;
    bad.fail = c.writer_fails;
    bad.short_by = c.short_by;
    std::vector<utils::Writer*> ws = {&good, &bad};
    // A failed result holds an error and no count, so the bytes written so far come back through
    // this parameter.
    uint64_t written = 0;
    auto n = utils::CopyArrayBuffer(ws, r, &written);
    ASSERT_FALSE(n) << c.what;
    EXPECT_EQ(n.error().Message(), c.err) << c.what;
    EXPECT_EQ(written, c.written) << c.what;
  }
}

TEST(GetLastedErr, TrimsRemoteErrors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // What follows the last colon or "desc =" is kept, including its leading space; text with
  // neither comes back whole. A colon at the very end therefore leaves nothing.
  std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"a: b: c", " c"},
      {"rpc error: code = Unknown desc = key not found", " key not found"},
      {"x: code = Internal desc = a desc = b", " b"},
      {"ends with colon:", ""},
  };
  for (const auto& c : cases) {
    common::Error e(c.text);
    EXPECT_EQ(utils::GetLastedErr(&e), c.want) << c.text;
  }
  // A null error pointer is allowed and gives empty text.
  EXPECT_EQ(utils::GetLastedErr(static_cast<const common::Error*>(nullptr)), "");
}

TEST(CertPemToDer, KeepsOnlyCertificateBlocks) {
  auto key = testpki::GenerateRsa();
  auto a = testpki::Issue({.common_name = "A"}, key.get());
  auto b = testpki::Issue({.common_name = "B"}, key.get());
  // Text around the blocks, the private key and the TRUSTED CERTIFICATE block must all be skipped,
  // while A and B keep their order.
  std::string pem = "junk before\n" + testpki::CertPem(a.get()) + testpki::KeyPem(key.get()) +
                    "-----BEGIN TRUSTED CERTIFICATE-----\nAAAA\n-----END TRUSTED CERTIFICATE-----\n" +
                    testpki::CertPem(b.get()) + "trailing";
  auto ders = utils::CertPemToDer(pem);
  ASSERT_EQ(ders.size(), 2u);
  EXPECT_EQ(std::string(ders[0].begin(), ders[0].end()), testpki::CertDer(a.get()));
  EXPECT_EQ(std::string(ders[1].begin(), ders[1].end()), testpki::CertDer(b.get()));
  EXPECT_TRUE(utils::CertPemToDer("").empty());
  // A block that cannot be decoded is dropped silently; the caller sees only a shorter list.
  EXPECT_TRUE(utils::CertPemToDer("-----BEGIN CERTIFICATE-----\n@@@\n-----END CERTIFICATE-----\n").empty());
}

TEST(FixCertChain, AppendsTheIssuerOfTheFirstCertificate) {
  auto pki = testpki::Make();
  auto ca_pem = testpki::CertPem(pki.intermediate.cert.get());
  auto root_pem = testpki::CertPem(pki.root.cert.get());
  // Rows: an unrelated CA first, then the intermediate followed by the root.
  auto other_key = testpki::GenerateRsa();
  auto other = testpki::Issue({.common_name = "Other CA", .is_ca = true}, other_key.get());
  std::vector<utils::IssuerCert> table;
  // The unrelated row comes first, so taking the first row without comparing it with the leaf
  // would fail. In the second row the leaf's direct issuer precedes the root.
  for (const auto& pem : {testpki::CertPem(other.get()), ca_pem + root_pem}) {
    auto row = utils::MakeIssuerCert(pem);
    ASSERT_TRUE(row) << row.error().Message();
    table.push_back(*row);
  }
  EXPECT_EQ(table[1].pem.back(), '-');  // no line feed after the last certificate

  auto leaf = testpki::CertPem(pki.leaf_rsa.cert.get());
  auto fixed = utils::FixCertChain(leaf, table);
  // The whole row is appended, not just the issuer, with one line feed added between the leaf and
  // the row.
  EXPECT_EQ(fixed, leaf + "\n" + table[1].pem);
  // Leaf, intermediate and root.
  EXPECT_EQ(utils::CertPemToDer(fixed).size(), 3u);

  // Verify the completed chain independently.
  testsupport::TempDir dir;
  testsupport::WriteBytes(dir / "chain.pem", fixed);
  testsupport::WriteBytes(dir / "leaf.pem", leaf);
  testsupport::WriteBytes(dir / "root.pem", root_pem);
  // Only the root is trusted, and the intermediate is present only in chain.pem, so the check
  // succeeds only if the appended part really links the leaf to the root.
  auto v = common::RunProcess({"openssl", "verify", "-CAfile", (dir / "root.pem").string(), "-untrusted",
                               (dir / "chain.pem").string(), (dir / "leaf.pem").string()});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->exit_code, 0) << v->out << v->err;

  // A self-signed certificate without an authority key identifier, no matching row, no PEM at all.
  auto self = testpki::CertPem(other.get());
  // This certificate is itself the first row of the table, yet nothing is appended to it.
  EXPECT_EQ(utils::FixCertChain(self, table), self);
  auto root_only = testpki::CertPem(pki.tsa.cert.get());  // issued by the root, which has no row
  EXPECT_EQ(utils::FixCertChain(root_only, table), root_only);
  EXPECT_EQ(utils::FixCertChain("no pem here", table), "no pem here");
}

TEST(FixCertChain, LogsWhenTheFirstBlockIsNotACertificate) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto logger = std::make_shared<spdlog::logger>("fixchain", sink);
  // Holding the previous logger keeps it alive while the default is replaced.
  auto old = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  auto key = testpki::GenerateRsa();
  // The body is valid base64 but far too short for a certificate, so the failure comes from
  // parsing the certificate.
  std::string pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::string key_first = testpki::KeyPem(key.get());
  // The input is returned unchanged when it cannot be parsed; the log entry is the only sign of
  // the problem.
  EXPECT_EQ(utils::FixCertChain(pem, {}), pem);
  EXPECT_EQ(utils::FixCertChain(key_first, {}), key_first);
  // Restored before out goes out of scope, since the sink refers to that stream and later tests
  // would log into a destroyed object. The checks above are non-fatal, so a mismatch there does
  // not skip this line.
  spdlog::set_default_logger(old);
  EXPECT_NE(out.str().find("parse cert error:"), std::string::npos) << out.str();
  // The key itself never reaches the log.
  EXPECT_EQ(out.str().find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
