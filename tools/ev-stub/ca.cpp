// The outside CA's EV installer endpoint: one form field "data" holding compact JSON, answered with JSON.
//   {"initializationCode","applicationName","applicationVersion","action"}          plain code check
//   {... ,"action","csr","deviceInfo":{nine keys}}  action "verify" (csr "") or "createCertificate"
// A code is accepted while it is listed in init-code and not yet used for a certificate; a certificate
// is issued only for the token serial the code was last verified with.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <regex>

#include "common/asn1/asn1.h"
#include "common/base64.h"
#include "common/pem.h"
#include "tools/ev-stub/ev_stub.h"

namespace ev_stub {

namespace {

using json = nlohmann::ordered_json;
namespace asn1 = common::asn1;

// One member name=value of an application/x-www-form-urlencoded body, or the reason it is not exactly one.
std::string DecodeForm(const std::string& body, std::string& name, std::string& value) {
  // Looked for before decoding, so an & inside the value is fine when sent as %26.
  if (body.find('&') != std::string::npos) return "the form has more than one field";
  // The first = splits name from value. Later ones stay in the value, as with the padding of
  // Base64 text.
  const size_t eq = body.find('=');
  if (eq == std::string::npos) return "the form field has no value";
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto decode = [&](std::string_view s, std::string& out) -> bool {
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out.push_back(' ');
      } else if (s[i] == '%') {
        // Two more characters must follow the percent sign and both must be hex digits. For "%41"
        // the index 0 + 2 is below the size 3 and the byte is 4 << 4 | 1 = 0x41, an A; "%4" has
        // size 2 and is refused.
        if (i + 2 >= s.size() || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0) return false;
        out.push_back(static_cast<char>(hex(s[i + 1]) << 4 | hex(s[i + 2])));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return true;
  };
  if (!decode(std::string_view(body).substr(0, eq), name) || !decode(std::string_view(body).substr(eq + 1), value))
    return "bad percent escape in the form";
  return {};
}

// The object's keys must be exactly these, in this order.
std::string CheckKeys(const json& o, std::initializer_list<const char*> keys, const char* what) {
  // Both lists are joined with commas and compared as text, so a missing, extra or misplaced key
  // gives the same kind of answer, showing what came and what was expected.
  if (!o.is_object()) return std::string(what) + " is not an object";
  std::string got, want;
  for (const auto& [k, v] : o.items()) got += (got.empty() ? "" : ",") + k;
  for (const char* k : keys) want += (want.empty() ? "" : ",") + std::string(k);
  if (got != want) return std::string(what) + " keys are " + got + ", expected " + want;
  return {};
}

// The key must be present, since indexing a const JSON object with a missing key is undefined;
// callers run CheckKeys first. A null fixed accepts any string, while "" demands an empty one.
std::string CheckString(const json& o, const char* key, const char* fixed = nullptr) {
  if (!o[key].is_string()) return std::string(key) + " is not a string";
  if (fixed && o[key].get<std::string>() != fixed) return std::string(key) + " is not \"" + fixed + "\"";
  return {};
}

// The keys are checked before any value is read, because the later lines index the object without
// looking. Strings are likewise proved to be strings before get is called on them. The first fault
// found is returned, and an empty result means the device is accepted.
std::string CheckDevice(const json& d) {
  if (auto why = CheckKeys(d, {"serialNumber", "hardwareVersion", "firmwareVersion", "productName", "model",
                               "fipsSupported", "fipsCertified", "commonCriteriaCertified", "manufacturer"},
                          "deviceInfo");
      !why.empty())
    return why;
  for (const char* k : {"serialNumber", "hardwareVersion", "firmwareVersion", "manufacturer"})
    if (auto why = CheckString(d, k); !why.empty()) return why;
  if (d["serialNumber"].get<std::string>().empty()) return "serialNumber is empty";
  if (d["manufacturer"].get<std::string>().empty()) return "manufacturer is empty";
  // The whole text has to match: "12.0" passes, "12" and "1.2.3" do not. The expression is built
  // once and shared by later calls.
  static const std::regex version("[0-9]{1,3}\\.[0-9]{1,3}");
  for (const char* k : {"hardwareVersion", "firmwareVersion"})
    if (!std::regex_match(d[k].get<std::string>(), version)) return std::string(k) + " is not major.minor";
  if (auto why = CheckString(d, "productName", "SafeNet eToken 5110"); !why.empty()) return why;
  if (auto why = CheckString(d, "model", "Token 12.0.0.0 12.0.12"); !why.empty()) return why;
  // This one is a JSON boolean; the text "true" is refused. The two certification fields after it
  // are strings.
  if (!d["fipsSupported"].is_boolean() || !d["fipsSupported"].get<bool>()) return "fipsSupported is not true";
  if (auto why = CheckString(d, "fipsCertified", "FIPS 140-2 L3"); !why.empty()) return why;
  if (auto why = CheckString(d, "commonCriteriaCertified", ""); !why.empty()) return why;
  return {};
}

// Here the outcome stands in result and the details in an Error object, so a refusal still comes
// as ordinary JSON.
json Refusal(int code, const std::string& message) {
  return json{{"result", "failure"}, {"Error", {{"code", code}, {"message", message}}}};
}

json VerifiedReply(const State& st) {
  // The label is read on each call, so it can be changed while the stub runs; a missing or empty
  // file gives the default.
  std::string label = stubkit::ReadStateText(st.dir / "ev-label");
  if (label.empty()) label = "EV Code Signing";
  return json{{"maxFailedPasswordAttempts", 15},
              {"customerInstall", false},
              {"label", label},
              {"CertDetails",
               {{"Product", "EV Code Signing Certificate"},
                {"Common Name", "EV Test Publisher"},
                {"Organization", "EV Test Publisher Ltd"},
                {"Expiration Date", "March 5, 2027"}}},
              {"result", "success"},
              {"Error", {{"code", 0}, {"message", ""}}}};
}

// The request as the CA expects it: version 0, subject exactly CN=csr as a UTF8String, an RSA key, no
// attributes element, sha1WithRSAEncryption with NULL parameters, a signature that verifies. Sets `key`.
std::string CheckCsr(const std::vector<uint8_t>& der, EVP_PKEY** key) {
  auto outer = asn1::ParseOne(der);
  if (!outer) return "the request is not one DER element: " + outer.error().Message();
  asn1::Reader r(outer->content);
  auto info = r.Next();
  if (!info) return "the request has no information part";
  asn1::Reader fields(info->content);
  // Version, subject and public key make three. An attributes element counts as a fourth even when
  // it is empty, so it is refused here. Counting stops at an element that does not decode, which
  // is then not included in the number.
  int n = 0;
  while (!fields.Empty() && fields.Next()) ++n;
  if (n != 3) return "the request information has " + std::to_string(n) + " fields, expected 3 (no attributes)";

  // Decoding moves this pointer, so der.data() itself is not passed.
  const unsigned char* p = der.data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  if (!req) return "the request does not decode";
  std::string why;
  const X509_ALGOR* alg = nullptr;
  X509_REQ_get0_signature(req, nullptr, &alg);
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  X509_ALGOR_get0(&oid, &ptype, nullptr, alg);
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  EVP_PKEY* pub = X509_REQ_get_pubkey(req);
  // The order of the chain carries the later steps: the entry count is tested before entry 0 is
  // read, and the key is tested for null before its type, size and use in the signature check. The
  // name is compared with its length, so "csr" followed by a zero byte does not pass.
  if (X509_REQ_get_version(req) != 0) {
    why = "the request version is not 0";
  } else if (OBJ_obj2nid(oid) != NID_sha1WithRSAEncryption || ptype != V_ASN1_NULL) {
    why = "the request is not signed with sha1WithRSAEncryption and NULL parameters";
  } else if (X509_NAME_entry_count(subject) != 1 ||
             OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))) != NID_commonName) {
    why = "the request subject is not one common name";
  } else if (const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
             ASN1_STRING_type(cn) != V_ASN1_UTF8STRING ||
             std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)) != "csr") {
    why = "the request common name is not the UTF8String csr";
  } else if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA || EVP_PKEY_get_bits(pub) != 2048) {
    why = "the request key is not RSA 2048";
  } else if (X509_REQ_verify(req, pub) != 1) {
    why = "the request signature does not verify";
  }
  // On success the key's reference passes to the caller, who frees it; otherwise it is released
  // here, which is harmless for null.
  if (why.empty()) *key = pub;
  else EVP_PKEY_free(pub);
  X509_REQ_free(req);
  return why;
}

