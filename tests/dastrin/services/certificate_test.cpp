// The certificate service in process: the list sequences over a registry with sources of the test's own,
// and import, export, deletion and the test certificates on a real platform root, read back with openssl.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "dastrin/api/fake_streams.h"
#include "dastrin/services/certificate.h"
#include "tests/dastrin/services/service_fixture.h"
#include "tests/support/testpki.h"

namespace {

using dastrin::api::CertSource;
using dastrin::services::Certificate;
using dastrin::services::CertRef;
using dastrin::services::CertSources;
using dastrin::services::PellionCerts;
using dastrin::services::Registry;
using servicetest::ServiceTest;
using servicetest::Tool;

// Fills in only the hash, the common name and the source. Registry lookups in these tests go by
// hash and source, and the lists show the name, so the other fields keep their defaults.
CertRef Cert(std::string sha1, std::string cn, std::string from) {
  auto c = std::make_shared<certutil::Certificate>();
  c->SHA1 = std::move(sha1);
  c->Subject.CommonName = std::move(cn);
  c->From = std::move(from);
  return c;
}

// What one stream message carries: its text, and the names of its list when it has one.
std::string Show(const drpc::GetCertListResp& m) {
  // A message with status "ok" and two entries comes out as "ok [local-a,local-b]". An empty list
  // adds nothing, so a message whose list is empty reads the same as one that only announces a
  // step.
  std::string out = m.async_status();
  if (m.list_size() == 0) return out;
  out += " [";
  for (int i = 0; i < m.list_size(); ++i) out += (i ? "," : "") + m.list(i).common_name();
  return out + "]";
}

// Runs the service over lambdas instead of a certificate store or servers. The lambdas capture the
// fixture and read the two down flags when they are called, so a test can switch a source off or
// on between two requests to the same registry.
class CertListTest : public ServiceTest {
 protected:
  // Sources of the test's own; the server entries exist when `servers` is set.
  std::shared_ptr<Registry> MakeRegistry(bool servers) {
    CertSources s;
    // The first argument selects between the Local pair and the single Other entry. The pair is
    // handed over as b, a while the expected lists read a, b, so the cases also show that the
    // entries are sorted by name on the way out.
    s.local = [this](bool code, bool) -> common::Result<std::vector<CertRef>> {
      if (code) return std::vector<CertRef>{Cert("L1", "local-b", "Local"), Cert("L2", "local-a", "Local")};
      return std::vector<CertRef>{Cert("O1", "other", "Other")};
    };
    s.mirelle = [this](const auto&, const auto&, const auto&) -> common::Result<std::vector<CertRef>> {
      if (mirelle_down) return std::unexpected(common::Error("connection refused"));
      return std::vector<CertRef>{Cert("M1", "mirelle", "Mirelle")};
    };
    // One call yields both the own and the shared list, so a single failure hits both sources. The
    // error has the form of an RPC status, and the expected texts keep just the part after "desc
    // =".
    s.pellion = [this](const auto&, const auto&, const auto&) -> common::Result<PellionCerts> {
      if (pellion_down) return std::unexpected(common::Error("rpc error: code = Unavailable desc = no server"));
      return PellionCerts{{Cert("P1", "own", "Pellion")}, {Cert("S1", "shared", "Share")}};
    };
    // Tells the registry which servers exist. The service looks at the global configuration as
    // well, so a test that wants servers present has to set up both places.
    s.server = [servers](std::string_view name) -> std::optional<dastrin::config::ServerConfig> {
      if (!servers) return std::nullopt;
      return dastrin::config::ServerConfig{std::string(name), "127.0.0.1:1", "OPHASH"};
    };
    return std::make_shared<Registry>(s);
  }

