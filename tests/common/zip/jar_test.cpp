// JAR signing: manifest text, the signature file, which entries are digested and kept, and the patch set.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <filesystem>

#include "common/process.h"
#include "common/zip/jar.h"
#include "tests/common/zip/zip_support.h"
#include "tests/support/testpki.h"

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
namespace jar = common::jar;
namespace zip = common::zip;

namespace {

std::string Digest(const std::string& bytes, const std::optional<std::string>& new_manifest = std::nullopt,
                   const EVP_MD* md = EVP_sha256(), std::string* error = nullptr) {
  // Returns the manifest after digesting, or an empty string on failure. The message goes to error
  // when one is given, and error is not touched on success, so callers should start with an empty
  // string.
  TempDir dir;
  auto d = ziptest::ThroughStream(dir, bytes, [&](std::shared_ptr<zip::Reader> s) {
    return jar::DigestJarStream(std::move(s), md, new_manifest);
  });
  if (!d) {
    if (error) *error = d.error().Message();
    return {};
  }
  return d->Manifest;
}

std::string B64Sha256(const std::string& data) {
  unsigned char h[32];
  EVP_Digest(data.data(), data.size(), h, nullptr, EVP_sha256(), nullptr);
  // 32 bytes encode to 44 characters, and EVP_EncodeBlock adds a terminating zero, hence 45. Its
  // return value leaves the zero out, so the resize cuts it off.
  std::string out(45, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), h, 32)));
  return out;
}

TEST(JarText, AttributesAndNames) {
  std::string out;
  jar::WriteAttribute(out, "Name", std::string(100 - 6, 'n'));  // "Name: " + 94 = 100 bytes
  // A line holds 70 bytes before it is broken: 6 for "Name: " and 64 of the value. The remaining
  // 30 go on a continuation line after one blank.
  EXPECT_EQ(out, "Name: " + std::string(64, 'n') + "\r\n " + std::string(30, 'n') + "\r\n");
  out.clear();
  jar::WriteAttribute(out, "X", std::string(147, 'v'));  // a 150-byte line
  // Here 3 + 67 bytes fill the first line. The continuation carries 70 more, not counting its
  // leading blank, and the last line gets 10: 67 + 70 + 10 = 147.
  EXPECT_EQ(out, "X: " + std::string(67, 'v') + "\r\n " + std::string(70, 'v') + "\r\n " + std::string(10, 'v') + "\r\n");
  // The first letter and each letter after a hyphen become upper case and the others lower case,
  // so "SHA" turns into "Sha". A name with a blank passes through unchanged, or "Blank" would have
  // become "blank".
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"SHA-256-Digest", "Sha-256-Digest"}, {"manifest-version", "Manifest-Version"}, {"x-a-b", "X-A-B"},
           {"Has Blank", "Has Blank"}, {"Name", "Name"}})
    EXPECT_EQ(jar::Canonical(in), want) << in;
}

TEST(JarText, ManifestParsing) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: parses
    // Only named sections are counted; the main section is not among them.
    size_t sections = 0;
  };
  const std::vector<Case> cases = {
      {"CR LF", "Manifest-Version: 1.0\r\n\r\nName: a\r\nSHA-256-Digest: x\r\n\r\n", "", 1},
      {"LF only", "Manifest-Version: 1.0\n\nName: a\nX: y\n\n", "", 1},
      {"continuation line", "Manifest-Version: 1.0\r\n\r\nName: lo\r\n ng\r\n\r\n", "", 1},
      {"no closing empty line", "Manifest-Version: 1.0\r\n\r\nName: a\r\n", "trailing bytes after last newline"},
      {"section without Name", "Manifest-Version: 1.0\r\n\r\nX: y\r\n\r\n", "manifest has section with no \"Name\" attribute"},
      {"line without colon", "Manifest-Version: 1.0\r\nbroken\r\n\r\n", "jar manifest is malformed"},
      {"empty", "", "jar manifest is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = jar::ParseManifest(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error().Message();
      EXPECT_EQ(m->Order.size(), c.sections);
    } else {
      ASSERT_FALSE(m.has_value());
      // The whole message is compared here, not just a prefix.
      EXPECT_EQ(m.error().Message(), c.error);
    }
  }
  auto m = jar::ParseManifest("Manifest-Version: 1.0\r\n\r\nName: lo\r\n ng\r\n\r\n");
  // The line break and the blank that starts the continuation both disappear, so "lo" and "ng"
  // join without a gap.
  EXPECT_EQ(m->Order.front(), "long");
}

