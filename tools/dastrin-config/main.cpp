// dastrin-config: writes server entries and sign rules into a dastrin configuration file through the
// service's own configuration library, for the demo and for trying dastrin out before a user interface
// manages them. Run it while dastrin is stopped: dastrin reads the file at start.
//   dastrin-config FILE server NAME ADDRESS OPERATOR-THUMBPRINT
//   dastrin-config FILE rule NAME SOURCE SHA1-THUMBPRINT SHA256-THUMBPRINT [TIMESTAMP [SKIP]]
// A rule prints its new id. The file is made when missing (its folder must exist).
#include <cstdio>
#include <string>
#include <vector>

#include "common/log.h"
#include "dastrin/foundation/config.h"

namespace {

int Usage() {
  std::fputs(
      "usage: dastrin-config FILE server NAME ADDRESS OPERATOR-THUMBPRINT\n"
      "       dastrin-config FILE rule NAME SOURCE SHA1-THUMBPRINT SHA256-THUMBPRINT [TIMESTAMP [SKIP]]\n"
      "  SOURCE: Local, Mirelle, Pellion or Share; TIMESTAMP: a built-in server name or \"url1,url2\";\n"
      "  SKIP: 1 to leave validly signed files as they are\n",
      stderr);
  return 2;
}

int Fail(const std::string& what, const common::Error& e) {
  std::fprintf(stderr, "dastrin-config: %s: %s\n", what.c_str(), e.Message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() < 2) return Usage();
  common::log::Setup({.name = "dastrin-config", .level = spdlog::level::warn, .stream = common::log::Stream::Stderr});
  dastrin::config::Store store;
  if (auto s = store.Load(a[0]); !s) return Fail(a[0], s.error());
  if (a[1] == "server" && a.size() == 5) {
    if (auto s = store.SetServerConfig({a[2], a[3], a[4]}); !s) return Fail("server " + a[2], s.error());
    return 0;
  }
  if (a[1] == "rule" && a.size() >= 6 && a.size() <= 8) {
    dastrin::config::Rule r;
    r.Name = a[2];
    r.For = a[3];
    r.CertHash = a[4];
    r.SHA2CertHash = a[5];
    r.Timestamp = a.size() > 6 ? a[6] : "";
    r.SkipSgined = a.size() > 7 ? a[7] : "0";
    r.EnumSubDir = "0";
    if (store.IsExistRule("", r.Name)) {
      std::fprintf(stderr, "dastrin-config: a rule named %s exists\n", r.Name.c_str());
      return 1;
    }
    if (auto s = store.AddRule(r); !s) return Fail("rule " + r.Name, s.error());
    std::printf("%s\n", r.ID.c_str());
    return 0;
  }
  return Usage();
}
