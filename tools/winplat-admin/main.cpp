// winplat-admin: looks after the platform root ($WINPLAT_ROOT): lists stores, certificates and key containers,
// imports a PKCS#12 file, deletes and exports certificates, signs and timestamps a file with a certificate of MY, adds trust anchors. Passwords come from a file or an environment
// variable, never from the command line.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/last_catch.h"
#include "common/atomic_file.h"
#include "common/hex.h"
#include "platform/binding.h"
#include "platform/certstore.h"
#include "platform/errors.h"
#include "platform/keys.h"
#include "platform/pfx.h"
#include "platform/root.h"
#include "platform/signer.h"
#include "platform/trust.h"
#include "dastrin/wincrypt/makecat.h"
#include "dastrin/wincrypt/codesign.h"

using namespace winplat;

namespace {

// Written by hand, so a change to the option lists in main or to the command dispatch has to be
// repeated here.
constexpr const char* kUsage =
    "usage: winplat-admin <command> [options]\n"
    "  stores                                  list the current user's certificate stores\n"
    "  list [STORE]                            list the certificates of a store (default MY)\n"
    "  keys                                    list the key containers\n"
    "  import FILE (--password-file F | --password-env VAR) [--store S] [--exportable]\n"
    "                                          import a PKCS#12 file (certificates and key)\n"
    "  delete THUMBPRINT [--store S]           delete a certificate\n"
    "  export THUMBPRINT --out FILE [--format pem|der] [--store S]\n"
    "                                          write a certificate to a file\n"
    "  verify FILE [--revocation]             the trust verdict on a file: its embedded signature, else the\n"
    "                                          catalog of the database that lists it (exit 0 when trusted)\n"
    "  makecat OUT.cat FILE...                 a new unsigned catalog listing the files (an .inf first gets its\n"
    "                                          CatalogFile line pointed at OUT.cat)\n"
    "  addcat CATALOG                          add a catalog to the catalog database\n"
    "  sign FILE --thumbprint T --mode SHA1Sign|SHA2Sign|DualSign|SHA2Append [--timestamp NAME|URL,URL]\n"
    "       [--desc D] [--url U]               sign a PE, cabinet, installer or catalog with a certificate\n"
    "                                          of MY and its key (the file changes only on success)\n"
    "  timestamp FILE --timestamp NAME|URL,URL timestamp a signed file's signature and its nested ones\n"
    "  add-cert FILE --store ROOT|CA           add a certificate (PEM or DER) to a trust store\n"
    "The root is $WINPLAT_ROOT, else $XDG_DATA_HOME/winplat, else ~/.local/share/winplat.\n";

// Returns the exit status as well as printing, so that a command can end with "return Fail(...)".
// Resources must be released before the call, since nothing here does it.
int Fail(const std::string& text) {
  std::fprintf(stderr, "winplat-admin: %s\n", text.c_str());
  return 1;
}

// Takes the code as an argument instead of reading it here, so callers can save GetLastError
// before cleanup calls that may overwrite it.
std::string WinText(DWORD code) { return fmt::format("{} (0x{:08x})", SystemErrorText(code), code); }

const Dll crypt32("crypt32.dll");
const Proc procCertOpenStore(crypt32, "CertOpenStore");

// Stores are opened through the binding table, so WINPLAT_FORCE switches reach this program too.
HCERTSTORE Open(const std::string& name, std::string* error) {
  // The wide-character provider expects a UTF-16 name behind its untyped pointer. The string is a
  // named variable so that the pointer stays valid during the call.
  std::u16string w = Wide(name);
  auto r = procCertOpenStore.Call<decltype(CertOpenStore)>(CERT_STORE_PROV_SYSTEM_W, DWORD{0}, ULONG_PTR{0},
                                                           CERT_SYSTEM_STORE_CURRENT_USER,
                                                           static_cast<const void*>(w.c_str()));
  // There are two layers of failure: here the call through the binding could not be made at all,
  // while further down the function ran but returned a null store. Both give the caller null with
  // the error text set.
  if (!r) {
    *error = r.error().Message();
    return nullptr;
  }
  if (!*r) *error = fmt::format("open store {}: {}", name, WinText(GetLastError()));
  return *r;
}

// With flags 0 this gives the subject's display name, and with CERT_NAME_ISSUER_FLAG the issuer's.
// The size 512 counts UTF-16 units, not bytes.
std::string Name(PCCERT_CONTEXT c, DWORD flags) {
  char16_t buf[512];
  CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, buf, 512);
  return Narrow(buf);
}

