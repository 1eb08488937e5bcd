/*
 * Runs the signing pipeline end to end on generated PE images and PDF documents and has
 * osslsigncode and openssl judge the results independently. The fixture's Sign and Modify drive a
 * BaseFile from Init to Finalize, which receives the outcome of the work between. The remote
 * signer is replaced by a callback that reads the prepared BaseFile and returns a signature or a
 * refusal. The signing keys are shared by all tests, while each test has its own folder. The
 * failure tests check the message, that the input is unchanged and that no output is left.
 */
#include "talvex/pipeline/base_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/pe/pe.h"
#include "common/process.h"
#include "tests/support/pe_writer.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"
#include "tests/support/authenticode_signer.h"
#include "tests/support/osslsign.h"

namespace {

namespace fs = std::filesystem;
using pipeline::BaseFile;
using pipeline::ModifySignatureAction;

// The overlay bytes run from 0x40 to 0x4c and are not zero, so they cannot be mistaken for the
// zero padding that signing adds.
std::string Pe(bool pe32plus, size_t extra, size_t overlay = 0) {
  auto v = testpe::MakePe(pe32plus, extra);
  std::string s(v.begin(), v.end());
  for (size_t i = 0; i < overlay; ++i) s.push_back(static_cast<char>(0x40 + i % 13));
  return s;
}

// Made once and shared, because the root that Verify trusts must belong to the same chain as the
// leaf that signs.
const testpki::Pki& Pki() {
  static const testpki::Pki pki = testpki::Make();
  return pki;
}

// The remote signer of the tests: signs what the pipeline asks for with the test PKI's code-signing leaf.
pipeline::PostSignReqCallback TestSigner(const EVP_MD* md, std::vector<std::string>* seen = nullptr) {
  return [md, seen](BaseFile& f) -> common::Result<std::string> {
    // Records what the pipeline had filled in by the time it called the signer. A further call
    // overwrites the list, and seen must outlive the callback.
    if (seen) *seen = {f.MD5, f.HashSHA1, f.Name, std::to_string(f.Size), std::to_string(f.Type)};
    const auto& p = Pki();
    // The intermediate travels inside the signature, because Verify is given the root alone and
    // could not build the chain from the leaf otherwise.
    return testsign::SignIndirectData(f.IndirectData, p.leaf_rsa.key.get(), p.leaf_rsa.cert.get(),
                                      {p.intermediate.cert.get()}, md);
  };
}

// GoogleTest makes a new fixture for each test, so every test starts with an empty folder of its
// own holding just root.pem.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "root.pem";
    testsupport::WriteBytes(root_, testpki::CertPem(Pki().root.cert.get()));
  }

  // Init, whole-file hashes, Handle, Finalize: the order the signers use.
  common::Status Sign(const fs::path& in, const fs::path& out, const EVP_MD* md,
                      const pipeline::PostSignReqCallback& cb, bool attach = false) {
    BaseFile f;
    // When Init fails there is nothing to finish, so Finalize is called only after a successful
    // Init.
    if (auto s = f.Init(in.string(), out.string()); !s) return s;
    f.Cryptohash = md;
    common::Status r = f.CalcMD5AndSHA1();
    // Handle is skipped when hashing failed, yet Finalize still runs and is given that failure, so
    // the output can be dropped instead of put in place.
    if (r) r = f.Handle(cb, attach, false);
    f.Finalize(r);
    return r;
  }

  // The counterpart of Sign for changes that need no remote signer: no digest is chosen and no
  // whole-file hashes are taken.
  common::Status Modify(const fs::path& in, const fs::path& out, ModifySignatureAction action) {
    BaseFile f;
    if (auto s = f.Init(in.string(), out.string()); !s) return s;
    auto r = f.Modify(action, "");
    f.Finalize(r);
    return r;
  }

  common::ProcessResult Verify(const fs::path& file) {
    auto r = common::RunProcess({"/usr/bin/osslsigncode", "verify", "-CAfile", root_.string(), "-in", file.string()});
    // Checks only that the tool could be run. A failed verification is an ordinary result, and the
    // callers look at exit_code themselves.
    EXPECT_TRUE(r.has_value());
    return r.value_or(common::ProcessResult{});
  }

  std::string Dgst(const char* algo, const fs::path& file) {
    auto r = common::RunProcess({"/usr/bin/openssl", "dgst", algo, "-r", file.string()});
    EXPECT_TRUE(r.has_value());
    // With -r openssl prints the digest, a space and then the file name, so the text before the
    // first space is the bare hex digest.
    return r ? r->out.substr(0, r->out.find(' ')) : "";
  }

  // Files in the test folder other than the ones named: a leftover temporary shows here.
  std::vector<std::string> Others(std::initializer_list<std::string> known) {
    // Directory order is unspecified, so callers should test the result for emptiness and not
    // compare it with a list.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      const std::string n = e.path().filename().string();
      if (n != "root.pem" && std::find(known.begin(), known.end(), n) == known.end()) out.push_back(n);
    }
    return out;
  }

  testsupport::TempDir dir_;
  fs::path root_;
};