// With a null output pointer the encoder allocates the buffer itself, so it is copied and freed
// here. A failed encoding gives an empty vector.
std::vector<uint8_t> Der(int (*i2d)(const PKCS7*, unsigned char**), const PKCS7* p7) {
  unsigned char* out = nullptr;
  int n = i2d(p7, &out);
  std::vector<uint8_t> v;
  if (n > 0) v.assign(out, out + n);
  OPENSSL_free(out);
  return v;
}

// The element re-encoded with indefinite lengths on its constructed levels down to `depth`.
void Indefinite(asn1::ByteView der, int depth, std::vector<uint8_t>& out) {
  // Goes through the elements side by side and calls itself for the content of constructed ones.
  // With depth 1, 30 03 02 01 05 becomes 30 80 02 01 05 00 00: the length turns into 80 and two
  // zero bytes close the element. At depth 0, and for primitive elements, the bytes are copied as
  // they are. An element that does not decode ends the walk with what has been written so far.
  while (!der.empty()) {
    size_t used = 0;
    auto e = asn1::ParseElement(der, &used);
    if (!e) return;
    if (e->constructed && depth > 0) {
      out.push_back(e->full[0]);  // every tag of a certificate bundle fits in one byte
      out.push_back(0x80);
      Indefinite(e->content, depth - 1, out);
      out.push_back(0);
      out.push_back(0);
    } else {
      out.insert(out.end(), e->full.begin(), e->full.end());
    }
    der = der.subspan(used);
  }
}

