/*
 * Judges the signature of a file in two separate ways. One asks the Windows trust provider for a
 * verdict, on the file itself when it has an embedded signature and otherwise after looking for a
 * catalogue by file hash. The other decodes the PKCS#7 message, rebuilds the signer's certificate
 * chain from the message and the current user's CA and ROOT stores, and recurses into timestamps
 * and nested signatures to build a tree of details. Chain building has to come before the signer
 * lookup, because that lookup follows the parent links set by it.
 */
#include "dastrin/wincrypt/verify.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include "common/gotext.h"
#include "common/hex.h"
#include "dastrin/foundation/message.h"
#include "dastrin/wincrypt/binding.h"
#include "dastrin/wincrypt/certsummary/certsummary.h"
#include "dastrin/wincrypt/embedded.h"
#include "dastrin/wincrypt/myerr.h"
#include "dastrin/wincrypt/pkcs7/verify.h"
#include "platform/trust.h"

// WINCALL(CloseHandle, h) becomes procCloseHandle.Call<decltype(winplat::CloseHandle)>(h). The
// result wraps the API's return value; an error in the wrapper means that the call itself could
// not be made.
#define WINCALL(fn, ...) proc##fn.Call<decltype(winplat::fn)>(__VA_ARGS__)
#define TR(id) ::dastrin::message::Message(id).Tr()