TEST_F(PipelineTest, SignedImagesVerifyWithOsslsigncode) {
  struct Case {
    bool pe32plus;
    const EVP_MD* md;
    size_t overlay;  // bytes after the last section: makes the size not a multiple of 8
    bool in_place;
  };
  const std::vector<Case> cases = {
      {false, EVP_sha256(), 0, false}, {true, EVP_sha256(), 1, false}, {false, EVP_sha1(), 5, true},
      {true, EVP_sha1(), 0, true},     {true, EVP_sha384(), 3, false}, {false, EVP_sha512(), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} overlay {} {}", c.pe32plus ? "PE32+" : "PE32", EVP_MD_get0_name(c.md), c.overlay,
                             c.in_place ? "in place" : "to a new file"));
    const std::string img = Pe(c.pe32plus, 3000, c.overlay);
    const fs::path in = dir_ / "app.exe";
    // In place means that both paths are the same, so the output replaces the file being read.
    const fs::path out = c.in_place ? in : dir_ / "signed.exe";
    testsupport::WriteBytes(in, img);
    ::chmod(in.c_str(), 0751);
    // Taken before signing, since an in-place run overwrites the input. The mode 0751 is set
    // beforehand too, to be found again on the output.
    const std::string md5 = Dgst("-md5", in), sha1 = Dgst("-sha1", in);

    std::vector<std::string> seen;
    auto st = Sign(in, out, c.md, TestSigner(c.md, &seen));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // The callback must see the hashes and size of the unsigned input and its bare file name
    // without the folder. The type is 6 for PE32 and PE32+ alike.
    EXPECT_EQ(seen, (std::vector<std::string>{md5, sha1, "app.exe", std::to_string(img.size()), "6"}));

    auto v = Verify(out);
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("Signature verification: ok"), std::string::npos) << v.out;
    EXPECT_EQ(fs::status(out).permissions(), static_cast<fs::perms>(0751));
    // The input's bytes (but the certificate-table entry), zero padding to 8, then the certificate table.
    std::string signed_bytes = testsupport::ReadBytes(out);
    // Rounds up to a multiple of 8: 3005 bytes would give 3012 / 8 = 376, so 3008. A size that is
    // already a multiple stays as it is.
    const size_t padded = (img.size() + 7) / 8 * 8;
    // The PE header starts at 0x80. The entry follows after 4 bytes of signature, 20 of file
    // header, 96 of optional header and four directory entries of 8 bytes, 152 in all. PE32+ has
    // 16 more bytes before its directories.
    const size_t entry = 0x80 + 152 + (c.pe32plus ? 16 : 0);
    // Skips the first four bytes, the table's length, which depends on the signature. The next
    // four are revision 0x0200 and type 2, little-endian. The explicit length 4 is needed because
    // the literal starts with a zero byte.
    EXPECT_EQ(signed_bytes.substr(padded, 8).substr(4, 4), std::string("\x00\x02\x02\x00", 4));
    // Compares the low 16 bits of the table's file offset. The casts to uint8_t keep bytes above
    // 0x7f from being sign-extended.
    EXPECT_EQ(static_cast<uint8_t>(signed_bytes[entry]) | (static_cast<uint8_t>(signed_bytes[entry + 1]) << 8),
              static_cast<int>(padded & 0xffff));
    // With the original entry put back, all bytes before the table must equal the input, so
    // signing may change no other header field, the checksum included.
    signed_bytes.replace(entry, 8, img.substr(entry, 8));
    EXPECT_EQ(signed_bytes.substr(0, padded), img + std::string(padded - img.size(), '\0'));
    if (!c.in_place) {
      EXPECT_EQ(testsupport::ReadBytes(in), img);
    }
    EXPECT_TRUE(Others({"app.exe", "signed.exe"}).empty());
    // Clears the output so that the next case cannot pass on a file left by this one.
    fs::remove(out);
  }
}

