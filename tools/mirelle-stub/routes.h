#pragma once
// Route files register themselves at start-up, so each group of endpoints lives in its own file.
#include <filesystem>
#include <functional>
#include <map>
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

// /api/sign, /api/sign_v2 and /api/sign_pdf carry the file type as the decimal form field `type`; each
// format's route file registers a handler for the (path, type) pairs it signs. An unregistered pair gets 400.
using TypeHandler = std::function<void(State&, const httplib::Request&, httplib::Response&)>;

std::map<std::pair<std::string, int>, TypeHandler>& TypeHandlers();

// The types whose requests carry the client's digest form (JAR, PE, installer, cabinet, APK, PDF). Before
// their handler runs, CheckDigestForm checks the whole form and the lang cookie; its text says what is
// wrong, empty when all is well.
bool IsDigestFormType(int type);
std::string CheckDigestForm(const httplib::Request& req);

// The decoded value of the first form member `name` of a URL-encoded request, empty when there is none. A
// value of a MiB or more that needs no decoding (the hexadecimal code directories of a large Mach-O file)
// is not copied into req.params: it is read where it lies in the body, so use this for such fields.
std::string_view FormValue(const httplib::Request& req, std::string_view name);

// The member names of a URL-encoded form body, decoded, in the order they were sent.
std::vector<std::string> FormKeys(const httplib::Request& req);

// The lang cookie every client request carries; the reason when it is missing or malformed, else empty.
std::string CheckLangCookie(const httplib::Request& req);

struct RegisterTypeHandler {
  RegisterTypeHandler(std::string path, int type, TypeHandler h) {
    TypeHandlers()[{std::move(path), type}] = std::move(h);
  }
};

}  // namespace mirelle_stub
