// Brevant's certificate-management API: request parameters and an extract code for an initialization code,
// then a certificate for a request that matches those parameters. Replies:
//   {"code":0,"sub_code":0,"sub_message":"","data":{"message_type":1,"message":{...}},"error":[]}
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "common/asn1/asn1.h"
#include "tools/ev-stub/ev_stub.h"

namespace ev_stub {

namespace {

using json = nlohmann::ordered_json;
namespace asn1 = common::asn1;

// Three layers, the later one winning: the values here, then the members of bv-csr-param.json,
// then the key_algorithm file. The files are read on each call, so a change takes effect without a
// restart. An overridden key keeps its place in the ordered object and a new one goes to the end.
json DefaultParams(const State& st) {
  json p{{"sign_algo_hash", "sha256"},
         {"key_algorithm", "sha256"},
         {"organizational_unit", "Brevant Test OU"},
         {"key_strength", "2048"},
         {"common_name", "Brevant Test Publisher"},
         {"product_name", "EV Code Signing"},
         {"organization", "Brevant Test Ltd"}};
  std::ifstream f(st.dir / "bv-csr-param.json");
  if (f) {
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object, so a broken file leaves the defaults as they are.
    json over = json::parse(f, nullptr, false);
    if (over.is_object())
      for (const auto& [k, v] : over.items()) p[k] = v;
  }
  if (std::string algo = stubkit::ReadStateText(st.dir / "key_algorithm"); !algo.empty()) p["key_algorithm"] = algo;
  return p;
}

// The success envelope: code 0 and an empty error array around the message, which is moved in.
json Reply(json message) {
  return json{{"code", 0},
              {"sub_code", 0},
              {"sub_message", ""},
              {"data", {{"message_type", 1}, {"message", std::move(message)}}},
              {"error", json::array()}};
}

// There are two codes, one for the reply and one inside its error entry. An empty message leaves
// the error array empty, and then entry_code is not used: Refusal(5, 0, "") gives code 5 with no
// entries.
json Refusal(int code, int entry_code, const std::string& message) {
  json r{{"code", code}, {"sub_code", 0}, {"sub_message", ""}, {"data", nullptr}, {"error", json::array()}};
  if (!message.empty()) r["error"].push_back({{"code", entry_code}, {"message", message}});
  return r;
}

// Keys are upper-cased at every depth, through arrays as well, and values stay as they are:
// {"data":{"cert":"x"}} becomes {"DATA":{"CERT":"x"}}.
json Upper(const json& j) {
  if (j.is_array()) {
    json out = json::array();
    for (const auto& v : j) out.push_back(Upper(v));
    return out;
  }
  if (!j.is_object()) return j;
  json out = json::object();
  for (const auto& [k, v] : j.items()) {
    std::string key = k;
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out[key] = Upper(v);
  }
  return out;
}

// The common faults of both routes; true when the answer is made.
bool CommonFault(State& st, std::string_view step, const std::string& fault, httplib::Response& res) {
  // A slow reply is not finished here: the checks go on and the route then answers as usual. Both
  // routes call this before they lock st.mu, so the caller does not hold the mutex during the
  // delay.
  if (fault == "slow") Slow(st, step);
  if (fault == "status500") {
    res.status = 500;
    res.set_content("oops", "text/plain");
    return true;
  }
  if (fault == "empty") {
    res.status = 200;
    return true;
  }
  if (fault == "huge") {
    // 2u << 20 is 2,097,152 spaces before the braces. The text is still valid JSON, so size is the
    // one thing out of the ordinary.
    res.set_content(std::string(2u << 20, ' ') + "{}", "application/json");
    return true;
  }
  if (fault == "refuse") {
    res.set_content(Refusal(1, 7, "expired").dump(), "application/json");
    return true;
  }
  if (fault == "hostile") {
    res.set_content(Refusal(1, 9, HostileText()).dump(), "application/json");
    return true;
  }
  if (fault == "code-no-entries") {
    res.set_content(Refusal(5, 0, "").dump(), "application/json");
    return true;
  }
  return false;
}

// Applies the two faults that need the finished body. "case" changes the keys before the text is
// made; "badjson" cuts the text to its first half, which leaves the outer object open. Other fault
// names pass through without effect.
void Answer(httplib::Response& res, const json& body, const std::string& fault) {
  std::string text = (fault == "case" ? Upper(body) : body).dump();
  if (fault == "badjson") text = text.substr(0, text.size() / 2);
  res.set_content(text, "application/json");
}

// A query of the wrong form goes to Refuse, while an unknown code is a proper reply in the JSON
// envelope. The fault is looked up after the query check, so a malformed request is turned down
// whatever fault is set.
void CsrParam(State& st, const httplib::Request& req, httplib::Response& res) {
  if (req.params.size() != 1 || !req.has_param("code")) return Refuse(res, "the query is not exactly code=");
  const std::string code = req.get_param_value("code");
  const std::string fault = Fault(st, "bv-fault", "csr-param");
  if (CommonFault(st, "csr-param", fault, res)) return;
  std::lock_guard lock(st.mu);
  // The list of codes is read anew for each request. Nothing here marks a code as used, so asking
  // again with the same code gives another extract code; it is the extract code that serves for
  // one certificate.
  if (!StateLines(st.dir / "bv-code").count(code)) return Answer(res, Refusal(1, 4, "unknown initialization code"), fault);
  const std::string extract = "ex-" + stubkit::RandomHex(12);
  // The same copy is stored and sent. The later certificate request is therefore checked against
  // what the client was told, even if the state files have changed in between.
  json params = DefaultParams(st);
  st.extracts[extract] = State::Extract{params, false};
  Answer(res, Reply({{"csr_param", params}, {"csr", ""}, {"extract_code", extract}}), fault);
}

// What the request's signature algorithm must be for Brevant's "key_algorithm".
int ExpectedSignature(const std::string& algo) {
  // Anything but sha1 and sha384 falls to SHA-256, an unknown name or an empty one included.
  if (algo == "sha1") return NID_sha1WithRSAEncryption;
  if (algo == "sha384") return NID_sha384WithRSAEncryption;
  return NID_sha256WithRSAEncryption;
}

// Tests for the PrintableString alphabet, which has no &, @, * or underscore: "Test Ltd" passes,
// "R&D Ltd" does not. The bound of 0x80 keeps out letters that a locale might add, and an empty
// string passes.
bool Printable(const std::string& s) {
  for (unsigned char c : s) {
    if (std::isalnum(c) && c < 0x80) continue;
    if (std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

// The subject as the parameters ask: OU, then CN (left out when empty), each a PrintableString where
// its characters allow, else a UTF8String.
std::string CheckSubject(X509_NAME* name, const json& params) {
  // The organizational unit is expected even when its parameter is empty or absent, whereas the
  // common name is then dropped from the list.
  std::vector<std::pair<int, std::string>> want{{NID_organizationalUnitName, params.value("organizational_unit", "")}};
  if (std::string cn = params.value("common_name", ""); !cn.empty()) want.push_back({NID_commonName, cn});
  // Comparing the counts first makes every index in the loop below valid for both the name and the
  // list.
  if (X509_NAME_entry_count(name) != static_cast<int>(want.size()))
    return "the request subject has " + std::to_string(X509_NAME_entry_count(name)) + " entries";
  for (size_t i = 0; i < want.size(); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, static_cast<int>(i));
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != want[i].first || text != want[i].second)
      return "the request subject entry " + std::to_string(i) + " is not " + want[i].second;
    // The string type is fixed by the text, so plain letters sent as UTF8String are refused
    // although they read the same.
    int type = Printable(text) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    if (ASN1_STRING_type(v) != type)
      return "the request subject entry " + std::to_string(i) + " has string type " +
             std::to_string(ASN1_STRING_type(v));
  }
  return {};
}

// Takes the request apart twice: the PEM and DER layers by hand for details that OpenSSL does not
// report, then through OpenSSL for algorithm, subject, key and signature. An empty result means
// success, and only then is *key set; the caller owns that key and must free it. On a refusal *key
// is left alone.
std::string CheckCsr(const std::string& pem, const json& params, EVP_PKEY** key) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool read = PEM_read_bio(bio, &name, &header, &data, &len) == 1;
  bool more = false;
  if (read) {
    char *n2 = nullptr, *h2 = nullptr;
    unsigned char* d2 = nullptr;
    long l2 = 0;
    // A second read finds out whether another block follows. Text after the first block that is
    // not PEM does not count as one.
    more = PEM_read_bio(bio, &n2, &h2, &d2, &l2) == 1;
    OPENSSL_free(n2);
    OPENSSL_free(h2);
    OPENSSL_free(d2);
  }
  // With a single block the second read is meant to fail, and that leaves an entry in OpenSSL's
  // error queue for this thread. Cleared here, it cannot be taken for the failure of a later call.
  ERR_clear_error();
  BIO_free(bio);
  std::string why;
  std::vector<uint8_t> der;
  if (!read) why = "csr is not PEM";
  else if (std::string_view(name) != "CERTIFICATE REQUEST") why = "csr is a PEM block of type " + std::string(name);
  else if (more) why = "csr has more than one PEM block";
  else der.assign(data, data + len);
  // The message and the DER bytes have been copied by now, so the buffers can go before the early
  // return. Those a failed read left null are harmless to free.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!why.empty()) return why;

  // The information part ends with an empty attributes element [0].
  auto outer = asn1::ParseOne(der);
  if (!outer) return "the request is not one DER element";
  asn1::Reader r(outer->content);
  auto info = r.Next();
  if (!info) return "the request has no information part";
  asn1::Reader fields(info->content);
  std::vector<asn1::RawElement> parts;
  while (!fields.Empty()) {
    auto f = fields.Next();
    if (!f) return "the request information does not decode";
    parts.push_back(*f);
  }
  // The four parts are version, subject, public key and attributes. The last has to be present
  // with tag [0] and no content; a request that leaves it out has three parts and is refused.
  if (parts.size() != 4 || !parts[3].Is(asn1::Class::kContext, 0) || !parts[3].content.empty())
    return "the request information does not end with an empty attributes element";

  // d2i_X509_REQ moves the pointer it is given past the data, so it gets a copy.
  const unsigned char* p = der.data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  if (!req) return "the request does not decode";
  const X509_ALGOR* alg = nullptr;
  X509_REQ_get0_signature(req, nullptr, &alg);
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  X509_ALGOR_get0(&oid, &ptype, nullptr, alg);
  // This call returns a reference of its own, released below or handed to the caller. It is null
  // when the key does not decode, which the chain tests before using it.
  EVP_PKEY* pub = X509_REQ_get_pubkey(req);
  const std::string algo = params.value("key_algorithm", "");
  // The first check that fails gives the message. Verifying the signature comes last because it
  // needs a key already known to be present and of the right kind.
  if (X509_REQ_get_version(req) != 0) why = "the request version is not 0";
  else if (OBJ_obj2nid(oid) != ExpectedSignature(algo) || ptype != V_ASN1_NULL)
    why = "the request signature algorithm does not fit key_algorithm " + algo;
  else if (auto s = CheckSubject(X509_REQ_get_subject_name(req), params); !s.empty()) why = s;
  else if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA || EVP_PKEY_get_bits(pub) != 2048)
    why = "the request key is not RSA 2048";
  else if (X509_REQ_verify(req, pub) != 1) why = "the request signature does not verify";
  if (why.empty()) *key = pub;
  else EVP_PKEY_free(pub);
  X509_REQ_free(req);
  return why;
}

// The form of the request is checked first, then the fault, then under the lock the extract code
// and the CSR. The code is marked used after the certificate is made, so a request refused for its
// CSR can be put right and sent again with the same code.
void IssueCert(State& st, const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("Content-Type") != "application/json") return Refuse(res, "Content-Type is not application/json");
  const std::string& body = req.body;
  // The first newline must also be the last byte. In {"a":1} plus newline it sits at index 7 of 8
  // bytes and passes; a second line or a missing newline fails.
  if (body.empty() || body.back() != '\n' || body.find('\n') != body.size() - 1)
    return Refuse(res, "the body is not one line ending with a newline");
  // This has to look at the raw body: once parsed, an escaped < and a literal one are the same
  // character.
  if (body.find_first_of("<>&") != std::string::npos) return Refuse(res, "the JSON holds an unescaped <, > or &");
  json in = json::parse(body, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return Refuse(res, "the body is not a JSON object");
  // The ordered JSON type keeps the keys as they arrived, so comparing the joined names checks
  // both the set and the order. A type that sorts its keys would lose the latter.
  std::string keys;
  for (const auto& [k, v] : in.items()) {
    keys += (keys.empty() ? "" : ",") + k;
    if (!v.is_string()) return Refuse(res, k + " is not a string");
  }
  if (keys != "code,csr,keyName,keySerialNumber,keyFips") return Refuse(res, "keys are " + keys);
  if (in["keyName"].get<std::string>().empty() || in["keySerialNumber"].get<std::string>().empty())
    return Refuse(res, "keyName or keySerialNumber is empty");
  if (in["keyFips"] != "true" && in["keyFips"] != "false") return Refuse(res, "keyFips is not \"true\" or \"false\"");

  const std::string fault = Fault(st, "bv-fault", "issue-cert");
  if (CommonFault(st, "issue-cert", fault, res)) return;
  std::lock_guard lock(st.mu);
  auto it = st.extracts.find(in["code"].get<std::string>());
  if (it == st.extracts.end() || it->second.used)
    return Answer(res, Refusal(1, 3, "unknown or used extract code"), fault);
  EVP_PKEY* key = nullptr;
  if (auto why = CheckCsr(in["csr"].get<std::string>(), it->second.params, &key); !why.empty()) return Refuse(res, why);
  const json& params = it->second.params;
  // The names come from the parameters stored with the extract code, and the request supplies the
  // key.
  testpki::Cert leaf = IssueLeaf(st, key, params.value("common_name", ""), params.value("organization", ""),
                                 params.value("organizational_unit", ""), fault == "otherkey");
  EVP_PKEY_free(key);
  // The faults that follow change the reply alone: the code is spent even when the client receives
  // no certificate.
  it->second.used = true;

  std::string ca = testpki::CertPem(st.pki.ca.cert.get()), root = testpki::CertPem(st.pki.root.cert.get());
  std::string cert = testpki::CertPem(leaf.get());
  // The issuing CA comes first and the root after it; the leaf travels in its own field.
  std::string cert_ca = ca + root;
  if (fault == "twopem") {
    // A block of another type among the CA certificates: to be skipped.
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, X509_get0_pubkey(st.pki.ca.cert.get()));
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // The memory still belongs to the BIO, so it is copied into the string before the BIO is
    // freed.
    cert_ca = ca + std::string(p, n) + root;
    BIO_free(b);
  } else if (fault == "nocert") {
    cert_ca.clear();
    cert.clear();
  } else if (fault == "privkey-only") {
    cert_ca = testpki::KeyPem(testpki::GenerateRsa().get());
    cert.clear();
  }
  Answer(res, Reply({{"csr_param", nullptr}, {"csr", ""}, {"cert_ca", cert_ca}, {"cert", cert}, {"extract_code", ""}}),
         fault);
}

}  // namespace

// The handlers keep a reference to st, so it must outlive the server. The library runs them on
// several threads, which is why the routes lock st.mu around the shared extract codes.
void InstallBrevantRoutes(httplib::Server& server, State& st) {
  server.Get("/api/v1/km/order/csr-param/",
             [&st](const httplib::Request& req, httplib::Response& res) { CsrParam(st, req, res); });
  server.Post("/api/v1/km/order/issue-cert",
              [&st](const httplib::Request& req, httplib::Response& res) { IssueCert(st, req, res); });
}

}  // namespace ev_stub