TEST_F(PipelineTest, ResigningReplacesTheSignatureAndRemovalRestoresTheOriginal) {
  const std::string img = Pe(true, 5000, 3);
  const size_t padded = (img.size() + 7) / 8 * 8;
  const fs::path in = dir_ / "app.exe";
  testsupport::WriteBytes(in, img);
  ASSERT_TRUE(Sign(in, dir_ / "once.exe", EVP_sha256(), TestSigner(EVP_sha256())).has_value());
  // Signs the signed file again without attach, so the first signature has to be dropped and not
  // nested.
  ASSERT_TRUE(Sign(dir_ / "once.exe", dir_ / "twice.exe", EVP_sha1(), TestSigner(EVP_sha1())).has_value());

  auto v = Verify(dir_ / "twice.exe");
  EXPECT_EQ(v.exit_code, 0) << v.out;
  EXPECT_NE(v.out.find("Number of verified signatures: 1"), std::string::npos) << v.out;
  // The old table is gone: the new one starts where the old one did and ends the file.
  for (const char* name : {"once.exe", "twice.exe"}) {
    const int fd = ::open((dir_ / name).c_str(), O_RDONLY);
    auto h = common::pe::ReadHeader(fd);
    ::close(fd);
    ASSERT_TRUE(h.has_value()) << name;
    // The same position for both files shows that signing again neither keeps the old table nor
    // adds more padding.
    EXPECT_EQ(h->sig_pos, padded) << name;
  }

  // Removal: the original, the zero padding signing added, and a zeroed certificate-table entry.
  ASSERT_TRUE(Modify(dir_ / "twice.exe", dir_ / "removed.exe", ModifySignatureAction::RemoveSignature).has_value());
  // The unsigned image has a zero certificate-table entry already, so comparing with img also
  // proves that removal cleared it.
  EXPECT_EQ(testsupport::ReadBytes(dir_ / "removed.exe"), img + std::string(padded - img.size(), '\0'));
  auto u = Verify(dir_ / "removed.exe");
  EXPECT_NE(u.exit_code, 0);
  EXPECT_NE((u.out + u.err).find("No signature found"), std::string::npos) << u.out << u.err;

  // The same in place, on an image signed by osslsigncode.
  auto p = Pki();
  // osslsigncode reads its certificate and key from files, so the shared leaf is written out as
  // PEM.
  testsupport::WriteBytes(dir_ / "leaf.pem", testpki::CertPem(p.leaf_rsa.cert.get()));
  testsupport::WriteBytes(dir_ / "leaf.key", testpki::KeyPem(p.leaf_rsa.key.get()));
  auto os = common::RunProcess({"/usr/bin/osslsigncode", "sign", "-certs", (dir_ / "leaf.pem").string(), "-key",
                                (dir_ / "leaf.key").string(), "-in", in.string(), "-out",
                                (dir_ / "ossl.exe").string()});
  ASSERT_TRUE(os.has_value() && os->exit_code == 0) << (os ? os->err : os.error().Message());
  // The table starts at padded, so this keeps what osslsigncode wrote in front of it, including
  // its entry and its checksum.
  const std::string ossl_unsigned = testsupport::ReadBytes(dir_ / "ossl.exe")
                                        .substr(0, padded);  // osslsigncode pads to 8 as well
  ASSERT_TRUE(Modify(dir_ / "ossl.exe", dir_ / "ossl.exe", ModifySignatureAction::RemoveSignature).has_value());
  // The bytes before the table, with a zeroed entry, and the checksum osslsigncode wrote made right for the
  // image without its table.
  constexpr size_t kChecksum = 0x80 + 88;
  std::string want = ossl_unsigned;
  // The image is PE32+, hence the extra 16. Removal must zero both the offset and the length of
  // the entry.
  want.replace(0x80 + 152 + 16, 8, std::string(8, '\0'));
  std::string got = testsupport::ReadBytes(dir_ / "ossl.exe");
  ASSERT_EQ(got.size(), want.size());
  // The old checksum covered the certificate table as well, so it must have been computed anew.
  // Once that is shown, the field is made equal and every other byte is compared exactly.
  EXPECT_NE(got.substr(kChecksum, 4), want.substr(kChecksum, 4));
  got.replace(kChecksum, 4, want.substr(kChecksum, 4));
  EXPECT_EQ(got, want);
  // Verify is used here only for the two checksums it prints; the file is unsigned, so its exit
  // code says nothing.
  const auto sum = testsign::PeChecksumsIn(Verify(dir_ / "ossl.exe").out);
  EXPECT_EQ(sum.current, sum.calculated);
  // Equal values alone would also hold if both were zero, so an unset checksum is ruled out.
  EXPECT_NE(sum.current, "00000000");
}