TEST(JarDigest, ManifestBroughtUpToDate) {
  const std::string a = "alpha", b = "beta";
  const std::string da = B64Sha256(a), db = B64Sha256(b);
  // Of these entries only services/S, a.txt and b.txt get a digest. The manifest, the old
  // signature file and the directory do not, while a file deeper inside META-INF is treated like
  // an ordinary one.
  auto jar_of = [&](const std::string& manifest) {
    return ziptest::ZipOf({{"META-INF/MANIFEST.MF", manifest},
                           {"META-INF/services/S", b},
                           {"META-INF/OLD.SF", "old"},
                           {"dir/", ""},
                           {"a.txt", a, true},
                           {"b.txt", b}});
  };
  struct Case {
    std::string name;
    std::string manifest;
    // When both want and error are empty, the loop checks that digesting succeeds and that the
    // Magic line is still there.
    std::string want;   // the manifest after digesting; "=" for unchanged
    std::string error;
  };
  // The sections follow the order of the entries in the archive.
  const std::string complete = "Manifest-Version: 1.0\r\n\r\nName: META-INF/services/S\r\nSHA-256-Digest: " + db +
                               "\r\n\r\nName: a.txt\r\nSHA-256-Digest: " + da + "\r\n\r\nName: b.txt\r\nSHA-256-Digest: " +
                               db + "\r\n\r\n";
  // A manifest that needs no change keeps its bytes, while a changed one is written anew with CR
  // LF and Manifest-Version first. Sections that exist keep their place and new ones follow in
  // archive order. A rewritten section shows canonical names, hence "Sha-256-Digest" for a.txt
  // beside "SHA-256-Digest" in the new sections.
  const std::vector<Case> cases = {
      {"already complete: kept byte for byte", complete, "=", ""},
      {"main section only: a section per signed entry",
       "Created-By: x\r\nManifest-Version: 1.0\r\n\r\n",
       "Manifest-Version: 1.0\r\nCreated-By: x\r\n\r\nName: META-INF/services/S\r\nSHA-256-Digest: " + db +
           "\r\n\r\nName: a.txt\r\nSHA-256-Digest: " + da + "\r\n\r\nName: b.txt\r\nSHA-256-Digest: " + db + "\r\n\r\n",
       ""},
      {"existing section gets the digest in canonical form",
       "Manifest-Version: 1.0\n\nName: a.txt\nX-Note: kept\n\n",
       "Manifest-Version: 1.0\r\n\r\nName: a.txt\r\nX-Note: kept\r\nSha-256-Digest: " + da +
           "\r\n\r\nName: META-INF/services/S\r\nSHA-256-Digest: " + db + "\r\n\r\nName: b.txt\r\nSHA-256-Digest: " + db +
           "\r\n\r\n",
       ""},
      {"a Magic section is left alone",
       "Manifest-Version: 1.0\r\n\r\nName: a.txt\r\nMagic: x\r\nSHA-256-Digest: wrong\r\n\r\n", "", ""},
      {"a wrong digest is an error", "Manifest-Version: 1.0\r\n\r\nName: b.txt\r\nSHA-256-Digest: wrong\r\n\r\n", "",
       "SHA-256-Digest mismatch for JAR file b.txt: manifest wrong != calculated " + db},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const std::string got = Digest(jar_of(c.manifest), std::nullopt, EVP_sha256(), &error);
    // The error is looked at first, since a failed digest also returns an empty manifest.
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    } else if (c.want == "=") {
      EXPECT_EQ(got, c.manifest) << error;
    } else if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << error;
    } else {
      EXPECT_TRUE(error.empty()) << error;
      // The section's digest is "wrong" on purpose. That no error came back shows that it was not
      // compared.
      EXPECT_NE(got.find("Magic: x\r\n"), std::string::npos) << got;
    }
  }
  // No manifest: an error, unless a main section to start from is given (an APK's first JAR signature).
  std::string error;
  const std::string none = ziptest::ZipOf({{"a.txt", a}});
  // The empty result alone does not tell why it failed, so the message is checked next.
  EXPECT_EQ(Digest(none, std::nullopt, EVP_sha256(), &error), "");
  EXPECT_EQ(error, "JAR did not contain a manifest");
  // The given main section takes the place of the missing manifest, and the entry's section is
  // appended to it.
  EXPECT_EQ(Digest(none, std::string("Manifest-Version: 1.0\r\n\r\n")),
            "Manifest-Version: 1.0\r\n\r\nName: a.txt\r\nSHA-256-Digest: " + da + "\r\n\r\n");
}