// A certificates-only PKCS#7 bundle (leaf first, then the issuing CA) as PEM.
std::string Bundle(const std::vector<X509*>& certs, bool ber) {
  // The type must be set first, since that creates the signed structure which the content and
  // certificates go into. Adding a certificate takes a reference of its own, so the callers keep
  // theirs. An empty list gives a well-formed bundle without certificates.
  PKCS7* p7 = PKCS7_new();
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  for (X509* c : certs) PKCS7_add_certificate(p7, c);
  std::vector<uint8_t> der = Der(i2d_PKCS7, p7);
  PKCS7_free(p7);
  if (ber) {
    std::vector<uint8_t> b;
    // Four levels reach the outer sequence, its [0] wrapper, the signed data and the certificate
    // set. The certificates lie one level deeper and keep their DER bytes, so their signatures
    // still hold.
    Indefinite(der, 4, b);
    der = std::move(b);
  }
  return common::pem::Encode("PKCS7", der);
}

void Answer(httplib::Response& res, const json& body, const std::string& fault) {
  std::string text = body.dump();
  // The text opens like a success and then breaks off: half of the real reply follows without its
  // opening brace, and the outer object is not closed.
  if (fault == "badjson") text = "{\"result\": \"success\", " + text.substr(1, text.size() / 2);
  res.set_content(text, "application/json");
}

