// The PE checksum of every image talvex rewrites (sign through mirelle and pellion, timestamp, remove), as
// osslsigncode computes it: right whenever the input carried one, zero when the input's was zero.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "common/asn1/asn1.h"
#include "common/pe/pe.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/talvex/command/pellion_stub_test.h"

using testsupport::ReadBytes;
using testsupport::WriteBytes;
namespace fs = std::filesystem;

namespace {

// What the input's checksum field holds.
enum class Field { kRight, kZero, kStale };

// `image` with its checksum field holding `field`: the right checksum, zero, or a wrong one that is not zero.
std::string WithChecksum(const std::string& image, Field field) {
  std::vector<uint8_t> v(image.begin(), image.end());
  EXPECT_TRUE(testpe::FixChecksum(v));
  auto h = common::pe::ParseHeader(v, v.size());
  EXPECT_TRUE(h.has_value());
  if (!h) return image;
  if (field == Field::kZero) std::fill_n(v.begin() + h->checksum_offset, 4, 0);
  if (field == Field::kStale) v[h->checksum_offset] ^= 0x5a;
  return std::string(v.begin(), v.end());
}

// pellion-stub (the fixture's own), mirelle-stub with an installed operator, and tsa-stub.
class PeChecksumTest : public talvextest::PellionStubTest {
 protected:
  void SetUp() override {
    PellionStubTest::SetUp();
    if (HasFatalFailure()) return;
    mirelle_ = std::make_unique<testsupport::StubProcess>("mirelle-stub", dir_ / "mirelle");
    auto r = Talvex({"install", "-s", mirelle_->host_port(), "--auth",
                     testsupport::ReadLine(dir_ / "mirelle" / "install-token")});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    tsa_ = std::make_unique<testsupport::StubProcess>("tsa-stub", dir_ / "tsa");
    env_["TALVEX_TSA_CAFILE"] = (dir_ / "tsa" / "tsa-root.pem").string();
  }

  talvextest::Run MirelleSign(const fs::path& in, const fs::path& out, std::vector<std::string> extra) {
    std::vector<std::string> args{"sign", "-i", in.string(), "-o", out.string(), "-s", mirelle_->host_port(),
                                  "--cert_hash", testsupport::ReadLine(dir_ / "mirelle" / "signer.sha1")};
    args.insert(args.end(), extra.begin(), extra.end());
    return Talvex(args);
  }

  std::unique_ptr<testsupport::StubProcess> mirelle_;
  std::unique_ptr<testsupport::StubProcess> tsa_;
};

TEST_F(PeChecksumTest, RewrittenImagesCarryTheRightChecksumOrKeepZero) {
  // A size that is not a multiple of 8: the signed data gets padding, which the checksum covers. An even one:
  // osslsigncode leaves out an odd last byte, where Windows counts it padded with zero.
  auto pe = testpe::MakePe(true, 700);
  const std::string plain = std::string(pe.begin(), pe.end()) + "xy";
  const fs::path mirelle_root = dir_ / "mirelle" / "root.pem";
  const fs::path tsa_root = dir_ / "tsa" / "tsa-root.pem";
  const std::string ts = tsa_->url() + "/authenticode," + tsa_->url() + "/rfc3161";
  // Signed inputs, made from a zero checksum (each row sets the checksum of its input).
  WriteBytes(dir_ / "plain.exe", plain);
  ASSERT_EQ(MirelleSign(dir_ / "plain.exe", dir_ / "signed.exe", {"--nots"}).exit_code, 0);
  ASSERT_EQ(Talvex({"timestamp", "-i", (dir_ / "signed.exe").string(), "-o", (dir_ / "stamped.exe").string(), "-t",
                    ts})
                .exit_code,
            0);
  const std::string signed_image = ReadBytes(dir_ / "signed.exe");
  const std::string stamped_image = ReadBytes(dir_ / "stamped.exe");

  struct Road {
    std::string name;
    const std::string* input;
    std::function<talvextest::Run(const fs::path& in, const fs::path& out)> run;
    fs::path ca, tsa_ca;
    bool verifies = true;  // the output carries a signature osslsigncode verifies
  };
  const std::vector<Road> roads = {
      {"sign through mirelle", &plain,
       [&](const fs::path& in, const fs::path& out) { return MirelleSign(in, out, {"--nots"}); }, mirelle_root,
       mirelle_root},
      {"sign --attach through mirelle", &signed_image,
       [&](const fs::path& in, const fs::path& out) { return MirelleSign(in, out, {"--nots", "--attach"}); },
       mirelle_root, mirelle_root},
      {"sign through pellion", &plain, [&](const fs::path& in, const fs::path& out) { return Sign(in, out, {"--nots"}); },
       state_ / "root.pem", state_ / "root.pem"},
      {"timestamp", &signed_image,
       [&](const fs::path& in, const fs::path& out) {
         return Talvex({"timestamp", "-i", in.string(), "-o", out.string(), "-t", ts});
       },
       mirelle_root, tsa_root},
      {"remove --ts", &stamped_image,
       [&](const fs::path& in, const fs::path& out) {
         return Talvex({"remove", "--ts", "-i", in.string(), "-o", out.string()});
       },
       mirelle_root, tsa_root},
      {"remove", &signed_image,
       [&](const fs::path& in, const fs::path& out) {
         return Talvex({"remove", "-i", in.string(), "-o", out.string()});
       },
       mirelle_root, mirelle_root, false},
  };
  const std::vector<std::pair<std::string, Field>> fields = {
      {"right checksum", Field::kRight}, {"zero checksum", Field::kZero}, {"stale checksum", Field::kStale}};
  for (const auto& road : roads) {
    for (const auto& [field_name, field] : fields) {
      SCOPED_TRACE(road.name + ", " + field_name);
      const fs::path in = dir_ / "in.exe", out = dir_ / "out.exe";
      fs::remove(out);
      WriteBytes(in, WithChecksum(*road.input, field));
      // The input is what the row says, by osslsigncode's reading.
      const auto before = testsign::VerifyWith(in, road.ca, road.tsa_ca).checksum;
      ASSERT_FALSE(before.calculated.empty());
      ASSERT_EQ(before.current == before.calculated, field == Field::kRight) << before.current;
      ASSERT_EQ(before.current == "00000000", field == Field::kZero) << before.current;

      auto r = road.run(in, out);
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      const auto v = testsign::VerifyWith(out, road.ca, road.tsa_ca);
      EXPECT_EQ(v.ok, road.verifies) << v.text;
      ASSERT_FALSE(v.checksum.calculated.empty()) << v.text;
      if (field == Field::kZero) {
        EXPECT_EQ(v.checksum.current, "00000000") << v.text;
      } else {
        EXPECT_EQ(v.checksum.current, v.checksum.calculated) << v.text;
      }
    }
  }
}

}  // namespace