  // Returns the messages of one list request in sending order. The casts between the api and drpc
  // enums need both to use the same numbers. The call must succeed even when a source is down,
  // because source failures are reported as message texts.
  std::vector<std::string> Stream(Certificate& svc, CertSource from, bool refresh) {
    drpc::GetCertListReq req;
    req.set_from(static_cast<drpc::CertSource>(from));
    req.set_refresh(refresh);
    dastrin::api::RecordingStream<drpc::GetCertListResp> out;
    EXPECT_TRUE(svc.GetCertListASYNC(req, out));
    std::vector<std::string> shown;
    for (const auto& m : out.Sent()) shown.push_back(Show(m));
    return shown;
  }

  // Both sources are up unless a test says otherwise.
  bool mirelle_down = false, pellion_down = false;
};

// Compares whole message sequences, so a missing, extra or reordered step fails the case as much
// as a wrong text does.
TEST_F(CertListTest, StreamSequences) {
  struct Case {
    const char* what;
    // refresh_first fills the registry before the request, while the later refresh field is the
    // flag sent in the request itself. down fails the mirelle and pellion sources together.
    bool servers, refresh_first, down;
    CertSource from;
    bool refresh;
    std::vector<std::string> sent;
  };
  // Without refresh the lists come from what the registry already holds, which is why most of
  // those cases set refresh_first. With no server entries, a request for All goes from the local
  // certificates straight to the closing message. With servers down, each failed source gets its
  // own failure text and the sequence still runs to its end.
  const Case cases[] = {
      {"all, no servers", false, true, false, CertSource::All, false,
       {"正在获取本地证书...", "本地证书获取成功！ [local-a,local-b]", "全部证书加载完成。"}},
      {"all, servers", true, true, false, CertSource::All, false,
       {"正在获取本地证书...", "本地证书获取成功！ [local-a,local-b]", "正在获取Pellion证书...",
        "Pellion证书获取成功！ [own]", "正在获取共享证书...", "共享证书获取成功！ [shared]",
        "正在获取...Mirelle证书...", "远程证书获取成功！ [mirelle]", "全部证书加载完成。"}},
      {"all refreshed, servers", true, false, false, CertSource::All, true,
       {"正在刷新本地证书...", "本地证书刷新成功！ [local-a,local-b]", "正在刷新Pellion证书...",
        "Pellion证书刷新成功！ [own]", "Pellion共享证书刷新成功！ [shared]", "正在刷新远程证书...",
        "远程证书刷新成功！ [mirelle]", "全部证书刷新完成"}},
      {"all refreshed, servers down", true, false, true, CertSource::All, true,
       {"正在刷新本地证书...", "本地证书刷新成功！ [local-a,local-b]", "正在刷新Pellion证书...",
        "Pellion证书刷新失败！ no server", "Pellion共享证书刷新失败！ no server", "正在刷新远程证书...",
        "远程证书刷新失败！获取远程证书失败，远程地址错误或服务器异常，可尝试刷新: connection refused",
        "全部证书刷新完成"}},
      {"share refreshed", true, false, false, CertSource::Share, true,
       {"正在刷新...Share证书...", "Share证书刷新成功 [shared]"}},
      {"other", false, true, false, CertSource::Other, false, {"正在获取...Other证书...", "Other证书获取成功！ [other]"}},
      // Never listed: the announcement only, no list.
      {"mirelle before any entry", false, false, false, CertSource::Mirelle, false, {"正在获取...Mirelle证书..."}},
      {"all refreshed", false, false, false, CertSource::All, true,
       {"正在刷新本地证书...", "本地证书刷新成功！ [local-a,local-b]", "全部证书刷新完成"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to be set before any refresh, since the sources read the flags at call time. The one
    // case with down set skips the early fill, so its first failure occurs inside the streamed
    // request.
    mirelle_down = pellion_down = c.down;
    auto registry = MakeRegistry(c.servers);
    // Step 3 of the start fills the registry first.
    if (c.refresh_first) {
      // Share needs no call of its own because the pellion source returns the shared list along
      // with the own one. The results are dropped: the cases without servers run this loop too,
      // and the message sequence is what gets judged.
      for (auto s : {CertSource::Local, CertSource::Pellion, CertSource::Mirelle})
        (void)registry->RefreshCerts([] { return false; }, s);
    }
    // The entries the stream itself looks at.
    ASSERT_TRUE(dastrin::config::Conf().Load(config()));
    if (c.servers) {
      for (const char* n : {"Mirelle", "Pellion"})
        ASSERT_TRUE(dastrin::config::Conf().SetServerConfig({n, "127.0.0.1:1", "OPHASH"}));
    }
    Certificate svc(registry);
    EXPECT_EQ(Stream(svc, c.from, c.refresh), c.sent);
    // Removes the entries saved for this case. Otherwise the Load of the next round would bring
    // them back, and a case without servers would still see Mirelle and Pellion. Removing a file
    // that does not exist is not an error here.
    std::filesystem::remove(config());
  }
}

// The unary call returns one reply for all sources, so failures are joined into the status text
// while the call itself succeeds with whatever could be listed.
TEST_F(CertListTest, UnaryListJoinsSourcesAndRefreshErrors) {
  mirelle_down = pellion_down = true;
  Certificate svc(MakeRegistry(true));
  drpc::GetCertListReq req;
  req.set_refresh(true);
  auto r = svc.GetCertList(ctx, req);
  ASSERT_TRUE(r);
  // The leading space is the one that followed "desc =" in the source's error. The pellion failure
  // appears once here, although the stream reports it separately for the own and the shared list.
  EXPECT_EQ(r->async_status(),
            " no server; 获取远程证书失败，远程地址错误或服务器异常，可尝试刷新: connection refused");
  std::vector<std::string> names;
  std::vector<int64_t> ids;
  for (const auto& c : r->list()) {
    names.push_back(c.common_name());
    ids.push_back(c.id());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"local-a", "local-b"}));
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
  // The count field stays 0 with two entries listed, so a reader of the reply has to go by the
  // size of the list.
  EXPECT_EQ(r->count(), 0);

  // All sources up: Local, Pellion, Share, Mirelle in that order, Other left out, numbered across them.
  mirelle_down = pellion_down = false;
  // Uses the same service and registry as the failed refresh, so the empty status also shows that
  // earlier errors do not stick.
  r = svc.GetCertList(ctx, req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->async_status(), "");
  names.clear();
  for (const auto& c : r->list()) names.push_back(c.common_name() + "#" + std::to_string(c.id()));
  EXPECT_EQ(names, (std::vector<std::string>{"local-a#1", "local-b#2", "own#3", "shared#4", "mirelle#5"}));

  // One source, never listed: empty, no error.
  Certificate fresh(MakeRegistry(false));
  // The refresh flag is left unset, so the request reads the registry of a service that has
  // fetched nothing yet.
  drpc::GetCertListReq one;
  one.set_from(drpc::Mirelle);
  auto empty = fresh.GetCertList(ctx, one);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->list_size(), 0);
  EXPECT_EQ(empty->async_status(), "");
}