TEST_F(PipelineTest, FailuresLeaveNoOutputAndTheInputUntouched) {
  // Gives the bytes of a freshly signed PE32 image and removes both files it needed, because
  // Others would otherwise report them as leftovers.
  auto signed_image = [&] {
    const fs::path tmp = dir_ / "tmp-src.exe";
    testsupport::WriteBytes(tmp, Pe(false, 100));
    EXPECT_TRUE(Sign(tmp, dir_ / "tmp-signed.exe", EVP_sha256(), TestSigner(EVP_sha256())).has_value());
    std::string s = testsupport::ReadBytes(dir_ / "tmp-signed.exe");
    fs::remove(tmp);
    fs::remove(dir_ / "tmp-signed.exe");
    return s;
  };
  // PE header fields are little-endian, so the lowest byte goes first: 0x10000 is stored as 00 00
  // 01 00.
  auto set32 = [](std::string& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
  };
  const size_t entry32 = 0x80 + 152;
  // "MZ" and a PE signature at offset 8, nothing else.
  auto TinyPe = [&](size_t size) {
    std::string b(size, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    // Offset 60 holds the position of the PE header, here 8, which puts the signature inside the
    // first 64 bytes.
    set32(b, 60, 8);
    b.replace(8, 4, std::string("PE\0\0", 4));
    return b;
  };

  struct Case {
    std::string name;
    std::function<std::string()> input;  // empty result: no input file at all
    pipeline::PostSignReqCallback signer;
    bool in_place;
    std::string error;  // full message, or its beginning when ending in "..."
  };
  const auto refuse = [](BaseFile&) -> common::Result<std::string> { return common::Fail("server said no"); };
  // Apart from the two refusals, these cases fail before the signer is called. The image cut at
  // 0x80 + 100 = 228 bytes ends inside the optional header, which starts at 0x80 + 24 = 152. The
  // PDF text is 9 + 4 + 8 = 21 bytes long, the size its message names.
  const std::vector<Case> cases = {
      {"the remote signer fails", [] { return Pe(false, 10); }, refuse, false,
       "发送远程签名请求发生错误: server said no"},
      {"the remote signer fails, output is the input", [] { return Pe(true, 10); }, refuse, true,
       "发送远程签名请求发生错误: server said no"},
      // Detection needs 64 bytes to read the header offset, so 63 bytes are no PE image at all.
      {"a PE file of 63 bytes", [&] { return TinyPe(63); }, TestSigner(EVP_sha256()), false, "不支持的文件类型"},
      {"a PE file of 64 bytes", [&] { return TinyPe(64); }, TestSigner(EVP_sha256()), false,
       "fail to calculate digest: Corrupt PE file too short"},
      {"an image cut inside its optional header", [] { return Pe(true, 0).substr(0, 0x80 + 100); },
       TestSigner(EVP_sha256()), false, "fail to calculate digest: Corrupt PE file too short"},
      {"a certificate table pointing outside the file",
       [&] {
         std::string b = Pe(false, 10);
         // The table claims to start 8 bytes before the end and to be 65536 bytes long, so it runs
         // far past the file.
         set32(b, entry32, static_cast<uint32_t>(b.size() - 8));
         set32(b, entry32 + 4, 0x10000);
         return b;
       },
       TestSigner(EVP_sha256()), false, "fail to calculate digest: Corrupt PE file current signature not at end of file"},
      {"a certificate table not at the end of the file",
       [&] {
         // The entry still describes a valid table, but 16 bytes now follow it, so the table no
         // longer ends the file.
         std::string b = signed_image() + std::string(16, 'x');
         return b;
       },
       TestSigner(EVP_sha256()), true, "fail to calculate digest: Corrupt PE file current signature not at end of file"},
      {"not a file type we know", [] { return std::string("just some text\n"); }, TestSigner(EVP_sha256()), false,
       "不支持的文件类型"},
      {"a PDF document cut short", [] { return std::string("%PDF-1.7\n%\xe2\xe3\n1 0 obj\n"); },
       TestSigner(EVP_sha256()), false,
       "fail to calculate digest: PDF文件解析失败, Read: xRefTable failed: offsetLastXRefSection: file of 21 bytes "
       "is shorter than 512 bytes"},
      {"a missing input", [] { return std::string(); }, TestSigner(EVP_sha256()), false,
       "can't open the input: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = dir_ / "in.exe";
    const fs::path out = c.in_place ? in : dir_ / "out.exe";
    // The input is built here and not in the table, so the temporary files of signed_image come
    // and go before the folder is checked.
    const std::string bytes = c.input();
    if (!bytes.empty()) testsupport::WriteBytes(in, bytes);
    auto st = Sign(in, out, EVP_sha256(), c.signer);
    ASSERT_FALSE(st.has_value());
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(st.error().Message().starts_with(c.error.substr(0, c.error.size() - 3))) << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), c.error);
    }
    if (!bytes.empty()) {
      // Matters most for the in-place cases, where a failure must leave the original and not a
      // half-written file.
      EXPECT_EQ(testsupport::ReadBytes(in), bytes);
    }
    if (!c.in_place) {
      EXPECT_FALSE(fs::exists(out));
    }
    // out.exe is not in the list, so an output left behind is reported here as well as any
    // temporary file.
    EXPECT_TRUE(Others({"in.exe"}).empty());
    // Does nothing when the case had no input file: remove returns false for a missing path and
    // does not throw.
    fs::remove(in);
  }
}