namespace dastrin::mscrypt {

using namespace winplat;

namespace {

constexpr char kCodeVerificationRoot[] = "Microsoft Code Verification Root";

// Flattens a wrapped call into the API's own failure value and stores the wrapper's code as last
// error, so callers test for FALSE or an invalid handle and read GetLastError() in both cases.
// Code 0 is replaced, since it would read as success.
template <typename R>
R Value(const common::Result<R>& r, R failed) {
  if (r) return *r;
  SetLastError(r.error().Code() ? static_cast<DWORD>(r.error().Code()) : ERROR_PROC_NOT_FOUND);
  return failed;
}

common::Error VerifyFailed(DWORD code) { return myerr::WrapSys(code, TR("验签失败！")); }

common::Error Wrapped(const common::Error& cause, const std::string& msg) { return myerr::Wrap(cause, msg); }

std::string CommonName(const X509_NAME* name) {
  // Starting at -1 searches from the first entry, so the first common name is used if there are
  // several. A name without one gives an empty string.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  // Converts whatever string type the certificate uses to UTF-8 in a buffer that must be freed
  // here. A negative length means that no buffer was allocated.
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// X509_check_ca has several positive codes: 1 for a basicConstraints CA, others for cases such as
// a self-signed version 1 certificate. Hence > 0 and not == 1.
bool IsCa(X509* x) { return X509_check_ca(x) > 0; }
// Compares names alone and checks no signature.
bool SelfNamed(X509* x) { return X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0; }

// `issuer` really issued `child`: its name is the child's issuer name and its key verifies the child.
bool Issued(X509* issuer, X509* child) {
  if (X509_NAME_cmp(X509_get_subject_name(issuer), X509_get_issuer_name(child)) != 0) return false;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  // X509_verify returns 0 for a bad signature and a negative value for an error, so just 1 counts.
  // The cheaper name comparison above spares most key operations.
  return key && X509_verify(child, key) == 1;
}

bool HasWhql(X509* x) {
  // Returns a newly allocated list that is freed below, or null when the extension is absent or
  // does not decode.
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  if (!eku) return false;
  bool found = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    char buf[80];
    // The last argument 1 forces the dotted form, so the comparison does not depend on whether
    // OpenSSL has a name for the OID.
    OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(eku, i), 1);
    if (std::string(buf) == "1.3.6.1.4.1.311.10.3.5") found = true;
  }
  EXTENDED_KEY_USAGE_free(eku);
  return found;
}

std::string DerOf(X509* x) {
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return out;
}

CertInfoRef MakeInfo(const pkcs7::Cert& x) {
  auto c = std::make_shared<CertInfo>();
  c->X509 = x;
  c->Subject = CommonName(X509_get_subject_name(x.get()));
  c->Issuer = CommonName(X509_get_issuer_name(x.get()));
  std::string der = DerOf(x.get());
  // Keeps a DER copy, from which GetSigningCert later parses the summary. Parent, Child, IsMissing
  // and Trusted are filled in by CheckCertChainWith.
  c->Raw.assign(der.begin(), der.end());
  unsigned char md[20];
  unsigned n = 0;
  X509_digest(x.get(), EVP_sha1(), md, &n);
  c->SHA1 = common::HexUpper(std::span<const uint8_t>(md, n));
  return c;
}

std::vector<pkcs7::Cert> StoreCerts(const char16_t* name) {
  std::vector<pkcs7::Cert> out;
  auto h = WINCALL(CertOpenStore, CERT_STORE_PROV_SYSTEM_W, DWORD{0}, ULONG_PTR{0}, CERT_SYSTEM_STORE_CURRENT_USER,
                   static_cast<const void*>(name));
  // A store that cannot be opened gives an empty list and no error; issuer lookups in it then find
  // nothing.
  if (!h || !*h) return out;
  PCCERT_CONTEXT c = nullptr;
  while (true) {
    // The call frees the context passed in and returns the next one, so c is not freed by hand.
    // Leaving the loop before it returns null would leak the current context.
    auto next = WINCALL(CertEnumCertificatesInStore, *h, c);
    if (!next || !*next) break;
    c = *next;
    const unsigned char* p = c->pbCertEncoded;
    // d2i_X509 advances the pointer it is given, hence the local p, and builds an independent
    // object that outlives the store handle. Entries that OpenSSL cannot parse are skipped.
    if (X509* x = d2i_X509(nullptr, &p, c->cbCertEncoded)) out.emplace_back(x, X509_free);
  }
  (void)WINCALL(CertCloseStore, *h, DWORD{0});
  return out;
}

// The certificate of a store that really issued `child`, if any.
pkcs7::Cert FindIssuer(const std::vector<pkcs7::Cert>& store, X509* child) {
  for (const auto& c : store)
    if (Issued(c.get(), child)) return c;
  return nullptr;
}

// Whether a certificate chains to ROOT now, with the message's certificates and CA as intermediates.
class TrustJudge {
 public:
  TrustJudge(const std::vector<pkcs7::Cert>& message, const std::vector<pkcs7::Cert>& ca,
             const std::vector<pkcs7::Cert>& root)
      : store_(X509_STORE_new(), X509_STORE_free),
        untrusted_(sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }) {
    for (const auto& c : root) X509_STORE_add_cert(store_.get(), c.get());
    for (const auto* list : {&message, &ca})
      for (const auto& c : *list) {
        // The stack stores bare pointers and its deleter frees each element, so one reference is
        // added per entry. X509_STORE_add_cert takes its own reference, which is why the root loop
        // does without this.
        X509_up_ref(c.get());
        sk_X509_push(untrusted_.get(), c.get());
      }
  }
  bool Trusted(X509* x) const {
    // A context holds the state of one validation, so each call makes a new one. If it cannot be
    // set up, the certificate counts as not trusted.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store_.get(), x, untrusted_.get()) != 1) return false;
    return X509_verify_cert(ctx.get()) == 1;
  }

 private:
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store_;
  // Candidates for bridging the gap to a root; being listed here gives a certificate no trust by
  // itself.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted_;
};

// A store certificate taken into a chain must read as a certificate: the summary parser takes it and its
// extensions decode. One that does not ends the walk with the name that was looked up.
common::Status ReadableStoreCert(X509* x, const std::string& name) {
  const std::string der = DerOf(x);
  auto c = certutil::ParseCertificate(common::asn1::View(der));
  // An empty cause means readable. The flags call makes OpenSSL decode the extensions, so
  // EXFLAG_INVALID is meaningful when it is tested.
  std::optional<common::Error> cause;
  if (!c) cause = c.error();
  else if (X509_get_extension_flags(x) & EXFLAG_INVALID) cause = common::Error("x509: malformed certificate extensions");
  if (!cause) return {};
  return std::unexpected(Wrapped(*cause, common::GoSprintf(TR("无法解析证书%s"), {name})));
}