// A pellion or shared certificate is deleted by asking the server; with no operator installed there is no one
// to ask, and the entry must stay listed rather than vanish as if it were deleted.
TEST_F(CertListTest, DeleteOfAPellionCertificateNeedsAnOperator) {
  auto registry = MakeRegistry(true);
  // The entries must be listed before the deletion is tried. With an empty registry the call could
  // fail on the lookup and never reach the operator check.
  ASSERT_TRUE(registry->RefreshCerts([] { return false; }, CertSource::Pellion));
  ASSERT_TRUE(dastrin::config::Conf().Load(config()));  // no Pellion entry
  Certificate svc(registry);
  // Both kinds come from the pellion source but are listed under different sources, so the lookup
  // after the refusal uses the source the request named.
  for (auto [from, hash] : {std::pair{drpc::Share, "S1"}, std::pair{drpc::Pellion, "P1"}}) {
    drpc::GetCertDetailReq req;
    req.set_from(from);
    req.set_cert_hash(hash);
    auto r = svc.DeleteCert(ctx, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "请先安装操作员");
    EXPECT_TRUE(registry->GetCertificate(hash, static_cast<CertSource>(from))) << hash;
  }
  EXPECT_EQ(AuditRows(), "");
}

// The certificate operations on a real platform root.
class CertServiceTest : public ServiceTest {
 protected:
  // Prepares a key pair and certificate on disk and the hash under which the service will list
  // that certificate. Nothing is imported yet, so each test starts with an empty Local list.
  void SetUp() override {
    ServiceTest::SetUp();
    auto pki = testpki::Make();
    pki.WriteTo(dir() / "pki");
    // A PFX made by openssl, not by our code.
    Tool({"openssl", "pkcs12", "-export", "-in", (dir() / "pki" / "leaf.pem").string(), "-inkey",
          (dir() / "pki" / "leaf.key").string(), "-passout", "pass:import-pw", "-out", (dir() / "leaf.pfx").string()});
    leaf_hash_ = Upper(Tool({"openssl", "x509", "-in", (dir() / "pki" / "leaf.pem").string(), "-noout",
                             "-fingerprint", "-sha1"}));
  }
  static std::string Upper(std::string fingerprint) {
    // Turns "SHA1 Fingerprint=AB:CD" into "ABCD", the form the service uses for hashes. The
    // letters are not changed, since openssl prints them in upper case already. Without an equals
    // sign find gives npos, npos + 1 wraps to 0, and the whole text is kept.
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    std::erase(fingerprint, ':');
    return fingerprint;
  }
  // The Local list after a refresh: "name hasKey exportable" per certificate.
  std::vector<std::string> Local() {
    // Asks for a refresh so that the result reflects the store after an import or deletion, not a
    // list remembered from before it. An entry reads, for example, "Test Publisher RSA key
    // exportable".
    drpc::GetCertListReq req;
    req.set_from(drpc::Local);
    req.set_refresh(true);
    auto r = svc.GetCertList(ctx, req);
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    for (const auto& c : r->list())
      out.push_back(c.common_name() + (c.has_key() ? " key" : "") + (c.key_exportable() ? " exportable" : ""));
    return out;
  }
  // Returns an empty string on success and the error message otherwise, so one comparison checks
  // both the outcome and the text. Export and Delete follow the same convention. For a PFX the key
  // path stays empty, as the key is inside the file.
  std::string Import(drpc::ImportCertMethod method, const std::string& cert, const std::string& key,
                     const std::string& password) {
    drpc::ImportCertReq req;
    req.set_method(method);
    req.set_cert_file(cert);
    req.set_key_file(key);
    req.set_password(password);
    auto r = svc.ImportCert(ctx, req);
    return r ? "" : r.error().Message();
  }
  std::string Export(drpc::ExportCertFormat format, const std::string& hash, const std::string& file,
                     const std::string& password) {
    drpc::ExportCertReq req;
    req.set_format(format);
    req.set_cert_hash(hash);
    req.set_cert_file_name(file);
    req.set_password(password);
    auto r = svc.ExportCert(ctx, req);
    return r ? "" : r.error().Message();
  }
  // Deletion takes the same request type as the detail dialog: a source and a hash.
  std::string Delete(drpc::CertSource from, const std::string& hash) {
    drpc::GetCertDetailReq req;
    req.set_from(from);
    req.set_cert_hash(hash);
    auto r = svc.DeleteCert(ctx, req);
    return r ? "" : r.error().Message();
  }