TEST_F(PipelineTest, InputsThatAreNotFilesAreRefused) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading would wait for a writer: give it one that never writes.
  const int keep = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  BaseFile f;
  // The writer has to stay open until Init returns, and is closed before the assertions so that a
  // failure does not leak it.
  auto st = f.Init(fifo.string(), (dir_ / "out.exe").string());
  ::close(keep);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "不支持的文件类型: " + fifo.string() + " is not a regular file");
  EXPECT_FALSE(fs::exists(dir_ / "out.exe"));
}

TEST_F(PipelineTest, OutputInAMissingFolderFailsAtInit) {
  const fs::path in = dir_ / "app.exe";
  testsupport::WriteBytes(in, Pe(false, 10));
  BaseFile f;
  // The output side is opened in Init already, so a bad folder is reported before anything is
  // hashed or sent to the signer.
  auto st = f.Init(in.string(), (dir_ / "no" / "such" / "out.exe").string());
  ASSERT_FALSE(st.has_value());
  // Only the beginning is compared, because the rest of the message depends on the system.
  EXPECT_TRUE(st.error().Message().starts_with("输出文件创建失败: ")) << st.error().Message();
}

TEST_F(PipelineTest, TimestampChangesThatFailLeaveNothingBehind) {
  const fs::path in = dir_ / "app.exe";
  testsupport::WriteBytes(in, Pe(false, 10));
  // The signature made here carries no timestamp, which is what makes RemoveTimestamp fail below.
  ASSERT_TRUE(Sign(in, in, EVP_sha256(), TestSigner(EVP_sha256())).has_value());
  const std::string signed_bytes = testsupport::ReadBytes(in);
  // The default server points at a closed loopback port: no test reaches the network.
  testsupport::ScopedEnv servers("TALVEX_TSA_SERVERS", "Orvalmark=http://127.0.0.1:1/a,http://127.0.0.1:1/r");
  struct Case {
    // A function, so that each change runs inside the loop and not while the table is being built.
    std::function<common::Status()> run;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[&] { return Modify(in, dir_ / "out.exe", ModifySignatureAction::RemoveTimestamp); },
       "删除时间戳发生错误: 数字签名没有时间戳"},
      {[&] { return Modify(in, dir_ / "out.exe", ModifySignatureAction::AddTimestamp); },
       "附加时间戳发生错误: 递归附加发生错误: 请求时间戳发生错误: timestamping[[http://127.0.0.1:1/r], 5] failed: "
       "http://127.0.0.1:1/r: "},
  };
  for (const auto& c : cases) {
    auto st = c.run();
    ASSERT_FALSE(st.has_value());
    // Compared up to the length of the expected text: what follows the server's address is the
    // connection error, whose wording may vary. Of the two addresses set above, the message names
    // the second for this SHA-256 signature.
    EXPECT_EQ(st.error().Message().substr(0, c.error.size()), c.error) << st.error().Message();
    EXPECT_FALSE(fs::exists(dir_ / "out.exe"));
    EXPECT_EQ(testsupport::ReadBytes(in), signed_bytes);
  }
  // On an unsigned image, the old signature is missing.
  testsupport::WriteBytes(dir_ / "plain.exe", Pe(true, 10));
  // Attaching needs an old signature to nest into, so an unsigned image fails at that step.
  // AddTimestamp below fails likewise, before a server is asked.
  auto st = Sign(dir_ / "plain.exe", dir_ / "out.exe", EVP_sha256(), TestSigner(EVP_sha256()), true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "fail to detach origin signature: 未检测到数字签名数据");
  st = Modify(dir_ / "plain.exe", dir_ / "out.exe", ModifySignatureAction::AddTimestamp);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "提取数字签名发生错误: 未检测到数字签名数据");
  EXPECT_FALSE(fs::exists(dir_ / "out.exe"));
}