// Works in passes whose order matters: sort the certificates, link intermediates to each other,
// attach the leaves, fill gaps from the stores, then judge trust. Parent owns the certificate
// above, while Child is a raw back pointer, so the links form no ownership cycle.
common::Result<CheckedChain> CheckCertChainWith(const std::vector<pkcs7::Cert>& certs, const TrustJudge& judge,
                                                const std::vector<pkcs7::Cert>& ca,
                                                const std::vector<pkcs7::Cert>& root) {
  CheckedChain out;
  std::vector<CertInfoRef> mids;
  for (const auto& x : certs) {
    const bool ca_cert = IsCa(x.get()), self = SelfNamed(x.get());
    if (ca_cert && self) continue;  // roots come from ROOT
    // A self-named certificate that is not a CA is logged and dropped. It therefore does not
    // appear among the leaves, and GetSigningCert cannot find it as a signer.
    if (!ca_cert && self) {
      spdlog::error("unknown certificate type");
      continue;
    }
    auto info = MakeInfo(x);
    if (ca_cert) {
      mids.push_back(info);
    } else {
      // One of two sources of kerneled: this key usage on a leaf, or an upper certificate issued
      // by kCodeVerificationRoot, tested further down.
      if (HasWhql(x.get())) out.kerneled = true;
      out.leaves.push_back(info);
    }
  }
  // Visits pairs and tests both directions, since the message order says nothing about who issued
  // whom: A, B, C gives AB, AC, BC. Writing i + 1 < size() avoids size() - 1, which would wrap
  // around on an empty list.
  for (size_t i = 0; i + 1 < mids.size(); ++i) {
    for (size_t k = i + 1; k < mids.size(); ++k) {
      if (!mids[i]->Parent && Issued(mids[k]->X509.get(), mids[i]->X509.get())) {
        spdlog::debug("Mid-Chain: {} <= {}", mids[i]->Subject, mids[k]->Subject);
        mids[i]->Parent = mids[k];
        mids[k]->Child = mids[i].get();
        break;
      }
      if (!mids[k]->Parent && Issued(mids[i]->X509.get(), mids[k]->X509.get())) {
        spdlog::debug("Mid-Chain: {} => {}", mids[i]->Subject, mids[k]->Subject);
        mids[k]->Parent = mids[i];
        mids[i]->Child = mids[k].get();
        break;
      }
    }
  }
  // Leaves issued by the same intermediate share it as Parent, while its Child keeps the first
  // link it got. If two intermediates both verify a leaf, the later one in the list becomes its
  // parent.
  for (auto& leaf : out.leaves) {
    for (auto& mid : mids) {
      if (Issued(mid->X509.get(), leaf->X509.get())) {
        leaf->Parent = mid;
        if (!mid->Child) mid->Child = leaf.get();
      }
    }
  }
  for (auto& leaf : out.leaves) {
    // The message did not include the issuer, so the CA store is asked. An issuer that is not
    // found leaves this chain short and the loop goes on; one that is found but unreadable fails
    // the whole check.
    if (!leaf->Parent) {
      pkcs7::Cert found = FindIssuer(ca, leaf->X509.get());
      if (!found) {
        spdlog::warn("can't found mid ca, {}", leaf->Issuer);
        continue;
      }
      if (auto st = ReadableStoreCert(found.get(), leaf->Issuer); !st) return std::unexpected(st.error());
      auto mid = MakeInfo(found);
      // Marks a link that came from a store and not from the message; GetSigningCert adds a remark
      // to its common name.
      mid->IsMissing = true;
      mid->Child = leaf.get();
      leaf->Parent = mid;
    }
    CertInfoRef mid = leaf->Parent;
    // Self-named CAs from the message were dropped above, but an issuer taken from the CA store
    // can be self-named. The chain then ends with it.
    if (SelfNamed(mid->X509.get())) continue;
    // The parent may already be set, by the linking pass or by an earlier leaf under the same
    // intermediate, and ROOT is then not searched again.
    if (!mid->Parent) {
      pkcs7::Cert found = FindIssuer(root, mid->X509.get());
      if (!found) {
        spdlog::warn("can't found root ca {}", mid->Issuer);
        continue;
      }
      if (auto st = ReadableStoreCert(found.get(), mid->Issuer); !st) return std::unexpected(st.error());
      auto top = MakeInfo(found);
      top->IsMissing = true;
      top->Child = mid.get();
      mid->Parent = top;
    }
    CertInfoRef top = mid->Parent;
    // Covers a certificate cross-signed by this root, which gives a chain such as leaf, mid, top,
    // ms. The flag is set before the lookup, so it holds even if ROOT lacks that certificate.
    if (top->Issuer == kCodeVerificationRoot) {
      out.kerneled = true;
      pkcs7::Cert found = FindIssuer(root, top->X509.get());
      if (!found) {
        spdlog::warn("can't found microsoft {}", top->Issuer);
        continue;
      }
      if (auto st = ReadableStoreCert(found.get(), top->Issuer); !st) return std::unexpected(st.error());
      auto ms = MakeInfo(found);
      ms->IsMissing = true;
      ms->Child = top.get();
      top->Parent = ms;
    }
  }
  // Trust of every element reached from a leaf: a real chain validation against ROOT.
  for (auto& leaf : out.leaves)
    for (CertInfo* e = leaf.get(); e; e = e->Parent.get()) e->Trusted = judge.Trusted(e->X509.get());
  return out;
}

