// The certificate registry with sources of the test's own: what a refresh replaces, what a failure leaves,
// the index keys, sorting, the list view and the pellion error trimming.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dastrin/foundation/message.h"
#include "dastrin/services/registry.h"

namespace {

using dastrin::api::CertSource;
using dastrin::services::CertRef;
using dastrin::services::CertSources;
using dastrin::services::PellionCerts;
using dastrin::services::Registry;

CertRef Cert(std::string sha1, std::string cn, std::string from) {
  auto c = std::make_shared<certutil::Certificate>();
  c->SHA1 = std::move(sha1);
  c->Subject.CommonName = std::move(cn);
  c->From = std::move(from);
  return c;
}

std::vector<std::string> Names(const Registry& r, CertSource s) {
  std::vector<std::string> out;
  auto list = r.List(s);
  if (!list) return {"<no list>"};
  for (const auto& c : **list) out.push_back(c->Subject.CommonName);
  return out;
}

const dastrin::services::Cancelled kNever = [] { return false; };

// Sources whose answers the test sets; both server entries complete.
struct Fake {
  common::Result<std::vector<CertRef>> local, other, mirelle;
  common::Result<PellionCerts> pellion = PellionCerts{};
  std::atomic<int> mirelle_calls{0};

  CertSources Sources() {
    CertSources s;
    s.local = [this](bool code, bool) { return code ? local : other; };
    s.mirelle = [this](const auto&, const std::string& addr, const std::string& op) {
      ++mirelle_calls;
      EXPECT_EQ(addr, "127.0.0.1:1");
      EXPECT_EQ(op, "OPHASH");
      return mirelle;
    };
    s.pellion = [this](const auto&, const auto&, const auto&) { return pellion; };
    s.server = [](std::string_view name) {
      return std::optional<dastrin::config::ServerConfig>({std::string(name), "127.0.0.1:1", "OPHASH"});
    };
    return s;
  }
};

TEST(RegistryTest, RefreshSortsIndexesAndAFailureEmptiesOnlyTheList) {
  dastrin::message::SetLangLocalizer("zh");
  Fake f;
  f.local = std::vector<CertRef>{Cert("BB", "zeta", "Local"), Cert("AA", "", "Local"), Cert("CC", "Alpha", "Local")};
  f.other = std::vector<CertRef>{Cert("DD", "tls", "Other")};
  f.mirelle = std::vector<CertRef>{Cert("EE", "remote", "Mirelle")};
  Registry r(f.Sources());
  EXPECT_EQ(Names(r, CertSource::Local), std::vector<std::string>{"<no list>"});

  ASSERT_TRUE(r.RefreshCerts(kNever, CertSource::Other));  // Other reloads Local too
  ASSERT_TRUE(r.RefreshCerts(kNever, CertSource::Mirelle));
  // Byte order, empty names first ("Alpha" < "zeta": upper case sorts before lower case).
  EXPECT_EQ(Names(r, CertSource::Local), (std::vector<std::string>{"", "Alpha", "zeta"}));
  EXPECT_EQ(Names(r, CertSource::Other), std::vector<std::string>{"tls"});
  ASSERT_NE(r.GetCertificate("BB", CertSource::Local), nullptr);
  EXPECT_EQ(r.GetCertificate("BB", CertSource::Mirelle), nullptr);  // another source: another key
  EXPECT_EQ(r.GetCertificate("bb", CertSource::Local), nullptr);    // the key is the thumbprint as given

  // A failed refresh: the list is empty, the old entries stay findable; the error carries the cause.
  f.local = std::unexpected(common::Error("store locked"));
  f.mirelle = std::unexpected(common::Error("connection refused"));
  auto e = r.RefreshCerts(kNever, CertSource::Local);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "获取本地证书失败，可尝试刷新: store locked");
  e = r.RefreshCerts(kNever, CertSource::Mirelle);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "获取远程证书失败，远程地址错误或服务器异常，可尝试刷新: connection refused");
  EXPECT_TRUE(Names(r, CertSource::Local).empty());
  EXPECT_TRUE(Names(r, CertSource::Mirelle).empty());
  EXPECT_EQ(Names(r, CertSource::Other), std::vector<std::string>{"tls"});  // not reached after the failure
  EXPECT_NE(r.GetCertificate("BB", CertSource::Local), nullptr);
  EXPECT_NE(r.GetCertificate("EE", CertSource::Mirelle), nullptr);

  // Deleting removes the entry and the list element.
  f.local = std::vector<CertRef>{Cert("BB", "zeta", "Local")};
  ASSERT_TRUE(r.RefreshCerts(kNever, CertSource::Local));
  r.DeleteCertificate("BB", CertSource::Local);
  EXPECT_EQ(r.GetCertificate("BB", CertSource::Local), nullptr);
  EXPECT_TRUE(Names(r, CertSource::Local).empty());

  auto all = r.RefreshCerts(kNever, CertSource::All);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "未知证书来源");
}