TEST_F(PipelineTest, AttachNestsTheNewSignatureIntoTheOldOne) {
  const std::string img = Pe(false, 2000, 1);
  const fs::path in = dir_ / "app.exe";
  testsupport::WriteBytes(in, img);
  ASSERT_TRUE(Sign(in, in, EVP_sha1(), TestSigner(EVP_sha1())).has_value());
  // The second signature uses another digest than the first, so the two nested signatures need not
  // share an algorithm.
  auto st = Sign(in, in, EVP_sha256(), TestSigner(EVP_sha256()), /*attach=*/true);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto v = Verify(in);
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  EXPECT_NE(v.out.find("Number of verified signatures: 2"), std::string::npos) << v.out;

  // Removal drops both.
  ASSERT_TRUE(Modify(in, in, ModifySignatureAction::RemoveSignature).has_value());
  // The single overlay byte puts the size one past a multiple of 8, so 8 - 1 = 7 zeros were added.
  // The second signing added none, and removal keeps them.
  EXPECT_EQ(testsupport::ReadBytes(in), img + std::string(7, '\0'));
}

TEST_F(PipelineTest, AttachIsRefusedForFormatsThatCannotNest) {
  const fs::path in = dir_ / "doc.pdf";
  // The text is only 17 bytes and not a readable PDF, yet the error is about the type, so attach
  // is refused before the document is parsed.
  testsupport::WriteBytes(in, "%PDF-1.7\n1 0 obj\n");
  auto st = Sign(in, dir_ / "out.pdf", EVP_sha256(), TestSigner(EVP_sha256()), true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "实例化文件发生错误: 不支持的文件类型");
}

TEST_F(PipelineTest, WholeFileHashesOfOtherTypesMatchOpensslDgst) {
  // A PDF document gets them in the handler's own read of the file, before the remote signer is called.
  const fs::path in = dir_ / "doc.pdf", out = dir_ / "out.pdf";
  std::string data;
  // The values repeat every 256 bytes and take in every byte value, as 13 is odd, so the stream
  // holds zeros, line ends and bytes above 0x7f.
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>(i * 13));
  testsupport::PdfBuilder b;
  // Add numbers the objects in order from 1, and the references between them rely on it: catalog
  // 1, page tree 2, page 3 and contents 4.
  b.Add("<</Type/Catalog/Pages 2 0 R>>");
  b.Add("<</Type/Pages/Kids[3 0 R]/Count 1>>");
  b.Add("<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R>>");
  b.AddStream("", data);
  testsupport::WriteBytes(in, b.Build("/Root 1 0 R"));
  std::vector<std::string> seen;
  auto st = Sign(in, out, EVP_sha256(), [&](BaseFile& f) -> common::Result<std::string> {
    seen = {f.MD5, f.HashSHA1, std::to_string(f.Type), std::to_string(f.IndirectData.size())};
    // Refusing ends the run once the values are recorded, so no real PDF signature is needed and
    // no output may appear.
    return common::Fail("server said no");
  });
  ASSERT_FALSE(st.has_value());
  // Shows that the signer was called at all, and guards the indexing below.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], Dgst("-md5", in));
  EXPECT_EQ(seen[1], Dgst("-sha1", in));
  EXPECT_EQ(seen[2], "16");
  EXPECT_EQ(seen[3], "32");  // a PDF sends the bare digest of its byte ranges
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
