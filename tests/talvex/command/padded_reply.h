#pragma once
// What a signing server's reply followed by zero padding must leave, on the mirelle and the pellion roads:
// the file verifies with the independent tool, the signature in it is byte for byte the server's signature
// without the padding, and the file has not grown by the padding.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/hex.h"
#include "common/process.h"
#include "common/strings.h"
#include "tests/support/osslsign.h"
#include "tests/support/tempdir.h"
#include "tests/talvex/command/archive_checks.h"

namespace talvextest {

// Zero bytes a padding server puts after its signature (pellion-stub's "padded" fault puts as many).
inline constexpr size_t kServerPadding = 5 << 20;

// Where a signed file keeps the signature.
enum class Embeds { kAuthenticode, kCatalog, kJar, kPdf };

// `out` signed from `in` with the reply whose signature alone is `unpadded`; `root` is the stand-in's root.
inline void ExpectEmbeddedWithoutPadding(Embeds kind, const std::filesystem::path& in, const std::filesystem::path& out,
                                         const std::string& unpadded, const std::filesystem::path& root) {
  ASSERT_FALSE(unpadded.empty());
  const std::string signed_file = testsupport::ReadBytes(out);
  // Room for the signature, the format's own padding and tables, a PDF's picture; never for the padding.
  EXPECT_LT(signed_file.size(), std::filesystem::file_size(in) + unpadded.size() + (256u << 10));
  switch (kind) {
    case Embeds::kAuthenticode:
    case Embeds::kCatalog: {
      auto v = testsign::VerifyWith(out, root, root);
      EXPECT_TRUE(v.ok) << v.text;
      if (kind == Embeds::kCatalog) {
        EXPECT_TRUE(signed_file == unpadded) << "the signed catalog is the server's, without its padding";
        break;
      }
      auto sig = testsign::ExtractSignature(out);
      ASSERT_TRUE(sig) << sig.error().Message();
      EXPECT_TRUE(std::string(sig->begin(), sig->end()) == unpadded);
      break;
    }
    case Embeds::kJar: {
      auto v = archivetest::JarVerify(out, root, out.parent_path() / "trust.jks");
      EXPECT_TRUE(v.ok) << v.text;
      auto block = archivetest::Exec({"unzip", "-p", out.string(), "META-INF/TALVEX.RSA"});
      EXPECT_TRUE(block.out == unpadded);
      break;
    }
    case Embeds::kPdf: {
      auto v = archivetest::Exec({"pdfsig", "-nocert", "-no-ocsp", out.string()});
      EXPECT_NE(v.out.find("Signature Validation: Signature is Valid."), std::string::npos) << v.out << v.err;
      // The placeholder holds the signature in hex, then its own zero filling.
      const std::string hex = common::HexLower(unpadded);
      const size_t at = common::AsciiLower(signed_file).find("<" + hex);
      EXPECT_NE(at, std::string::npos);
      break;
    }
  }
}

}  // namespace talvextest