TEST(JarDigest, SignatureFile) {
  const std::string m = "Manifest-Version: 1.0\r\n\r\nName: a\r\nSHA-256-Digest: x\r\n\r\n";
  struct Case {
    // The first flag leaves out the digest over the whole manifest, and the second adds the
    // X-Android-APK-Signed line.
    bool sections_only, apk;
    std::vector<std::string> lines;  // main-section names in order
  };
  for (const Case& c : {Case{false, false, {"Signature-Version", "SHA-256-Digest-Manifest-Main-Attributes",
                                            "SHA-256-Digest-Manifest", "Created-By"}},
                        Case{true, true, {"Signature-Version", "SHA-256-Digest-Manifest-Main-Attributes", "Created-By",
                                          "X-Android-APK-Signed"}}}) {
    auto sf = jar::DigestManifest(m, EVP_sha256(), c.sections_only, c.apk, "talvex/v (Orvalmark Inc.)");
    ASSERT_TRUE(sf.has_value());
    // A signature file has the same layout as a manifest, so the manifest parser can read it back.
    auto parsed = jar::ParseManifest(*sf);
    ASSERT_TRUE(parsed.has_value());
    std::vector<std::string> names;
    for (const auto& [n, v] : parsed->Main) names.push_back(n);
    std::vector<std::string> want;
    // The parser returns names in canonical form, so the expected ones are converted before
    // comparing.
    for (const auto& n : c.lines) want.push_back(jar::Canonical(n));
    EXPECT_EQ(names, want);
    // This digest covers the main section including the empty line that closes it; without those
    // two bytes it would not match.
    EXPECT_EQ(*jar::Find(parsed->Main, "SHA-256-Digest-Manifest-Main-Attributes"),
              B64Sha256("Manifest-Version: 1.0\r\n\r\n"));
    // A section's digest covers its text as it stands in the manifest, from "Name:" through the
    // closing empty line. Any reformatting of the manifest after this step would therefore
    // invalidate the signature file.
    EXPECT_EQ(*jar::Find(parsed->Files.at("a"), "SHA-256-Digest"), B64Sha256("Name: a\r\nSHA-256-Digest: x\r\n\r\n"));
  }
  // A hash that cannot be used for JAR digests gives an error and no signature file.
  EXPECT_FALSE(jar::DigestManifest(m, EVP_md4(), false, false, "x").has_value());
}

TEST(JarInsert, KeptEntriesAndNames) {
  // Files that are dropped belong to an earlier signature and lie directly in META-INF. The match
  // is case-sensitive, so a.sf stays, and the same endings in a deeper or different directory stay
  // too.
  for (auto [name, keep] : std::vector<std::pair<std::string, bool>>{{"META-INF/", false},
                                                                     {"META-INF/MANIFEST.MF", false},
                                                                     {"META-INF/A.SF", false},
                                                                     {"META-INF/A.RSA", false},
                                                                     {"META-INF/A.DSA", false},
                                                                     {"META-INF/A.EC", false},
                                                                     {"META-INF/SIG-X.SIG", false},
                                                                     {"META-INF/SIG-X", false},
                                                                     {"META-INF/LICENSE", true},
                                                                     {"META-INF/a.sf", true},
                                                                     {"META-INF/services/A.SF", true},
                                                                     {"x/META-INF/A.SF", true},
                                                                     {"A.SF", true}})
    EXPECT_EQ(jar::KeepFile(name), keep) << name;
  static const testpki::Pki pki = testpki::Make();
  // The alias is put in upper case, and the ending of the second name follows the type of the key.
  EXPECT_EQ(jar::SigNames(pki.leaf_rsa.key.get(), "talvex"), std::make_pair(std::string("TALVEX.SF"), std::string("TALVEX.RSA")));
  EXPECT_EQ(jar::SigNames(pki.leaf_ec.key.get(), "talvex"), std::make_pair(std::string("TALVEX.SF"), std::string("TALVEX.EC")));
  // Ed25519 has no ending of its own here, so both files take the SIG- prefix and the signature
  // ends in .SIG.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EXPECT_EQ(jar::SigNames(ed, "talvex"), std::make_pair(std::string("SIG-TALVEX.SF"), std::string("SIG-TALVEX.SIG")));
  EVP_PKEY_free(ed);
}