common::Result<std::shared_ptr<SigDetail>> ParseWith(const pkcs7::SignedData& sd, bool counterSign,
                                                     const std::vector<pkcs7::Cert>& ca,
                                                     const std::vector<pkcs7::Cert>& root);

common::Error NestedError(const common::Error& cause, const char* kind) {
  return Wrapped(cause, common::GoSprintf(TR("解析未验证SignedData[%s]发生错误"), {std::string(kind)}));
}

// Describes the first signer and calls itself for timestamp tokens, counter signatures and nested
// signatures, passing the same store lists down. With counterSign set, the certificate part is
// skipped: CertChain stays empty and the caller has to fill it and Trusted.
common::Result<std::shared_ptr<SigDetail>> ParseWith(const pkcs7::SignedData& sd, bool counterSign,
                                                     const std::vector<pkcs7::Cert>& ca,
                                                     const std::vector<pkcs7::Cert>& root) {
  // A signed data reached here without a signer (a nested signature or a token) is an error, never a read
  // of a first signer that is not there.
  if (sd.SignerInfos.empty()) return std::unexpected(myerr::New(TR("未检测到签名证书")));
  const pkcs7::SignerInfo& si = sd.SignerInfos.front();
  auto detail = std::make_shared<SigDetail>();
  // Kept in the result because a counter signature is matched to its certificate later, by the
  // caller.
  detail->IssuerAndSerial = si.IssuerAndSerialNumber;
  detail->MsgDigestAlgo = pkcs7::GetOIDName(si.DigestAlgorithm.Algorithm);
  detail->DigestEncryptedAlgo = pkcs7::GetOIDName(si.DigestEncryptionAlgorithm.Algorithm);
  // Declared outside the block because counter signatures further down are looked up among these
  // same leaves.
  std::vector<CertInfoRef> leaves;
  if (!counterSign) {
    auto certs = sd.Certificates.Parse();
    if (!certs) return std::unexpected(Wrapped(certs.error(), TR("解析证书链发生错误")));
    // Built per message, since each message brings its own intermediates.
    TrustJudge judge(*certs, ca, root);
    auto chain = CheckCertChainWith(*certs, judge, ca, root);
    if (!chain) return std::unexpected(Wrapped(chain.error(), TR("验证证书链发生错误")));
    detail->Kerneled = chain->kerneled;
    leaves = chain->leaves;
    auto signer = GetSigningCert(leaves, si.IssuerAndSerialNumber);
    if (!signer) return std::unexpected(Wrapped(signer.error(), TR("FindSigningCert发生错误")));
    detail->CertChain = std::move(*signer);
    // The chain starts with the signer, so this is the validation result of the signer's own
    // certificate.
    detail->Trusted = !detail->CertChain.empty() && detail->CertChain.front()->IsTrust;
  }
  for (const auto& at : si.AuthenticatedAttributes.items) {
    auto r = pkcs7::ReadableString(at);
    // One signed attribute with an error ends the whole parse, and no partial detail is returned.
    if (r.Err) return std::unexpected(*r.Err);
    detail->AAttrs.push_back({r.Name, r.Value});
  }
  for (const auto& at : si.UnauthenticatedAttributes.items) {
    // A view into sd without a copy, valid while sd lives.
    const common::asn1::ByteView values(at.Values.content.data(), at.Values.content.size());
    if (at.Type == pkcs7::OidSpcTimeStampToken) {
      auto token = pkcs7::Unmarshal(values);
      if (!token) return std::unexpected(common::Error::Wrap(token.error(), "pkcs7 unmarshal timestamp fail"));
      // A token is a complete signed message with its own certificates, so it is parsed like a
      // top-level one.
      auto ts = ParseWith(token->Content, false, ca, root);
      if (!ts) return std::unexpected(NestedError(ts.error(), TR("RFC3161时间戳").c_str()));
      detail->RFC3161TS = *ts;
    } else if (at.Type == pkcs7::OidAttributeCounterSign) {
      auto cs = pkcs7::UnmarshalSignerInfo(values);
      if (!cs) return std::unexpected(common::Error::Wrap(cs.error(), "pkcs7 unmarshal countersign fail"));
      auto ts = ParseWith(*cs, true, ca, root);
      if (!ts) return std::unexpected(NestedError(ts.error(), TR("附属时间戳").c_str()));
      // A counter signature is a bare signer info; its certificate is expected among those of the
      // enclosing message. If it is not there, the whole parse fails.
      auto chain = GetSigningCert(leaves, (*ts)->IssuerAndSerial);
      if (!chain) return std::unexpected(Wrapped(chain.error(), TR("FindSigningCert发生错误")));
      (*ts)->CertChain = std::move(*chain);
      (*ts)->Trusted = !(*ts)->CertChain.empty() && (*ts)->CertChain.front()->IsTrust;
      detail->CounterSignTS = *ts;
    } else if (at.Type == pkcs7::OidSpcNestedSignature) {
      detail->SignerCount++;
      auto nested = pkcs7::UnmarshalNest(values);
      if (!nested) return std::unexpected(common::Error::Wrap(nested.error(), "pkcs7 unmarshal nestsig fail"));
      for (const auto& n : *nested) {
        auto d = ParseWith(n, false, ca, root);
        if (!d) return std::unexpected(NestedError(d.error(), TR("嵌套签名").c_str()));
        // The flag climbs up the tree: one nested signature that has it marks the outer detail as
        // well.
        detail->Kerneled = detail->Kerneled || (*d)->Kerneled;
        detail->UAttrs.push_back({TR("嵌套签名"), *d});
      }
    }
  }
  return detail;
}

}  // namespace