  // Built together with the fixture, before SetUp runs, and with the registry's default sources
  // instead of lambdas.
  Certificate svc{std::make_shared<Registry>()};
  std::string leaf_hash_;
};

// Follows one certificate through import, listing, export and deletion. The steps depend on each
// other: the export needs the imported key to be exportable, and the second deletion needs the
// first to have worked.
TEST_F(CertServiceTest, PfxImportExportAndDelete) {
  ASSERT_EQ(Import(drpc::PFXFILE, (dir() / "leaf.pfx").string(), "", "import-pw"), "");
  const auto listed = Local();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], "Test Publisher RSA key exportable") << listed[0];

  // The exported file as openssl reads it: AES-256 and PBKDF2, the key and the certificate inside.
  const std::string out = (dir() / "out" / "exported.pfx").string();
  std::filesystem::create_directories(dir() / "out");
  ASSERT_EQ(Export(drpc::PFX, leaf_hash_, out, "export-pw"), "");
  // openssl prints the algorithm details on stderr and the PEM blocks on stdout, so the two are
  // merged to search them in one text. With -nodes the key is written unencrypted, which gives the
  // plain "BEGIN PRIVATE KEY" header looked for below.
  auto info = common::RunProcess({"openssl", "pkcs12", "-info", "-in", out, "-passin", "pass:export-pw", "-nodes"},
                                 {.merge_stderr = true});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->exit_code, 0) << info->out;
  EXPECT_NE(info->out.find("PBES2, PBKDF2, AES-256-CBC"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_NE(info->out.find("BEGIN CERTIFICATE"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits. The file holds a private key, so only its owner may read or
  // write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(Delete(drpc::Local, leaf_hash_), "");
  EXPECT_TRUE(Local().empty());
  EXPECT_EQ(Delete(drpc::Local, leaf_hash_), "证书未能成功获取或已经被删除, 可尝试刷新");

  // Three rows for four operations: the repeated deletion was refused and leaves none. Files
  // appear by name, without their directories.
  EXPECT_EQ(AuditRows(),
            "【证书管理】从leaf.pfx导入证书\n【证书管理】导出证书(Test Publisher RSA)到exported.pfx文件\n"
            "【证书管理】删除Local证书Test Publisher RSA");
}

TEST_F(CertServiceTest, PemImportWithPlainAndEncryptedKeys) {
  const std::string cert = (dir() / "pki" / "leaf.pem").string();
  // The -traditional option writes the older PEM key format, where the encryption is described in
  // header lines of the PEM block, instead of encrypted PKCS#8.
  Tool({"openssl", "rsa", "-in", (dir() / "pki" / "leaf.key").string(), "-aes256", "-traditional", "-passout",
        "pass:key-pw", "-out", (dir() / "enc.key").string()});
  ASSERT_EQ(Import(drpc::PEMFILE, cert, (dir() / "enc.key").string(), "key-pw"), "");
  EXPECT_EQ(Local(), std::vector<std::string>{"Test Publisher RSA key exportable"});
  // Clears the list between the two imports, so that the entry seen after the second one can only
  // come from the plain key.
  ASSERT_EQ(Delete(drpc::Local, leaf_hash_), "");
  ASSERT_EQ(Import(drpc::PEMFILE, cert, (dir() / "pki" / "leaf.key").string(), ""), "");
  EXPECT_EQ(Local(), std::vector<std::string>{"Test Publisher RSA key exportable"});
  EXPECT_NE(AuditRows().find("【证书管理】从leaf.pem和enc.key导入证书"), std::string::npos) << AuditRows();
}

TEST_F(CertServiceTest, RefusalsChangeNothing) {
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The import must turn it down as unreadable instead of waiting, which the time limit in the
  // loop checks.
  ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0600), 0);
  const std::string pfx = (dir() / "leaf.pfx").string();
  struct Case {
    const char* what;
    // Deferred as a callable so that each operation runs inside its own trace and time
    // measurement.
    std::function<std::string()> call;
    std::string error;  // a prefix
  };
  // Two of the entries cast numbers outside the named enum values, as a client with other
  // definitions could send. The deletions fail because nothing is listed under the given source; a
  // listed Mirelle entry gets a different answer, tested separately.
  const Case cases[] = {
      {"missing file", [&] { return Import(drpc::PFXFILE, (dir() / "none.pfx").string(), "", "x"); }, "文件读取错误"},
      {"FIFO", [&] { return Import(drpc::PFXFILE, (dir() / "fifo").string(), "", "x"); }, "文件读取错误"},
      {"missing key file", [&] { return Import(drpc::PEMFILE, (dir() / "pki" / "leaf.pem").string(), "", ""); },
       "文件读取错误"},
      {"wrong password", [&] { return Import(drpc::PFXFILE, pfx, "", "wrong"); }, "证书导入失败"},
      {"not a PFX", [&] { return Import(drpc::PFXFILE, (dir() / "pki" / "leaf.pem").string(), "", "x"); },
       "证书导入失败"},
      {"unknown method", [&] { return Import(static_cast<drpc::ImportCertMethod>(7), pfx, "", "x"); }, "未知的证书格式"},
      {"export as PEM", [&] { return Export(drpc::PEM, leaf_hash_, (dir() / "x.pem").string(), "x"); }, "待开发，敬请期待"},
      {"unknown format", [&] { return Export(static_cast<drpc::ExportCertFormat>(5), leaf_hash_, "x", "x"); },
       "未知的证书格式"},
      {"export without password", [&] { return Export(drpc::PFX, leaf_hash_, (dir() / "x.pfx").string(), ""); },
       "证书导出失败: "},
      {"export of an unknown certificate", [&] { return Export(drpc::PFX, std::string(40, 'A'), (dir() / "x.pfx").string(), "x"); },
       "证书导出失败"},
      {"delete from mirelle", [&] { return Delete(drpc::Mirelle, leaf_hash_); }, "证书未能成功获取或已经被删除"},
      {"delete from all", [&] { return Delete(drpc::All, leaf_hash_); }, "证书未能成功获取或已经被删除"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    const std::string error = c.call();
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  // Checked after all the cases together: no certificate came in, no export left a partial file
  // behind, and no refusal was written to the audit log.
  EXPECT_TRUE(Local().empty());
  EXPECT_FALSE(std::filesystem::exists(dir() / "x.pfx"));
  EXPECT_EQ(AuditRows(), "");
}

TEST_F(CertServiceTest, DeleteOfAMirelleCertificateIsNotOffered) {
  auto registry = std::make_shared<Registry>();
  // Puts the entry straight into the registry, so no server is needed. The hash is merely a
  // convenient well-formed value; no such certificate is installed.
  registry->AddCertificates(CertSource::Mirelle, {Cert(leaf_hash_, "remote", "Mirelle")});
  Certificate remote(registry);
  drpc::GetCertDetailReq req;
  req.set_from(drpc::Mirelle);
  req.set_cert_hash(leaf_hash_);
  auto r = remote.DeleteCert(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "待开发，敬请期待");
  EXPECT_NE(registry->GetCertificate(leaf_hash_, CertSource::Mirelle), nullptr);
  // Its dialog is offered (a recorded no-op here); an unknown one is refused; All shows nothing.
  EXPECT_TRUE(remote.GetCertDetail(ctx, req));
  req.set_cert_hash("00");
  EXPECT_FALSE(remote.GetCertDetail(ctx, req));
  // The hash is still the unknown "00" from here on. All accepts it because nothing is looked up
  // for display, whereas Local refuses it just as Mirelle did.
  req.set_from(drpc::All);
  EXPECT_TRUE(remote.GetCertDetail(ctx, req));
  req.set_from(drpc::Local);
  EXPECT_FALSE(remote.GetCertDetail(ctx, req));
}

TEST_F(CertServiceTest, TestCertificatesInstallWithoutExportableKeys) {
  ASSERT_TRUE(svc.InstallTestCert(ctx, {}));
  const auto listed = Local();
  ASSERT_EQ(listed.size(), 2u);
  // regex_match has to cover the whole string, so an entry ending in " key exportable" fails while
  // one ending in " key" passes.
  for (const auto& l : listed) EXPECT_TRUE(std::regex_match(l, std::regex(".* key"))) << l;
  // One row covers the whole installation, although it adds two certificates.
  EXPECT_EQ(AuditRows(), "【证书管理】安装代码签名测试证书");
}

}  // namespace
