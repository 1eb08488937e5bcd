#pragma once
// JAR and APK inputs made with the JDK's jar tool and zip, and the independent verdicts of jarsigner and
// apksigner on signed ones: shared by the sign and pellion tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/process.h"
#include "tests/support/tempdir.h"

namespace archivetest {

// The binary manifest of an empty Android package, enough for the verifier.
inline const std::string kAndroidManifest("\x03\x00\x08\x00\x08\x00\x00\x00", 8);

inline common::ProcessResult Exec(const std::vector<std::string>& argv, const std::string& cwd = {}) {
  common::ProcessOptions o;
  o.working_dir = cwd;
  o.timeout = std::chrono::minutes(3);
  auto r = common::RunProcess(argv, o);
  if (!r) return common::ProcessResult{-1, 0, "", r.error().Message()};
  return *r;
}

struct Verdict {
  bool ok = false;
  std::string text;
};

// A JAR made by the JDK's jar tool in `src`: a manifest with a main class, deflated classes, a services file
// under META-INF, a folder entry, then a stored entry added by zip. Written to `jar`, which is returned.
inline std::filesystem::path MakeJar(const std::filesystem::path& src, const std::filesystem::path& jar) {
  using testsupport::WriteBytes;
  WriteBytes(src / "com/example/Main.class", std::string("\xca\xfe\xba\xbe", 4) + std::string(5000, 'c'));
  WriteBytes(src / "com/example/res.txt", "resource text\n");
  WriteBytes(src / "META-INF/services/com.example.Service", "com.example.Main\n");
  WriteBytes(src / "main.mf", "Main-Class: com.example.Main\n");
  std::filesystem::remove(jar);
  auto r = Exec({"jar", "cfm", jar.string(), "main.mf", "com", "META-INF/services"}, src.string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  WriteBytes(src / "data/stored.bin", std::string(20000, 's'));
  r = Exec({"zip", "-q", "-0", "-X", jar.string(), "data/stored.bin"}, src.string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return jar;
}

// An APK made by zip in `src`: the binary manifest and a deflated dex with data descriptors, a stored
// resource. Written to `apk`, which is returned.
inline std::filesystem::path MakeApk(const std::filesystem::path& src, const std::filesystem::path& apk) {
  using testsupport::WriteBytes;
  WriteBytes(src / "AndroidManifest.xml", kAndroidManifest);
  WriteBytes(src / "classes.dex", "dex\n035" + std::string(4000, 'x'));
  WriteBytes(src / "res/raw/data.bin", std::string(9000, 'r'));
  std::filesystem::remove(apk);
  // Data descriptors after the deflated entries, as streaming writers leave them.
  auto r = Exec({"zip", "-q", "-X", "-fd", apk.string(), "AndroidManifest.xml", "classes.dex"}, src.string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = Exec({"zip", "-q", "-X", "-0", apk.string(), "res/raw/data.bin"}, src.string());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return apk;
}

inline Verdict ApkVerify(const std::filesystem::path& apk) {
  auto r = Exec({"apksigner", "verify", "--min-sdk-version", "24", "-v", apk.string()});
  return {r.exit_code == 0 && r.out.starts_with("Verifies"), r.out + r.err};
}

// jarsigner -verify -strict against a key store (made at `store` on first use) that trusts `root_pem`.
inline Verdict JarVerify(const std::filesystem::path& jar, const std::filesystem::path& root_pem,
                         const std::filesystem::path& store) {
  if (!std::filesystem::exists(store)) {
    auto k = Exec({"keytool", "-importcert", "-noprompt", "-alias", "stub-root", "-file", root_pem.string(),
                   "-keystore", store.string(), "-storepass", "changeit"});
    EXPECT_EQ(k.exit_code, 0) << k.out << k.err;
  }
  auto r = Exec({"jarsigner", "-verify", "-strict", "-keystore", store.string(), "-storepass", "changeit", jar.string()});
  return {r.exit_code == 0 && r.out.find("jar verified.") != std::string::npos, r.out + r.err};
}

}  // namespace archivetest