// In catalogue mode the file is hashed and a catalogue listing that hash is searched. If none is
// found, info stays null and the file itself is checked, just as in embedded mode.
common::Result<TrustVerdict> Verifier::doVerify(DWORD kind) const {
  std::u16string path = Wide(FileName);
  HCATADMIN admin = nullptr;
  HCATINFO info = nullptr;
  // Runs on each return path, the early errors included. The catalogue context is released before
  // the admin context it was obtained from, and both stay open until the trust calls are done.
  struct Release {
    HCATADMIN* admin;
    HCATINFO* info;
    ~Release() {
      if (*info) (void)WINCALL(CryptCATAdminReleaseCatalogContext, *admin, *info, DWORD{0});
      if (*admin) (void)WINCALL(CryptCATAdminReleaseContext, *admin, DWORD{0});
    }
  } release{&admin, &info};
  std::u16string catalog_path, tag;
  if (kind == kVerifyCatalog) {
    if (!Value(WINCALL(CryptCATAdminAcquireContext, &admin, static_cast<const GUID*>(nullptr), DWORD{0}), FALSE))
      return std::unexpected(VerifyFailed(GetLastError()));
    HANDLE file = Value(WINCALL(CreateFileW, path.c_str(), GENERIC_READ, FILE_SHARE_READ, static_cast<void*>(nullptr),
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, HANDLE{nullptr}),
                        INVALID_HANDLE_VALUE);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(VerifyFailed(GetLastError()));
    DWORD size = 0;
    // The first call passes no buffer and just learns the size, for example 20 for a SHA-1 hash;
    // the second fills the buffer. The second is skipped if the first failed.
    bool ok = Value(WINCALL(CryptCATAdminCalcHashFromFileHandle, file, &size, static_cast<BYTE*>(nullptr), DWORD{0}), FALSE);
    std::vector<BYTE> hash(size);
    if (ok) ok = Value(WINCALL(CryptCATAdminCalcHashFromFileHandle, file, &size, hash.data(), DWORD{0}), FALSE);
    // Saved before CloseHandle, which may overwrite the last error.
    const DWORD hash_error = GetLastError();
    (void)WINCALL(CloseHandle, file);
    if (!ok) return std::unexpected(VerifyFailed(hash_error));
    const std::string hex = common::HexLower(std::span<const uint8_t>(hash.data(), size));
    spdlog::debug("pcbHash: {}", size);
    spdlog::debug("pbHash: {}", hex);
    // The hash in hex serves as the member tag, by which the trust provider finds the file's entry
    // in the catalogue.
    tag = Wide(hex);
    info = Value(WINCALL(CryptCATAdminEnumCatalogFromHash, admin, hash.data(), size, DWORD{0},
                         static_cast<HCATINFO*>(nullptr)),
                 HCATINFO{nullptr});
    if (info) {
      CATALOG_INFO ci{};
      ci.cbStruct = sizeof ci;
      if (!Value(WINCALL(CryptCATCatalogInfoFromContext, info, &ci, DWORD{0}), FALSE))
        return std::unexpected(VerifyFailed(GetLastError()));
      // Copied to the outer string, because ci ends with this block and the path is read later by
      // WinVerifyTrust.
      catalog_path = ci.wszCatalogFile;
    }
  }
  WINTRUST_FILE_INFO fi{16, path.c_str(), nullptr, nullptr};
  // Both structures hold raw pointers into path, catalog_path and tag, so these strings must not
  // change until the closing call has returned.
  WINTRUST_CATALOG_INFO ci{40, 0, catalog_path.c_str(), tag.c_str(), path.c_str(), nullptr, nullptr, 0, nullptr, nullptr};
  WINTRUST_DATA wd{};
  wd.cbStruct = 52;
  wd.dwUIChoice = WTD_UI_NONE;
  wd.fdwRevocationChecks = WTD_REVOKE_NONE;
  wd.dwStateAction = WTD_STATEACTION_VERIFY;
  // The choice depends on whether a catalogue was found, not on kind.
  if (info) {
    wd.dwUnionChoice = WTD_CHOICE_CATALOG;
    wd.pCatalog = &ci;
    wd.dwProvFlags = FRevokeCheck ? WTD_REVOCATION_CHECK_END_CERT : WTD_REVOCATION_CHECK_NONE;
  } else {
    wd.dwUnionChoice = WTD_CHOICE_FILE;
    wd.pFile = &fi;
    // Revocation asked for covers embedded signatures too, the common case.
    wd.dwProvFlags = FRevokeCheck ? WTD_REVOCATION_CHECK_END_CERT : 0;
  }
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  auto r = WINCALL(WinVerifyTrust, HWND{nullptr}, &action, static_cast<void*>(&wd));
  // A call that could not be made is a failed verdict carrying the binding's code.
  const LONG verdict = r ? *r : static_cast<LONG>(r.error().Code() ? r.error().Code() : ERROR_PROC_NOT_FOUND);
  // The verify call leaves state attached to wd, and a second call with the same wd and the close
  // action frees it. This is due after a failed verdict too, so the verdict is taken before and
  // evaluated after.
  wd.dwStateAction = WTD_STATEACTION_CLOSE;
  (void)WINCALL(WinVerifyTrust, HWND{nullptr}, &action, static_cast<void*>(&wd));
  if (verdict != 0) return std::unexpected(VerifyFailed(static_cast<DWORD>(verdict)));
  // An empty path tells the caller that the verdict is about the file itself and not about a
  // catalogue.
  return TrustVerdict{true, info ? Narrow(catalog_path) : std::string()};
}

