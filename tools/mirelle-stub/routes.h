#pragma once
// Route files register themselves at start-up, so each group of endpoints lives in its own file.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <httplib.h>

#include "tools/stubkit/stubkit.h"

namespace mirelle_stub {

struct State {
  std::filesystem::path dir;
  stubkit::StatePki pki;
  std::string install_token;  // the one-time code accepted for operator installation
};

using RouteInstaller = std::function<void(httplib::Server&, State&)>;

std::vector<RouteInstaller>& Routes();

struct RegisterRoutes {
  explicit RegisterRoutes(RouteInstaller r) { Routes().push_back(std::move(r)); }
};

}  // namespace mirelle_stub