// The size goes in as the buffer's capacity and comes back as the number of bytes written; a SHA-1
// hash of 20 bytes prints as 40 upper-case digits.
std::string Thumbprint(PCCERT_CONTEXT c) {
  BYTE hash[20];
  DWORD n = sizeof hash;
  CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &n);
  return common::HexUpper(std::span<const uint8_t>(hash, n));
}

std::string Date(const FILETIME& ft) {
  // A FILETIME counts 100-nanosecond ticks from 1601, split into two 32-bit halves. Dividing by
  // 10,000,000 gives seconds, and subtracting 11,644,473,600 moves the start to 1970: the value
  // 116444736000000000 becomes 0, printed as 1970-01-01. The subtraction is done on a signed type,
  // so earlier dates turn negative instead of wrapping.
  uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  time_t t = static_cast<time_t>(v / 10000000ULL) - 11644473600LL;
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string KeyText(PCCERT_CONTEXT c) {
  // The first call asks for the size alone and the second fills the buffer. A certificate without
  // this property has no linked key.
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return "no key";
  std::vector<BYTE> buf(size);
  if (!CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) return "no key";
  // The strings of this structure are reached through pointers into the same buffer, so buf must
  // outlive every use of k.
  auto* k = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
  std::string container = Narrow(k->pwszContainerName);
  auto info = GetKeyContainer(container);
  // The link is stored with the certificate and the key elsewhere, so a certificate can name a
  // container that cannot be found; that is shown rather than treated as an error.
  if (!info) return fmt::format("key container \"{}\" (missing)", container);
  // The signature slot is described only when the certificate asks for it and it is filled; in the
  // other cases the exchange slot is used.
  const KeySlotInfo& slot = k->dwKeySpec == AT_SIGNATURE && info->signature.present ? info->signature : info->exchange;
  return fmt::format("key container \"{}\" ({}, {}{})", container, Narrow(k->pwszProvName),
                     slot.algorithm.empty() ? "?" : slot.algorithm + " " + std::to_string(slot.bits),
                     slot.exportable ? ", exportable" : ", not exportable");
}

// Finds a certificate by its SHA-1 thumbprint (hexadecimal, either case).
PCCERT_CONTEXT FindByThumbprint(HCERTSTORE s, const std::string& hex) {
  std::string bytes;
  // Checking the length first guarantees that every substr below yields a full pair and that the
  // blob holds exactly 20 bytes.
  if (hex.size() != 40) return nullptr;
  for (size_t i = 0; i < 40; i += 2) {
    char* end = nullptr;
    std::string pair = hex.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    // strtol stops at the first character that is not a hex digit, so for "4G" end points at the G
    // and the whole thumbprint is rejected.
    if (*end) return nullptr;
    bytes.push_back(static_cast<char>(v));
  }
  CRYPT_HASH_BLOB blob{20, reinterpret_cast<BYTE*>(bytes.data())};
  // The context found belongs to the caller, who must release it: Delete hands it to the deleting
  // call, and Export frees it itself.
  return CertFindCertificateInStore(s, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
}

// Option names keep their leading dashes as keys. When an option is given twice, the later value
// replaces the earlier one.
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  std::vector<std::string> flags;
};

// Starts at argv[2], after the command word. The option lists are shared by all commands, so an
// option that a command does not read is accepted and has no effect there. Values come as a
// separate argument: "--store=CA" is reported as an unknown option.
std::optional<Args> Parse(int argc, char** argv, const std::vector<std::string>& with_value,
                          const std::vector<std::string>& flags, std::string* error) {
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    // Tested before the general option lookup so that both spellings get advice instead of
    // "unknown option". Command-line arguments can commonly be seen by other processes, which is
    // why a password is not taken here.
    if (s == "--password" || s.starts_with("--password=")) {
      *error = "passwords are not taken from the command line: use --password-file or --password-env";
      return std::nullopt;
    }
    if (s.starts_with("--")) {
      if (std::find(flags.begin(), flags.end(), s) != flags.end()) {
        a.flags.push_back(s);
      } else if (std::find(with_value.begin(), with_value.end(), s) != with_value.end()) {
        if (i + 1 >= argc) {
          *error = s + " needs a value";
          return std::nullopt;
        }
        // The next argument is taken as it is, even when it starts with dashes: "--desc --url"
        // sets the description to "--url".
        a.options[s] = argv[++i];
      } else {
        *error = "unknown option " + s;
        return std::nullopt;
      }
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

int Stores() {
  std::error_code ec;
  // The error_code form keeps a missing stores folder from throwing; the loop then has nothing to
  // visit and the command succeeds with no output. Names appear in directory order, not sorted.
  for (const auto& de : std::filesystem::directory_iterator(Root() / "stores", ec))
    if (de.is_directory()) std::printf("%s\n", de.path().filename().c_str());
  return 0;
}

int List(const std::string& store) {
  std::string error;
  HCERTSTORE s = Open(store, &error);
  if (!s) return Fail(error);
  PCCERT_CONTEXT c = nullptr;
  // Each call releases the context passed in and returns the next one, so running to null leaves
  // nothing to free. Leaving the loop early would require freeing the current context.
  while ((c = CertEnumCertificatesInStore(s, c))) {
    std::printf("%s  %s  (issuer %s, valid %s to %s)  %s\n", Thumbprint(c).c_str(), Name(c, 0).c_str(),
                Name(c, CERT_NAME_ISSUER_FLAG).c_str(), Date(c->pCertInfo->NotBefore).c_str(),
                Date(c->pCertInfo->NotAfter).c_str(), KeyText(c).c_str());
  }
  CertCloseStore(s, 0);
  return 0;
}

int Keys() {
  auto keys = ListKeyContainers();
  if (!keys) return Fail(keys.error().Message());
  for (const auto& k : *keys) {
    std::string slots;
    // A container can hold a key in either slot or in both, and empty slots are left out of the
    // line.
    for (const auto& [name, s] : {std::pair{"exchange", k.exchange}, std::pair{"signature", k.signature}}) {
      if (!s.present) continue;
      slots += fmt::format(" {}: {} {}{}", name, s.algorithm, s.bits, s.exportable ? " exportable" : "");
    }
    std::printf("\"%s\"  %s%s\n", k.name.c_str(), k.provider.c_str(), slots.c_str());
  }
  return 0;
}

std::optional<std::string> Password(const Args& a, std::string* error) {
  auto file = a.options.find("--password-file");
  auto env = a.options.find("--password-env");
  // Both sides test for absence, so they are equal when both options are given and when neither
  // is; just one option makes them differ.
  if ((file == a.options.end()) == (env == a.options.end())) {
    *error = "give exactly one of --password-file and --password-env";
    return std::nullopt;
  }
  if (file != a.options.end()) {
    auto text = common::ReadFile(file->second, 64 << 10);
    if (!text) {
      *error = text.error().Message();
      return std::nullopt;
    }
    // Only the first line counts. If there is no newline, find returns npos and substr takes the
    // whole text; "secret\r\nnote" gives "secret" once the carriage return is dropped below.
    std::string pw = text->substr(0, text->find('\n'));
    if (!pw.empty() && pw.back() == '\r') pw.pop_back();
    return pw;
  }
  const char* v = std::getenv(env->second.c_str());
  // An unset variable is an error, but one that is set to nothing passes as an empty password.
  if (!v) {
    *error = "environment variable " + env->second + " is not set";
    return std::nullopt;
  }
  return std::string(v);
}

// The file is first unpacked into a temporary store and then copied to the destination by the
// import wizard running without a user interface. Both stores stay open until the results are
// printed, and both are closed on success and on failure.
int Import(const Args& a) {
  if (a.positional.size() != 1) return Fail("import needs one PKCS#12 file");
  std::string error;
  auto pw = Password(a, &error);
  if (!pw) return Fail(error);
  auto data = common::ReadFile(a.positional[0], 64 << 20);
  if (!data) return Fail(data.error().Message());
  bool exportable = std::find(a.flags.begin(), a.flags.end(), "--exportable") != a.flags.end();
  // Everything that can be refused is checked before the key is written.
  std::string store = a.options.count("--store") ? a.options.at("--store") : "MY";
  HCERTSTORE dest = Open(store, &error);
  if (!dest) return Fail(error);
  std::u16string wpw = Wide(*pw);
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(data->size()), reinterpret_cast<BYTE*>(data->data())};
  HCERTSTORE temp = PFXImportCertStore(&blob, wpw.c_str(), exportable ? CRYPT_EXPORTABLE : 0);
  // Both forms of the password are overwritten right after their last use, before the result is
  // examined, so the failure path is covered too. The size is doubled because a char16_t takes two
  // bytes.
  OPENSSL_cleanse(wpw.data(), wpw.size() * 2);
  OPENSSL_cleanse(pw->data(), pw->size());
  if (!temp) {
    // Saved before the store is closed, because a later call may replace the thread's last error.
    DWORD err = GetLastError();
    CertCloseStore(dest, 0);
    return Fail(fmt::format("import {}: {}", a.positional[0], WinText(err)));
  }
  CRYPTUI_WIZ_IMPORT_SRC_INFO src{};
  src.dwSize = sizeof src;
  src.dwSubjectChoice = CRYPTUI_WIZ_IMPORT_SUBJECT_CERT_STORE;
  src.hCertStore = temp;
  src.dwFlags = exportable ? CRYPT_EXPORTABLE : CRYPT_USER_PROTECTED;
  BOOL ok = CryptUIWizImport(CRYPTUI_WIZ_NO_UI, nullptr, nullptr, &src, dest);
  DWORD err = GetLastError();
  PCCERT_CONTEXT c = nullptr;
  if (ok) {
    // Lists the temporary store rather than the destination, so the output names what came from
    // this file and not what the destination held before.
    while ((c = CertEnumCertificatesInStore(temp, c)))
      std::printf("imported %s  %s\n", Thumbprint(c).c_str(), Name(c, 0).c_str());
  }
  CertCloseStore(dest, 0);
  CertCloseStore(temp, 0);
  if (!ok) return Fail(fmt::format("import {}: {}", a.positional[0], WinText(err)));
  return 0;
}

int Delete(const Args& a) {
  if (a.positional.size() != 1) return Fail("delete needs one thumbprint");
  std::string error;
  std::string store = a.options.count("--store") ? a.options.at("--store") : "MY";
  HCERTSTORE s = Open(store, &error);
  if (!s) return Fail(error);
  PCCERT_CONTEXT c = FindByThumbprint(s, a.positional[0]);
  if (!c) {
    CertCloseStore(s, 0);
    return Fail(fmt::format("no certificate {} in {}", a.positional[0], store));
  }
  // This call releases the context even when it fails, so c must not be freed or used afterwards.
  BOOL ok = CertDeleteCertificateFromStore(c);
  DWORD err = GetLastError();
  CertCloseStore(s, 0);
  if (!ok) return Fail(fmt::format("delete: {}", WinText(err)));
  std::printf("deleted %s from %s\n", a.positional[0].c_str(), store.c_str());
  return 0;
}

// SignFile of the signing engine, with a certificate of MY found by its thumbprint (its key, and the chain
// the platform's engine builds from CA, MY and ROOT: an imported PFX's intermediate goes into the signature).
int Sign(const Args& a) {
  if (a.positional.size() != 1 || !a.options.count("--thumbprint") || !a.options.count("--mode"))
    return Fail("sign needs FILE, --thumbprint T and --mode SHA1Sign|SHA2Sign|DualSign|SHA2Append");
  const std::string& file = a.positional[0];
  const std::string& mode = a.options.at("--mode");
  namespace ms = dastrin::mscrypt;
  // The mode is checked before the store is opened or the file is handed to the engine, so a
  // misspelt mode stops the command without side effects. The comparison is case-sensitive.
  if (mode != ms::kSHA1Sign && mode != ms::kSHA2Sign && mode != ms::kDualSign && mode != ms::kSHA2Append)
    return Fail("unsupported mode " + mode + " (SHA1Sign, SHA2Sign, DualSign or SHA2Append)");
  auto my = ms::GetMyStore(false);
  if (!my) return Fail(my.error().Message());
  std::string thumb = a.options.at("--thumbprint");
  // Folded to the upper case that Thumbprint prints, so a thumbprint typed in either case reaches
  // the lookup as the same string.
  for (auto& ch : thumb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto cert = (*my)->GetCertByHash(thumb);
  if (!cert) return Fail(fmt::format("no certificate {} with a key in MY", thumb));
  ms::SignParam p;
  p.Cert = *cert;
  p.FileName = file;
  p.SignHashMode = mode;
  p.IsDriverMode = true;  // as the signing facade asks
  // Optional fields are assigned only when given, which leaves the defaults of SignParam in force
  // otherwise.
  if (a.options.count("--desc")) p.Desc = a.options.at("--desc");
  if (a.options.count("--url")) p.InfoURL = a.options.at("--url");
  if (a.options.count("--timestamp")) p.Timestamp = a.options.at("--timestamp");
  if (auto s = ms::SignFile(p); !s) return Fail(fmt::format("sign {}: {}", file, s.error().Message()));
  std::printf("signed %s (%s)\n", file.c_str(), mode.c_str());
  return 0;
}

// Timestamps every signature of a signed file (the outer one and its nested ones).
int Timestamp(const Args& a) {
  if (a.positional.size() != 1 || !a.options.count("--timestamp"))
    return Fail("timestamp needs FILE and --timestamp NAME|URL,URL");
  const std::string& file = a.positional[0];
  // The value goes through unparsed, so splitting a list of servers or resolving a name is left to
  // the signing engine.
  if (auto s = dastrin::mscrypt::AppendTimeStamp(file, a.options.at("--timestamp")); !s)
    return Fail(fmt::format("timestamp {}: {}", file, s.error().Message()));
  std::printf("timestamped %s\n", file.c_str());
  return 0;
}

// Adds a certificate (PEM or DER file) to a trust store.
int AddCert(const Args& a) {
  if (a.positional.size() != 1 || !a.options.count("--store")) return Fail("add-cert needs FILE and --store ROOT|CA");
  const std::string& store = a.options.at("--store");
  // Personal certificates are kept out of this command: MY is refused, as is any other spelling,
  // such as "root".
  if (store != "ROOT" && store != "CA") return Fail("--store is ROOT or CA");
  auto bytes = common::ReadFile(a.positional[0], 1u << 20);
  if (!bytes) return Fail(bytes.error().Message());
  // The memory BIO reads straight from this buffer without copying it, so bytes has to stay alive
  // and unchanged until the BIO is freed.
  BIO* bio = BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) {
    const unsigned char* q = reinterpret_cast<const unsigned char*>(bytes->data());
    // Tried when the PEM reader found nothing. d2i_X509 moves the pointer it is given, hence the
    // separate variable q.
    x = d2i_X509(nullptr, &q, static_cast<long>(bytes->size()));
  }
  if (!x) return Fail(a.positional[0] + ": not a PEM or DER certificate");
  unsigned char* der = nullptr;
  // Whichever form the file had, the store receives DER. OpenSSL allocates the buffer, so both
  // paths below must release it with OPENSSL_free.
  int n = i2d_X509(x, &der);
  X509_free(x);
  if (n <= 0) return Fail(a.positional[0] + ": not a PEM or DER certificate");
  std::string error;
  HCERTSTORE s = Open(store, &error);
  if (!s) {
    OPENSSL_free(der);
    return Fail(error);
  }
  // With CERT_STORE_ADD_USE_EXISTING a certificate that is already present is kept and the call
  // still succeeds, so the command can be repeated.
  BOOL ok = CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, der, static_cast<DWORD>(n),
                                             CERT_STORE_ADD_USE_EXISTING, nullptr);
  DWORD err = GetLastError();
  OPENSSL_free(der);
  CertCloseStore(s, 0);
  if (!ok) return Fail(fmt::format("add-cert: {}", WinText(err)));
  std::printf("added %s to %s\n", a.positional[0].c_str(), store.c_str());
  return 0;
}

int Export(const Args& a) {
  if (a.positional.size() != 1 || !a.options.count("--out")) return Fail("export needs a thumbprint and --out FILE");
  std::string format = a.options.count("--format") ? a.options.at("--format") : "pem";
  if (format != "pem" && format != "der") return Fail("--format is pem or der");
  std::string error;
  std::string store = a.options.count("--store") ? a.options.at("--store") : "MY";
  HCERTSTORE s = Open(store, &error);
  if (!s) return Fail(error);
  PCCERT_CONTEXT c = FindByThumbprint(s, a.positional[0]);
  // Closing with flags 0 does not invalidate a context that is still held, so c can be exported
  // after the store is closed.
  CertCloseStore(s, 0);
  if (!c) return Fail(fmt::format("no certificate {} in {}", a.positional[0], store));
  // The export structure stores only a pointer to this text, so the string must live until the
  // wizard call returns.
  std::u16string out = Wide(a.options.at("--out"));
  CRYPTUI_WIZ_EXPORT_INFO info{sizeof info, out.c_str(), CRYPTUI_WIZ_EXPORT_CERT_CONTEXT, {c}, 0, nullptr};
  CRYPTUI_WIZ_EXPORT_CERTCONTEXT_INFO how{sizeof how,
                                          format == "pem" ? CRYPTUI_WIZ_EXPORT_FORMAT_BASE64
                                                          : CRYPTUI_WIZ_EXPORT_FORMAT_DER,
                                          FALSE, FALSE, nullptr, FALSE};
  BOOL ok = CryptUIWizExport(CRYPTUI_WIZ_NO_UI, nullptr, nullptr, &info, &how);
  DWORD err = GetLastError();
  CertFreeCertificateContext(c);
  if (!ok) return Fail(fmt::format("export: {}", WinText(err)));
  return 0;
}

const Dll wintrust("wintrust.dll");
const Proc procWinVerifyTrust(wintrust, "WinVerifyTrust");

// The verdict as the signing service asks for it: the embedded signature when the file has one, else the
// catalog of the database that lists the file's digest.
int Verify(const Args& a) {
  if (a.positional.size() != 1) return Fail("verify needs one FILE");
  const std::string& file = a.positional[0];
  const bool revocation = std::find(a.flags.begin(), a.flags.end(), "--revocation") != a.flags.end();
  std::u16string path = Wide(file);
  // Every output pointer is null because the question is only whether the file carries an embedded
  // PKCS#7 signature. A yes skips the catalog search altogether.
  const bool embedded = CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                                         CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr);
  std::string catalog;
  // Declared outside the search block because the catalog structure built later points into both
  // strings.
  std::u16string wcatalog, tag;
  if (!embedded) {
    HCATADMIN admin = nullptr;
    // A failure at any step of this search leaves catalog empty, and the check below then runs on
    // the file itself. The command therefore still ends with a verdict instead of stopping here.
    if (CryptCATAdminAcquireContext(&admin, nullptr, 0)) {
      HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
      BYTE hash[20];
      DWORD size = sizeof hash;
      bool hashed = f != INVALID_HANDLE_VALUE && CryptCATAdminCalcHashFromFileHandle(f, &size, hash, 0);
      if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
      if (hashed) {
        // The catalog member is named by its digest written as hexadecimal text, so the hash used
        // for the search doubles as the member tag of the trust check.
        tag = Wide(common::HexLower(std::span<const uint8_t>(hash, size)));
        // The null last argument asks for the first catalog that lists the digest; further matches
        // are not tried.
        if (HCATINFO info = CryptCATAdminEnumCatalogFromHash(admin, hash, size, 0, nullptr)) {
          CATALOG_INFO ci{};
          ci.cbStruct = sizeof ci;
          if (CryptCATCatalogInfoFromContext(info, &ci, 0)) {
            // Both names are copied out before the catalog context is released.
            wcatalog = ci.wszCatalogFile;
            catalog = Narrow(ci.wszCatalogFile);
          }
          CryptCATAdminReleaseCatalogContext(admin, info, 0);
        }
      }
      CryptCATAdminReleaseContext(admin, 0);
    }
  }
  WINTRUST_FILE_INFO fi{sizeof fi, path.c_str(), nullptr, nullptr};
  // Built in either case, but read only when the union choice below selects the catalog. It needs
  // the catalog's path, the member tag and the path of the file being judged.
  WINTRUST_CATALOG_INFO ci{sizeof ci, 0, wcatalog.c_str(), tag.c_str(), path.c_str(), nullptr, nullptr, 0, nullptr, nullptr};
  WINTRUST_DATA wd{};
  wd.cbStruct = sizeof wd;
  wd.dwUIChoice = WTD_UI_NONE;
  wd.fdwRevocationChecks = WTD_REVOKE_NONE;
  wd.dwStateAction = WTD_STATEACTION_VERIFY;
  if (catalog.empty()) {
    wd.dwUnionChoice = WTD_CHOICE_FILE;
    wd.pFile = &fi;
    // The --revocation option works through the provider flags and covers the end certificate;
    // fdwRevocationChecks stays at WTD_REVOKE_NONE either way.
    wd.dwProvFlags = revocation ? WTD_REVOCATION_CHECK_END_CERT : WTD_REVOCATION_CHECK_NONE;
  } else {
    wd.dwUnionChoice = WTD_CHOICE_CATALOG;
    wd.pCatalog = &ci;
    wd.dwProvFlags = revocation ? WTD_REVOCATION_CHECK_END_CERT : WTD_REVOCATION_CHECK_NONE;
  }
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  auto r = procWinVerifyTrust.Call<decltype(WinVerifyTrust)>(nullptr, &action, static_cast<void*>(&wd));
  if (!r) return Fail(r.error().Message());
  // The first call keeps state that it records in wd, and this second call with the same structure
  // releases it. It must run for bad verdicts too, so it comes before the result is looked at; the
  // verdict itself stays in r.
  wd.dwStateAction = WTD_STATEACTION_CLOSE;
  (void)procWinVerifyTrust.Call<decltype(WinVerifyTrust)>(nullptr, &action, static_cast<void*>(&wd));
  const std::string how = catalog.empty() ? "embedded signature" : "catalog " + catalog;
  // Zero is the one trusted result. A refusal is an answer rather than a malfunction, so it goes
  // to standard output, yet the exit status is 1 for scripts.
  if (*r != 0) {
    std::printf("not trusted (%s): %s\n", how.c_str(), WinText(static_cast<DWORD>(*r)).c_str());
    return 1;
  }
  std::printf("trusted (%s)\n", how.c_str());
  return 0;
}