common::Result<TrustVerdict> SignVerify(const std::string& fileName, bool revokeCheck) {
  std::u16string path = Wide(fileName);
  // All output pointers are null because the call just answers whether the file has an embedded
  // PKCS#7 signature.
  auto q = WINCALL(CryptQueryObject, CERT_QUERY_OBJECT_FILE, static_cast<const void*>(path.c_str()),
                   CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY, DWORD{0},
                   static_cast<DWORD*>(nullptr), static_cast<DWORD*>(nullptr), static_cast<DWORD*>(nullptr),
                   static_cast<HCERTSTORE*>(nullptr), static_cast<HCRYPTMSG*>(nullptr),
                   static_cast<const void**>(nullptr));
  // Both a call that could not be made and a FALSE answer select the catalogue route.
  const DWORD kind = q && *q ? kVerifyEmbedded : kVerifyCatalog;
  Verifier v{revokeCheck, fileName};
  return v.doVerify(kind);
}

common::Result<std::shared_ptr<SigDetail>> Verify(const std::string& fileName) {
  auto bytes = GetSignedBytes(fileName);
  if (!bytes) return std::unexpected(Wrapped(bytes.error(), TR("获取文件数字签名发生错误")));
  auto msg = pkcs7::Unmarshal(common::asn1::View(*bytes));
  if (!msg) return std::unexpected(Wrapped(msg.error(), TR("解析数字签名发生错误")));
  // A message without signers gives a successful result holding a null pointer, so callers must
  // test the pointer as well as the result. Deeper in the recursion the same condition is an
  // error.
  if (msg->Content.SignerInfos.empty()) return std::shared_ptr<SigDetail>();
  return Parse(msg->Content, false);
}

