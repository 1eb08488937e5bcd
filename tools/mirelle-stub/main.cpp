// mirelle-stub: a stand-in for the mirelle HTTP API, signing with a test CA kept in its state folder.
// Writes there root.pem (trust anchor), signer.sha1 (the --cert_hash value) and install-token.
#include <iostream>

#include "tools/mirelle-stub/routes.h"

namespace mirelle_stub {

std::vector<RouteInstaller>& Routes() {
  static std::vector<RouteInstaller> routes;
  return routes;
}

std::map<std::pair<std::string, int>, TypeHandler>& TypeHandlers() {
  static std::map<std::pair<std::string, int>, TypeHandler> handlers;
  return handlers;
}

namespace {

void InstallTypeDispatch(httplib::Server& server, State& state) {
  for (const char* path : {"/api/sign", "/api/sign_v2", "/api/sign_pdf"}) {
    server.Post(path, [&state, path](const httplib::Request& req, httplib::Response& res) {
      const std::string type = req.get_param_value("type");
      int n = -1;
      if (!type.empty() && type.size() <= 3 && type.find_first_not_of("0123456789") == std::string::npos)
        n = std::stoi(type);
      auto it = TypeHandlers().find({path, n});
      if (it == TypeHandlers().end()) {
        res.status = 400;
        res.set_content("file type not supported: " + type, "text/plain");
        return;
      }
      it->second(state, req, res);
    });
  }
}

RegisterRoutes reg_dispatch(InstallTypeDispatch);

}  // namespace

}  // namespace mirelle_stub

int main(int argc, char** argv) {
  auto args = stubkit::ParseArgs(argc, argv, "mirelle-stub");
  mirelle_stub::State state;
  state.dir = args.state;
  state.pki = stubkit::LoadOrCreatePki(args.state);
  state.install_token = stubkit::ReadStateText(args.state / "install-token");
  if (state.install_token.empty()) {
    state.install_token = stubkit::RandomHex(16);
    stubkit::WriteStateText(args.state / "install-token", state.install_token + "\n");
  }
  httplib::Server server;
  server.set_payload_max_length(8ull << 30);
  for (auto& install : mirelle_stub::Routes()) install(server, state);
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404) res.set_content("no such endpoint: " + req.path, "text/plain");
  });
  return stubkit::Serve(server, args);
}