int MakeCatalog(const Args& a) {
  if (a.positional.empty()) return Fail("makecat needs OUT.cat and the files to list");
  // The first argument is the catalog to write and the remaining ones are its members, passed on
  // in the order given.
  std::vector<std::string> files(a.positional.begin() + 1, a.positional.end());
  auto made = dastrin::mscrypt::MakeCat(files, a.positional[0]);
  if (!made) return Fail("makecat: " + made.error().Message());
  std::printf("made %s (%zu members)\n", a.positional[0].c_str(), files.size());
  return 0;
}

int AddCatalog(const Args& a) {
  if (a.positional.size() != 1) return Fail("addcat needs one CATALOG");
  HCATADMIN admin = nullptr;
  if (!CryptCATAdminAcquireContext(&admin, nullptr, 0)) return Fail(WinText(GetLastError()));
  std::u16string path = Wide(a.positional[0]);
  // The null name leaves it to the platform to choose what the catalog is called in the database.
  HCATINFO info = CryptCATAdminAddCatalog(admin, path.c_str(), nullptr, 0);
  // Read before the two release calls, which could change it, and used only when no catalog
  // context came back.
  DWORD err = GetLastError();
  if (info) CryptCATAdminReleaseCatalogContext(admin, info, 0);
  CryptCATAdminReleaseContext(admin, 0);
  if (!info) return Fail(fmt::format("addcat {}: {}", a.positional[0], WinText(err)));
  std::printf("added %s\n", a.positional[0].c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  // Help that was asked for goes to standard output with status 0; a missing command prints the
  // same text to standard error with status 2. This test also guarantees that argv[1] exists
  // below.
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string cmd = argv[1];
  std::string error;
  // Options are parsed before the command word is looked at, so a bad option is reported first
  // even when the command is unknown too. A new option has to be added to one of these two lists
  // before a command can read it.
  auto args = Parse(argc, argv, {"--password-file", "--password-env", "--store", "--out", "--format", "--thumbprint", "--mode",
                     "--desc", "--url", "--timestamp"},
                    {"--exportable", "--revocation"}, &error);
  if (!args) return Fail(error);
  if (cmd == "stores") return Stores();
  // The store is a positional argument here, unlike in import, delete and export, which read
  // --store.
  if (cmd == "list") return List(args->positional.empty() ? "MY" : args->positional[0]);
  if (cmd == "keys") return Keys();
  if (cmd == "import") return Import(*args);
  if (cmd == "delete") return Delete(*args);
  if (cmd == "export") return Export(*args);
  if (cmd == "sign") return Sign(*args);
  if (cmd == "verify") return Verify(*args);
  if (cmd == "addcat") return AddCatalog(*args);
  if (cmd == "makecat") return MakeCatalog(*args);
  if (cmd == "timestamp") return Timestamp(*args);
  if (cmd == "add-cert") return AddCert(*args);
  std::fputs(kUsage, stderr);
  return Fail("unknown command " + cmd);
} catch (...) {
  // The handler belongs to the function's try block, so an exception from parsing or from a
  // command ends up here and still yields an exit status.
  return common::LastCatch("winplat-admin");
}
