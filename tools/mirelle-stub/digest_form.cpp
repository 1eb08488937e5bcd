// The checks every digest-signing request gets before its format's handler runs: the client's form must
// carry exactly the fields it defines, in the order its encoder writes them, each in its own form, and the
// lang cookie. A client regression in any field then fails here instead of passing unnoticed.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tools/mirelle-stub/routes.h"

namespace mirelle_stub {
namespace {

// The digest form's keys, ascending as the client encodes them.
const std::vector<std::string> kDigestFields = {"ac",   "authcode", "cert_hash",    "desc",     "desc_url", "dgst",
                                                "dgst_algo", "dual_sign", "hash", "md5", "name", "no_timestamp",
                                                "operator", "random", "size", "ts", "type"};

bool AllOf(std::string_view s, std::string_view set) { return s.find_first_not_of(set) == std::string_view::npos; }

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && AllOf(s.substr(i + 1, 2), "0123456789abcdefABCDEF")) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool LowerHex(std::string_view s) { return AllOf(s, "0123456789abcdef"); }
bool Bool(std::string_view s) { return s == "true" || s == "false"; }

std::string CheckValues(const httplib::Request& req) {
  auto get = [&](const char* k) { return req.get_param_value(k); };
  for (const char* k : {"ac", "dual_sign", "no_timestamp"})
    if (!Bool(get(k))) return std::string(k) + " must be true or false";
  if (get("authcode").empty() || !LowerHex(get("authcode"))) return "authcode must be lower-case hex";
  // cert_hash and dgst_algo are the user's own text: the handler tells whether it knows them.
  if (get("cert_hash").empty()) return "cert_hash is required";
  // A large signature file (a JAR of many entries) is read where it lies in the body.
  const std::string_view dgst = FormValue(req, "dgst");
  if (dgst.empty() || dgst.size() % 2 || !LowerHex(dgst)) return "dgst must be lower-case hex";
  if (get("dgst_algo").empty()) return "dgst_algo is required";
  if (get("hash").size() != 40 || !LowerHex(get("hash"))) return "hash must be 40 lower-case hex digits";
  if (get("md5").size() != 32 || !LowerHex(get("md5"))) return "md5 must be 32 lower-case hex digits";
  const std::string name = get("name");
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    return "name must be the input's base name";
  if (get("operator").empty()) return "operator is required";
  if (!LowerHex(get("random"))) return "random must be empty or the upload token";
  const std::string size = get("size");
  if (size.empty() || size.size() > 20 || !AllOf(size, "0123456789") || (size.size() > 1 && size[0] == '0'))
    return "size must be a decimal number";
  if (get("ts").find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return "ts holds a line break";
  return {};
}

}  // namespace

std::string CheckLangCookie(const httplib::Request& req) {
  const std::string cookie = req.get_header_value("Cookie");
  size_t at = cookie.find("lang=");
  if (at == std::string::npos || (at > 0 && cookie[at - 1] != ' ' && cookie[at - 1] != ';'))
    return "the lang cookie is missing";
  std::string v = cookie.substr(at + 5, cookie.find(';', at) - at - 5);
  if (v.size() < 2 || v.size() > 16 || !AllOf(v, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_"))
    return "the lang cookie is malformed: " + v;
  return {};
}

std::vector<std::string> FormKeys(const httplib::Request& req) {
  std::vector<std::string> keys;
  for (size_t start = 0; start <= req.body.size();) {
    size_t amp = std::min(req.body.find('&', start), req.body.size());
    std::string_view member(req.body.data() + start, amp - start);
    keys.push_back(Unescape(member.substr(0, member.find('='))));
    start = amp + 1;
  }
  return keys;
}

bool IsDigestFormType(int type) {
  switch (type) {
    case 4: case 6: case 7: case 8: case 15: case 16:
      return true;
    default:
      return false;
  }
}

std::string CheckDigestForm(const httplib::Request& req) {
  if (!req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
    return "the digest form must be application/x-www-form-urlencoded";
  const std::vector<std::string> keys = FormKeys(req);
  if (keys != kDigestFields) {
    std::string got, want;
    for (const auto& k : keys) got += (got.empty() ? "" : ",") + k;
    for (const auto& k : kDigestFields) want += (want.empty() ? "" : ",") + k;
    return "form fields must be " + want + " in this order; got " + got;
  }
  if (auto why = CheckValues(req); !why.empty()) return why;
  return CheckLangCookie(req);
}

}  // namespace mirelle_stub