// The failures are texts for the user: in the language chosen at the time of the refresh.
TEST(RegistryTest, FailuresFollowTheLanguage) {
  Fake f;
  f.local = std::unexpected(common::Error("store locked"));
  f.mirelle = std::unexpected(common::Error("connection refused"));
  Registry r(f.Sources());
  struct Case {
    const char* lang;
    CertSource source;
    std::string text;
  };
  const Case cases[] = {
      {"en", CertSource::Local, "Failed to get local certificates, try refreshing: store locked"},
      {"en", CertSource::Mirelle,
       "Failed to get remote certificates: wrong remote address or server error, try refreshing: connection refused"},
      {"en", CertSource::All, "Unknown certificate source"},
      {"zh", CertSource::Local, "获取本地证书失败，可尝试刷新: store locked"},
  };
  for (const auto& c : cases) {
    dastrin::message::SetLangLocalizer(c.lang);
    auto e = r.RefreshCerts(kNever, c.source);
    ASSERT_FALSE(e) << c.lang << " " << c.text;
    EXPECT_EQ(e.error().Message(), c.text) << c.lang;
  }
  dastrin::message::SetLangLocalizer("zh");
}

TEST(RegistryTest, RemoteSourcesNeedACompleteEntryAndPellionFillsShareToo) {
  dastrin::message::SetLangLocalizer("zh");
  Fake f;
  f.mirelle = std::vector<CertRef>{};
  f.pellion = PellionCerts{{Cert("P1", "own", "Pellion")}, {Cert("S1", "shared", "Share")}};
  auto sources = f.Sources();
  std::string op;  // the operator of the entries; empty: incomplete
  sources.server = [&](std::string_view name) {
    return std::optional<dastrin::config::ServerConfig>({std::string(name), "127.0.0.1:1", op});
  };
  Registry r(sources);
  ASSERT_TRUE(r.RefreshCerts(kNever, CertSource::Mirelle));
  ASSERT_TRUE(r.RefreshCerts(kNever, CertSource::Share));
  EXPECT_EQ(f.mirelle_calls, 0);
  EXPECT_EQ(Names(r, CertSource::Mirelle), std::vector<std::string>{"<no list>"});  // not asked: no list at all

  op = "OPHASH";
  ASSERT_TRUE(r.RefreshCerts(kNever, CertSource::Share));  // Share reloads Pellion, and the other way round
  EXPECT_EQ(Names(r, CertSource::Pellion), std::vector<std::string>{"own"});
  EXPECT_EQ(Names(r, CertSource::Share), std::vector<std::string>{"shared"});
  EXPECT_NE(r.GetCertificate("S1", CertSource::Share), nullptr);

  f.pellion = std::unexpected(common::Error("rpc error: code = Unknown desc = invalid operator"));
  auto e = r.RefreshCerts(kNever, CertSource::Pellion);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), " invalid operator");
  EXPECT_TRUE(Names(r, CertSource::Pellion).empty());
  EXPECT_TRUE(Names(r, CertSource::Share).empty());
}

TEST(RegistryTest, PellionErrorTrimming) {
  const std::pair<const char*, const char*> cases[] = {
      {"rpc error: code = Unknown desc = 操作员无效", " 操作员无效"},
      {"rpc error: code = Unknown desc = invalid operator", " invalid operator"},
      {"dial: context deadline exceeded", " context deadline exceeded"},
      {"a: b desc = c desc = d", " d"},
      {"no colon", "no colon"},
      {"ends with colon:", ""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(dastrin::services::TrimPellionError(common::Error(in)).Message(), want) << in;
}

TEST(RegistryTest, ListViewNumbersFromOneAndMapsTheSource) {
  auto a = Cert("AA", "a", "Mirelle");
  a->Issuer.CommonName = "CA";
  a->NotBefore = std::chrono::sys_seconds(std::chrono::seconds(0));
  a->NotAfter = std::chrono::sys_seconds(std::chrono::seconds(86400 + 3661));
  auto b = Cert("BB", "b", "Nowhere");
  auto v = dastrin::services::ToDrpcSimpleCerts({a, b});
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].id(), 1);
  EXPECT_EQ(v[1].id(), 2);
  EXPECT_EQ(v[0].from(), drpc::Mirelle);
  EXPECT_EQ(v[1].from(), drpc::All);
  EXPECT_EQ(v[0].issuer(), "CA");
  // Local time; the test runs with the zone of the machine, so only the form is fixed.
  ASSERT_EQ(v[0].not_after().size(), 19u) << v[0].not_after();
  EXPECT_EQ(v[0].not_after()[4], '-');
  EXPECT_EQ(v[0].not_after()[13], ':');
}

// Listings while refreshes replace the lists: each reader sees a whole list (run under ThreadSanitizer by
// scripts/sanitize).
TEST(RegistryTest, ListingsDuringRefreshesSeeWholeLists) {
  Fake f;
  std::vector<CertRef> many;
  for (int i = 0; i < 50; ++i) many.push_back(Cert("H" + std::to_string(i), "cn" + std::to_string(i), "Local"));
  f.local = many;
  f.other = std::vector<CertRef>{};
  Registry r(f.Sources());
  ASSERT_TRUE(r.RefreshCerts(kNever, CertSource::Local));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        auto l = r.List(CertSource::Local);
        if (!l || (*l)->size() != 50) ++bad;
        if (!r.GetCertificate("H7", CertSource::Local)) ++bad;
      }
    });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(r.RefreshCerts(kNever, CertSource::Local));
    r.AddCertificates(CertSource::Local, many);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