// Works from the outside in: headers, form encoding, JSON, keys, values, then the fault, and last
// the codes under the lock. Requests of the wrong form go to Refuse; a code or device that is not
// accepted gets a JSON Refusal with its own number.
void Listener(State& st, const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded")
    return Refuse(res, "Content-Type is not application/x-www-form-urlencoded");
  if (req.get_header_value("User-Agent") != "DigiCertDWinHttp") return Refuse(res, "unexpected User-Agent");
  std::string name, data;
  if (auto why = DecodeForm(req.body, name, data); !why.empty()) return Refuse(res, why);
  if (name != "data") return Refuse(res, "the form field is not \"data\"");
  // The client's encoder writes <, > and & as \u escapes.
  if (data.find_first_of("<>&") != std::string::npos) return Refuse(res, "the JSON holds an unescaped <, > or &");
  json in = json::parse(data, nullptr, false);
  if (in.is_discarded()) return Refuse(res, "the data field is not JSON");

  // The number of members picks the key list. Four means the plain check; another count is held
  // against the six-key list, so five keys are reported as not matching the six.
  const bool plain = in.is_object() && in.size() == 4;
  if (auto why = plain ? CheckKeys(in, {"initializationCode", "applicationName", "applicationVersion", "action"}, "data")
                       : CheckKeys(in, {"initializationCode", "applicationName", "applicationVersion", "action", "csr",
                                        "deviceInfo"},
                                   "data");
      !why.empty())
    return Refuse(res, why);
  // The two pairs with null have to be strings of any content at this point; the code is looked up
  // later and the action is judged below.
  for (auto [key, fixed] : {std::pair{"initializationCode", (const char*)nullptr}, {"applicationName", "DIVO"},
                            {"applicationVersion", "1.1.0.3"}, {"action", nullptr}})
    if (auto why = CheckString(in, key, fixed); !why.empty()) return Refuse(res, why);
  const std::string code = in["initializationCode"];
  const std::string action = in["action"];
  // The step tells the two kinds of verify apart, which the action alone does not. It selects the
  // fault and decides below what is stored.
  std::string step;
  if (plain) {
    if (action != "verify") return Refuse(res, "a plain check has action \"verify\"");
    step = "verify";
  } else {
    if (auto why = CheckString(in, "csr"); !why.empty()) return Refuse(res, why);
    if (auto why = CheckDevice(in["deviceInfo"]); !why.empty()) return Refuse(res, why);
    if (action == "verify") {
      if (!in["csr"].get<std::string>().empty()) return Refuse(res, "a device check has an empty csr");
      step = "verify-device";
    } else if (action == "createCertificate") {
      step = "createCertificate";
    } else {
      return Refuse(res, "unknown action " + action);
    }
  }

  // Faults are looked up once the request is known to be well formed, so a malformed one is
  // refused even while a fault is set.
  const std::string fault = Fault(st, "ev-fault", step);
  if (fault == "slow") Slow(st, step);
  if (fault == "status500") {
    res.status = 500;
    res.set_content("oops", "text/plain");
    return;
  }
  if (fault == "empty") {
    res.status = 200;
    return;
  }
  if (fault == "huge") {
    res.set_content(std::string(2u << 20, ' ') + "{}", "application/json");
    return;
  }
  if (fault == "refuse") return Answer(res, Refusal(1002, "The initialization code was revoked"), fault);
  if (fault == "hostile") return Answer(res, Refusal(1004, HostileText()), fault);

  // Taken after the fault replies, so the lock is not held during a slow one. It covers the used
  // codes and verified serials up to the end of the request.
  std::lock_guard lock(st.mu);
  // The list is read for each request, so removing a code from the file withdraws it at once. A
  // code used for a certificate fails the later checks as well, plain ones included.
  const bool known = StateLines(st.dir / "init-code").count(code) != 0 && !st.used_codes.count(code);
  if (step != "createCertificate") {
    if (!known) return Answer(res, Refusal(1001, "Invalid initialization code"), fault);
    json reply = VerifiedReply(st);
    if (fault == "case") reply["result"] = "Success";
    // The device check alone records a serial, and a new one replaces the old. Verified with A and
    // then with B, a code gives a certificate for B, while A is answered with 1003.
    if (step == "verify-device") st.verified_serial[code] = in["deviceInfo"]["serialNumber"];
    return Answer(res, reply, fault);
  }

  if (!known) return Answer(res, Refusal(1001, "Invalid initialization code"), fault);
  auto it = st.verified_serial.find(code);
  if (it == st.verified_serial.end() || in["deviceInfo"]["serialNumber"] != json(it->second))
    return Answer(res, Refusal(1003, "The device was not verified for this code"), fault);
  auto der = common::Base64Decode(in["csr"].get<std::string>());
  if (!der || der->empty()) return Refuse(res, "csr is not Base64");
  EVP_PKEY* key = nullptr;
  if (auto why = CheckCsr(*der, &key); !why.empty()) return Refuse(res, why);
  // The subject names are fixed; from the request comes the key alone, as its subject must be the
  // placeholder csr.
  testpki::Cert leaf = IssueLeaf(st, key, "EV Test Publisher", "EV Test Publisher Ltd", "", fault == "otherkey");
  EVP_PKEY_free(key);
  // Set after the leaf is made, so a refused CSR leaves the code open for another try. The faults
  // below no longer matter to it: the code is spent whatever the reply holds.
  st.used_codes.insert(code);

  std::string p7b;
  // "nocert" sends a valid bundle with nothing in it, and "ber" the usual two certificates in
  // indefinite-length form. "twopem" then adds a second PEM block that holds just the root.
  if (fault == "nocert") p7b = Bundle({}, false);
  else p7b = Bundle({leaf.get(), st.pki.ca.cert.get()}, fault == "ber");
  if (fault == "twopem") p7b += Bundle({st.pki.root.cert.get()}, false);
  json reply{{"p7b", p7b}, {"result", fault == "case" ? "Success" : "success"}, {"Error", {{"code", 0}, {"message", ""}}}};
  Answer(res, reply, fault);
}

}  // namespace

// The handler keeps a reference to st, which therefore has to live as long as the server.
void InstallCaRoutes(httplib::Server& server, State& st) {
  server.Post("/api/ev-code-listener.php",
              [&st](const httplib::Request& req, httplib::Response& res) { Listener(st, req, res); });
}

}  // namespace ev_stub