// The library road without the server: an ECDSA signer, a stored manifest, an old signature and bytes
// between entries; jarsigner judges the result.
TEST(JarInsert, EcdsaSignatureVerifiesWithJarsigner) {
  ASSERT_FALSE(common::FindInPath("jarsigner").empty());
  static const testpki::Pki pki = testpki::Make();
  TempDir dir;
  // The old signature must vanish, the license must stay, and 11 filler bytes follow the entries
  // so that offsets cannot be derived from entry sizes alone.
  const std::string in = ziptest::ZipOf({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"},
                                         {"META-INF/OLD.SF", "Signature-Version: 1.0\r\n\r\n"},
                                         {"META-INF/OLD.RSA", "not really"},
                                         {"META-INF/LICENSE", "license text", true},
                                         {"a/b.class", std::string(3000, 'b'), true},
                                         {"c.txt", "stored"}},
                                        11);
  WriteBytes(dir / "in.jar", in);
  int fd = ::open((dir / "in.jar").c_str(), O_RDONLY);
  zip::TarProducer producer(fd);
  // No replacement manifest is passed, so the one in the archive is the starting point.
  auto d = jar::DigestJarStream(producer.Source(), EVP_sha256());
  ASSERT_TRUE(producer.Finish(d.has_value()).has_value());
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // The signature file is made from the updated manifest, because that is the text whose digests
  // jarsigner will check.
  auto sf = jar::DigestManifest(d->Manifest, EVP_sha256(), false, false, "test");
  ASSERT_TRUE(sf.has_value());
  // A detached PKCS#7 over the signature file with the chain up to the root.
  BIO* bio = BIO_new_mem_buf(sf->data(), static_cast<int>(sf->size()));
  STACK_OF(X509)* chain = sk_X509_new_null();
  // Pushing takes no reference. The certificates stay with pki, so the stack is later released
  // with sk_X509_free, which frees only the stack itself.
  sk_X509_push(chain, pki.intermediate.cert.get());
  sk_X509_push(chain, pki.root.cert.get());
  // PKCS7_DETACHED keeps the signature file out of the block. PKCS7_BINARY signs its bytes as they
  // are, without any conversion of line ends.
  PKCS7* p7 = PKCS7_sign(pki.leaf_ec.cert.get(), pki.leaf_ec.key.get(), chain, bio,
                         PKCS7_DETACHED | PKCS7_BINARY | PKCS7_NOSMIMECAP);
  ASSERT_NE(p7, nullptr);
  unsigned char* der = nullptr;
  // With a null pointer i2d allocates the buffer itself, so it is copied into a string and then
  // released with OPENSSL_free.
  int n = i2d_PKCS7(p7, &der);
  const std::string block(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  PKCS7_free(p7);
  sk_X509_free(chain);
  BIO_free(bio);
  // The same sf bytes that were signed go into the archive; a changed byte would break the
  // detached signature.
  auto ps = jar::InsertSignature(*d, testpki::CertDer(pki.leaf_ec.cert.get()), "talvex", *sf, block, 1700000000);
  ASSERT_TRUE(ps.has_value()) << ps.error().Message();
  // The kept entries are read from the input through fd, which must stay open until this is done.
  ASSERT_TRUE(ps->Apply(fd, in.size(), (dir / "out.jar").string(), 0644).has_value());
  ::close(fd);

  auto names = common::RunProcess({"zipinfo", "-1", (dir / "out.jar").string()});
  ASSERT_TRUE(names.has_value());
  // The new entries stand first, the old manifest and signature are gone, and the kept files
  // follow in their former order.
  EXPECT_EQ(names->out,
            "META-INF/\nMETA-INF/MANIFEST.MF\nMETA-INF/TALVEX.SF\nMETA-INF/TALVEX.EC\nMETA-INF/LICENSE\na/b.class\nc.txt\n");
  // The input's manifest was stored, so the new entries are stored too.
  auto listing = common::RunProcess({"zipinfo", (dir / "out.jar").string()});
  ASSERT_TRUE(listing.has_value());
  int stored_new = 0;
  // The blank before and the newline after each name make it match a whole name, so "META-INF/"
  // does not hit one of the longer paths.
  for (const char* n : {" META-INF/\n", " META-INF/MANIFEST.MF\n", " META-INF/TALVEX.SF\n", " META-INF/TALVEX.EC\n"}) {
    size_t at = listing->out.find(n);
    ASSERT_NE(at, std::string::npos) << n;
    // This finds the start of the listing line. If no newline comes before it, rfind returns npos
    // and adding 1 wraps to 0, the start of the text.
    size_t line = listing->out.rfind('\n', at) + 1;
    if (listing->out.substr(line, at - line).find(" stor ") != std::string::npos) ++stored_new;
  }
  EXPECT_EQ(stored_new, 4) << listing->out;
  WriteBytes(dir / "root.pem", testpki::CertPem(pki.root.cert.get()));
  // The root goes into a new key store, since -strict turns warnings such as an untrusted chain
  // into a failing exit code.
  auto k = common::RunProcess({"keytool", "-importcert", "-noprompt", "-alias", "root", "-file", (dir / "root.pem").string(),
                               "-keystore", (dir / "t.jks").string(), "-storepass", "changeit"});
  ASSERT_TRUE(k.has_value() && k->exit_code == 0);
  auto v = common::RunProcess({"jarsigner", "-verify", "-strict", "-keystore", (dir / "t.jks").string(), "-storepass",
                               "changeit", (dir / "out.jar").string()});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->exit_code, 0) << v->out << v->err;
  // The text is checked as well, because jarsigner can end with code 0 for an archive that is not
  // signed.
  EXPECT_NE(v->out.find("jar verified."), std::string::npos) << v->out;
}

}  // namespace