common::Result<std::shared_ptr<SigDetail>> Parse(const pkcs7::SignedData& sd, bool counterSign) {
  // The two store lists are temporaries that live until ParseWith returns, so the whole recursion
  // can use them by reference.
  return ParseWith(sd, counterSign, StoreCerts(u"CA"), StoreCerts(u"ROOT"));
}

common::Result<CheckedChain> CheckCertChain(const std::vector<pkcs7::Cert>& certs) {
  auto ca = StoreCerts(u"CA");
  auto root = StoreCerts(u"ROOT");
  // The judge takes its own references to the certificates and does not depend on these vectors
  // afterwards.
  TrustJudge judge(certs, ca, root);
  return CheckCertChainWith(certs, judge, ca, root);
}

// Searches leaves alone, so an intermediate is not accepted as signer. Issuer and serial number
// must both match, because a serial number is unique just within one issuer.
common::Result<std::vector<certutil::CertRef>> GetSigningCert(const std::vector<CertInfoRef>& leaves,
                                                              const pkcs7::IssuerAndSerial& ias) {
  const pkcs7::Octets issuer = ias.IssuerName.Encode();
  CertInfoRef signer;
  for (const auto& leaf : leaves) {
    X509* x = leaf->X509.get();
    unsigned char* enc = nullptr;
    int len = i2d_X509_NAME(X509_get_issuer_name(x), &enc);
    bool same_issuer = len > 0 && static_cast<size_t>(len) == issuer.size() && std::equal(issuer.begin(), issuer.end(), enc);
    OPENSSL_free(enc);
    unsigned char* serial = nullptr;
    int slen = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &serial);
    // Here both sides are complete encodings, tag and length included, so no header has to be
    // parsed off before comparing.
    const auto want = ias.SerialNumber.Encode();
    bool same_serial = slen > 0 && static_cast<size_t>(slen) == want.size() && std::equal(want.begin(), want.end(), serial);
    OPENSSL_free(serial);
    if (same_issuer && same_serial) {
      signer = leaf;
      break;
    }
  }
  if (!signer) return std::unexpected(myerr::New(TR("未检测到签名证书")));
  std::vector<certutil::CertRef> out;
  // The result runs from the signer upwards, for example leaf, intermediate, root, and ends where
  // Parent is null. Holding signer keeps the elements above it alive through their owning links.
  for (CertInfo* e = signer.get(); e; e = e->Parent.get()) {
    auto c = certutil::ParseCertificate(common::asn1::ByteView(e->Raw.data(), e->Raw.size()));
    if (!c) {
      return std::unexpected(Wrapped(c.error(), common::GoSprintf(TR("certutil.ParseCertificate发生错误: %x"),
                                                                  {common::HexLower(std::span<const uint8_t>(e->Raw))})));
    }
    (*c)->IsTrust = e->Trusted;
    // Changes just the displayed name in the summary; Raw keeps the certificate's real bytes. With
    // the id itself as text, "Example CA" becomes "Example CA (缺失)".
    if (e->IsMissing) (*c)->Subject.CommonName = (*c)->Subject.CommonName + " (" + TR("缺失") + ")";
    out.push_back(*c);
  }
  return out;
}

}  // namespace dastrin::mscrypt
