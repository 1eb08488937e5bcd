/*
 * Signs files and timestamps existing signatures through the Windows signer library, filling the
 * library's C structures and choosing the passes a mode needs. SignFile resolves the timestamp
 * server, turns the certificates into PassKeys, fills a Request and lets a Signer write to the
 * file or to a WorkingCopy. The Signer holds pointers into the Request, so digest and key are
 * switched between passes by refilling the Request. A file with two signatures comes from saving
 * the earlier signature's bytes, signing again and merging both. The free AppendTimeStamp parses
 * the file's signature and timestamps it and its nested ones by index.
 */
#include "dastrin/wincrypt/codesign.h"

#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/gotext.h"
#include "dastrin/foundation/message.h"
#include "dastrin/foundation/timestamp.h"
#include "dastrin/wincrypt/binding.h"
#include "dastrin/wincrypt/embedded.h"
#include "dastrin/wincrypt/myerr.h"
#include "dastrin/wincrypt/nesting/p7sign.h"

// The pasted name picks both halves of a call: WINCALL(SignerSign, ...) runs procSignerSign with
// the type of winplat::SignerSign, so the proc object and the declaration must have matching
// names. The result has two layers: an error of the call itself or, without one, the function's
// own return value.
#define WINCALL(fn, ...) proc##fn.Call<decltype(winplat::fn)>(__VA_ARGS__)
#define TR(id) ::dastrin::message::Message(id).Tr()

namespace dastrin::mscrypt {

using namespace winplat;

namespace {

// Digest that Sign requests for an RFC 3161 timestamp. Signer::AppendTimeStamp passes on the
// digest it is given instead.
constexpr char kSha256Oid[] = "2.16.840.1.101.3.4.2.1";
// This digest and the next select the legacy timestamp call in Signer::AppendTimeStamp, and there
// only at index 0.
constexpr char OID_OIWSEC_sha1[] = "1.3.14.3.2.26";
constexpr char OID_RSA_MD5[] = "1.2.840.113549.2.5";
constexpr char OID_NESTED_SIGNATURE[] = "1.3.6.1.4.1.311.2.4.1";

// A status as the signer library's error: "0x<status>: <system text>".
common::Error StatusError(HRESULT status) {
  // Made unsigned first, because a failing HRESULT is negative: -1 prints as 0xffffffff and not as
  // -0x1.
  const auto code = static_cast<uint32_t>(status);
  return myerr::WrapSys(code, fmt::format("{:#x}", code));
}

// One pass's certificate, chain store and key, in the forms the signer structures point at.
struct PassKeys {
  // Both handles are borrowed and nothing here releases them, so the MSCert and Store they come
  // from must outlive the passes that use this object.
  PCCERT_CONTEXT ctx = nullptr;
  HCERTSTORE store = nullptr;
  std::u16string provider;
  std::u16string container;
  DWORD prov_type = 0;
  DWORD key_spec = 0;

  PassKeys() = default;
  PassKeys(const std::shared_ptr<MSCert>& cert, const std::shared_ptr<Store>& chain) {
    // A null certificate leaves all fields null, empty or zero. SignFile refuses a pass without a
    // certificate before such keys reach the signer.
    if (!cert) return;
    ctx = cert->ctx();
    store = chain ? chain->store() : nullptr;
    // The names are copied into strings, so the key information need not outlive the constructor.
    // A certificate without it keeps empty names and zero types.
    if (const auto& kp = cert->keyProvInfo()) {
      provider = kp->pwszProvName;
      container = kp->pwszContainerName;
      prov_type = kp->dwProvType;
      key_spec = kp->dwKeySpec;
    }
  }
};

// The structures of one request, filled as the signer library expects them.
struct Request {
  std::u16string file;
  DWORD index = 0;
  SIGNER_FILE_INFO file_info{};
  SIGNER_SUBJECT_INFO subject{};
  SIGNER_CERT_STORE_INFO store_info{};
  SIGNER_CERT cert{};
  std::u16string desc, url;
  SIGNER_ATTR_AUTHCODE authcode{};
  SIGNER_SIGNATURE_INFO signature{};
  SIGNER_PROVIDER_INFO provider{};

  // The structures point at one another inside this object: subject at index and file_info,
  // file_info at the buffer of file. A copy would still point into the old object, hence the
  // deleted copy constructor.
  explicit Request(const std::string& path) : file(Wide(path)) {
    // The size member counts four bytes for each member: 12 for the three here, 20 for the five of
    // authcode, 16 for the four of store_info.
    file_info = {12, file.c_str(), nullptr};
    subject.cbSize = 16;
    subject.pdwIndex = &index;
    subject.dwSubjectChoice = SIGNER_SUBJECT_FILE;
    subject.pSignerFileInfo = &file_info;
  }
  Request(const Request&) = delete;

  // Fills what stays the same across passes. store_info is merely linked here and gets its content
  // from SetPass, so both must run before signing.
  void SetAuthcode(const std::string& d, const std::string& u) {
    desc = Wide(d);
    url = Wide(u);
    // An empty description or URL is passed as null, not as an empty string. The other pointers
    // refer to desc and url, which must then stay unchanged.
    authcode = {20, FALSE, FALSE, desc.empty() ? nullptr : desc.c_str(), url.empty() ? nullptr : url.c_str()};
    cert.cbSize = 16;
    cert.dwCertChoice = SIGNER_CERT_STORE;
    cert.pCertStoreInfo = &store_info;
    cert.hwnd = nullptr;
    signature.cbSize = 24;
    signature.dwAttrChoice = SIGNER_AUTHCODE_ATTR;
    signature.pAttrAuthcode = &authcode;
  }

  // Rewrites the structures a Signer already points at, so its next Sign uses the new digest and
  // key. The strings in keys are referenced, not copied, and must outlive that Sign.
  void SetPass(ALG_ID alg, PassKeys& keys) {
    signature.algidHash = alg;
    store_info = {16, keys.ctx, SIGNER_CERT_POLICY_STORE, keys.store};
    provider = {};
    provider.cbSize = 24;
    provider.pwszProviderName = keys.provider.c_str();
    provider.dwProviderType = keys.prov_type;
    provider.dwKeySpec = keys.key_spec;
    provider.dwPvkChoice = PVK_TYPE_KEYCONTAINER;
    // An empty container name becomes null. data() is used for its writable pointer, which is why
    // keys is not a const reference.
    provider.pwszKeyContainer = keys.container.empty() ? nullptr : keys.container.data();
  }
};

// A failure to set up the copy of the user's file, in the signer's own form.
common::Error CopyError(const common::Error& e) {
  // An error without a code would turn into status 0, which reads as success, so
  // CRYPT_E_FILE_ERROR takes its place.
  return StatusError(static_cast<HRESULT>(e.Code() ? e.Code() : CRYPT_E_FILE_ERROR));
}

}  // namespace

// Signing and timestamping are two separate writes to the subject. If the second fails, an error
// is returned although the signature is already in place, which is why SignFile hands over a copy
// when a timestamp is due.
common::Status Signer::Sign() {
  auto st = WINCALL(SignerSign, SubjectInfo, Cert, SignInfo, ProviderInfo, static_cast<LPCWSTR>(nullptr),
                    static_cast<CRYPT_ATTRIBUTES*>(nullptr), static_cast<void*>(nullptr));
  if (!st) return std::unexpected(st.error());
  // Every nonzero status is a failure here, including positive HRESULTs, which the usual sign test
  // would accept.
  if (*st != 0) {
    spdlog::error("mscrypt: sign {:#x}  err: {}", static_cast<uint32_t>(*st), myerr::SysError(*st));
    return std::unexpected(StatusError(*st));
  }
  // A null SignInfo counts as not SHA-1 and so leads to the RFC 3161 choice.
  const bool sha1 = SignInfo && SignInfo->algidHash == CALG_SHA1;
  const DWORD flag = sha1 ? SIGNER_TIMESTAMP_AUTHENTICODE : SIGNER_TIMESTAMP_RFC3161;
  const std::string& url = sha1 ? TimestampURL : TimestampRFC3161URL;
  // Just the URL of the chosen protocol matters: a SHA-1 pass with no legacy URL ends here
  // successfully, even if an RFC 3161 URL is set.
  if (url.empty()) return {};
  spdlog::debug("tsURL: {}, tsFlag: {}, algidHash {}", url, flag, SignInfo ? SignInfo->algidHash : 0);
  const std::u16string wurl = Wide(url);
  // The digest argument goes with RFC 3161 requests; the legacy protocol gets null.
  auto ts = WINCALL(SignerTimeStampEx2, flag, SubjectInfo, wurl.c_str(), sha1 ? nullptr : kSha256Oid,
                    static_cast<CRYPT_ATTRIBUTES*>(nullptr), static_cast<void*>(nullptr),
                    static_cast<SIGNER_CONTEXT**>(nullptr));
  if (!ts) return std::unexpected(ts.error());
  if (*ts != 0) {
    spdlog::error("mscrypt: sign timestamp failed {:#x}  err: {}", static_cast<uint32_t>(*ts), myerr::SysError(*ts));
    return std::unexpected(StatusError(*ts));
  }
  return {};
}

common::Status Signer::AppendTimeStamp(const std::string& digestOID, DWORD index) {
  // The older call takes no index, so it can reach just the file's own signature. A nested SHA-1
  // signature, say at index 1, goes through the RFC 3161 path below with its SHA-1 OID.
  if ((digestOID == OID_OIWSEC_sha1 || digestOID == OID_RSA_MD5) && index == 0) {
    const std::u16string wurl = Wide(TimestampURL);
    auto st = WINCALL(SignerTimeStamp, SubjectInfo, wurl.c_str(), static_cast<CRYPT_ATTRIBUTES*>(nullptr),
                      static_cast<void*>(nullptr));
    if (!st) return std::unexpected(st.error());
    if (*st != 0) {
      spdlog::error("procSignerTimeStamp fail: {} {}", TimestampURL, *st);
      return std::unexpected(myerr::WrapSys(static_cast<uint32_t>(*st), TR("追加时间戳签名失败")));
    }
    return {};
  }
  auto [win8, version_err] = isWindows8OrGreater();
  // Whichever proc is chosen must have the parameter list of SignerTimeStampEx3, because the call
  // below uses that type for both.
  Proc proc = procSignerTimeStampEx3;
  if (!win8) {
    spdlog::warn("mscrypt: windows 7 or before, maybe don't support to append sha2's timestamp!,  {}",
                 myerr::SysError(version_err));
    proc = SignerTimeStampEx3Win7();
  }
  const std::string alg = digestOID;  // c_str() gives the NUL the library expects
  const std::u16string wurl = Wide(TimestampRFC3161URL);
  auto st = proc.Call<decltype(SignerTimeStampEx3)>(
      SIGNER_TIMESTAMP_RFC3161, index, SubjectInfo, wurl.c_str(), alg.c_str(), static_cast<CRYPT_ATTRIBUTES*>(nullptr),
      static_cast<void*>(nullptr), static_cast<SIGNER_CONTEXT**>(nullptr), static_cast<void*>(nullptr),
      static_cast<void*>(nullptr));
  if (!st) return std::unexpected(st.error());
  if (*st != 0) {
    const DWORD last = GetLastError();
    spdlog::error("mscrypt: signer append timestamp rfc3161 failed: {}, {} {} {}", myerr::SysError(last),
                  TimestampRFC3161URL, index, alg);
    return std::unexpected(myerr::WrapSys(last, TR("追加时间戳签名失败")));
  }
  return {};
}

common::Status SignFile(const SignParam& param) {
  auto lookup = config::GetTimestampByName(param.Timestamp);
  if (!lookup.found) return std::unexpected(message::Message("未获取到该时间戳服务器信息").TrErr());
  std::string ts_url, ts_rfc_url;
  // A lookup that is found but has no server means no timestamp: both URLs stay empty and Sign
  // stops after signing.
  if (lookup.server) {
    ts_url = lookup.server->URL;
    ts_rfc_url = lookup.server->RFC3161URL;
  }

  // These pointers keep the chain stores alive until the function returns, as PassKeys holds just
  // the raw handles.
  std::shared_ptr<Store> chain, sha2_chain;
  if (param.Cert) {
    auto s = param.Cert->GetChainStore(param.IsDriverMode);
    if (!s) return std::unexpected(s.error());
    chain = *s;
  }
  if (param.SHA2Cert) {
    auto s = param.SHA2Cert->GetChainStore(param.IsDriverMode);
    if (!s) return std::unexpected(s.error());
    sha2_chain = *s;
  }
  PassKeys sha1_keys(param.Cert, chain);
  // Certificate and chain fall back together, so a certificate is not paired with the other one's
  // chain.
  PassKeys sha2_keys(param.SHA2Cert ? param.SHA2Cert : param.Cert, param.SHA2Cert ? sha2_chain : chain);

  const std::string& mode = param.SignHashMode;
  // The two flags describe the first pass. A dual signature starts with SHA-1, and its SHA-256
  // pass is set up after that one has succeeded.
  const bool sha1_first = mode == kDualSign || mode == kSHA1Sign;
  const bool sha2_first = mode == kSHA2Sign || mode == kSHA2Append;
  // A pass without a certificate has no key to name: refused before the signer is asked.
  if (sha1_first && !param.Cert)
    return std::unexpected(myerr::New("mscrypt: no certificate for the SHA1 signature"));
  if ((sha2_first || mode == kDualSign) && !param.Cert && !param.SHA2Cert)
    return std::unexpected(myerr::New("mscrypt: no certificate for the SHA256 signature"));

  // More than one write goes to a copy that replaces the file only at the end.
  const bool copy_needed = mode == kDualSign || mode == kSHA2Append || (sha1_first && !ts_url.empty()) ||
                           (sha2_first && !ts_rfc_url.empty());
  // SHA2Sign without an RFC 3161 URL is one write and goes straight to the file; with the URL it
  // is two writes and gets a copy. SHA1Sign is judged by the legacy URL alone, since its pass uses
  // no other.
  std::optional<WorkingCopy> copy;
  std::string target = param.FileName;
  if (copy_needed) {
    auto c = WorkingCopy::Make(param.FileName);
    if (!c) {
      spdlog::error("mscrypt: code sign {}: {}", param.FileName, c.error().Message());
      return std::unexpected(CopyError(c.error()));
    }
    copy.emplace(std::move(*c));
    target = copy->Path();
  }

  Request req(target);
  req.SetAuthcode(param.Desc, param.InfoURL);

  // Set when an earlier signature must be joined with the one made here; its presence is what
  // triggers the merge below.
  std::optional<std::string> old_signature;
  if (mode == kSHA2Append) {
    if (auto one = RefuseSideBySideSignatures(target); !one) return one;
    // The bytes must be taken before signing, which replaces the file's signature. If none can be
    // read, the request goes on and the SHA-256 signature stands alone, without a merge.
    if (auto old = GetSignedBytes(target)) {
      old_signature = std::move(*old);
    } else {
      spdlog::error("SHA256追加签名,未获取到第一次签名：{}", old.error().Message());
    }
  }
  if (sha1_first) req.SetPass(CALG_SHA1, sha1_keys);
  if (sha2_first) req.SetPass(CALG_SHA_256, sha2_keys);

  Signer signer{&req.subject, &req.cert, &req.signature, &req.provider, ts_url, ts_rfc_url};
  spdlog::info("mscrypt: code sign {}", param.FileName);
  if (auto s = signer.Sign(); !s) return s;

  if (mode == kDualSign) {
    // Saves the SHA-1 signature, with its timestamp if it got one, before the second pass replaces
    // it. Failing to read it ends the request, unlike in SHA2Append, since a dual signature needs
    // both.
    auto first = GetSignedBytes(target);
    if (!first) return std::unexpected(first.error());
    old_signature = std::move(*first);
    req.index = 0;
    req.SetPass(CALG_SHA_256, sha2_keys);
    spdlog::info("mscrypt: code sign dual {}", param.FileName);
    if (auto s = signer.Sign(); !s) return s;
  }
  if (old_signature) {
    // Read after Sign has returned, so the merged signature already includes its timestamp.
    auto fresh = GetSignedBytes(target);
    if (!fresh) return std::unexpected(fresh.error());
    if (auto m = detail::MergeInto(target, *old_signature, *fresh); !m) return m;
  }
  if (copy) {
    if (auto c = copy->Commit(); !c) {
      spdlog::error("mscrypt: code sign {}: {}", param.FileName, c.error().Message());
      return std::unexpected(WorkingCopy::CommitFailure(c.error()));
    }
  }
  return {};
}

// The checks come before the first timestamp request: the file must hold a readable signature with
// at least one signer, and the server must be known.
common::Status AppendTimeStamp(const std::string& filePath, const std::string& serverName) {
  const std::string unreadable = TR("未获取到有效的签名信息");
  // The whole request works on a copy under the file's writer lock: all timestamps or none.
  auto copy = WorkingCopy::Make(filePath);
  if (!copy) {
    spdlog::error("mscrypt: append ts get signed bytes failed {}", copy.error().Message());
    return std::unexpected(*myerr::ErrorAssimilation(copy.error(), unreadable));
  }
  Request req(copy->Path());
  if (auto one = RefuseSideBySideSignatures(copy->Path()); !one) return one;

  auto bytes = GetSignedBytes(copy->Path());
  if (!bytes) {
    spdlog::error("mscrypt: append ts get signed bytes failed {}", bytes.error().Message());
    return std::unexpected(*myerr::ErrorAssimilation(bytes.error(), unreadable));
  }
  auto sd = p7sign::ParseSignedData(common::asn1::View(*bytes));
  if (!sd) {
    spdlog::error("mscrypt: append ts parse signed data failed {}", sd.error().Message());
    return std::unexpected(*myerr::ErrorAssimilation(sd.error(), unreadable));
  }
  if (sd->SignerInfos.empty()) return std::unexpected(myerr::New(unreadable));

  auto lookup = config::GetTimestampByName(serverName);
  // The empty name means "no timestamp", which asks for nothing to add here.
  if (!lookup.found || !lookup.server) return std::unexpected(message::Message("未获取到该时间戳服务器信息").TrErr());

  // Cert, SignInfo and ProviderInfo stay null, as timestamping uses the subject and the URLs
  // alone.
  Signer signer;
  signer.SubjectInfo = &req.subject;
  signer.TimestampURL = lookup.server->URL;
  signer.TimestampRFC3161URL = lookup.server->RFC3161URL;

  // Belongs to the signature as parsed before any timestamp was added, so the loop below walks a
  // fixed list while the calls change the copy on disk.
  const auto& first = sd->SignerInfos.front();
  if (auto s = signer.AppendTimeStamp(first.DigestAlgorithm.Algorithm.ToString(), 0); !s) {
    spdlog::error("innerSig append ts: {}", s.error().Message());
    return std::unexpected(*myerr::ErrorAssimilation(s.error(), TR("InnerSig追加时间戳签名失败")));
  }
  // Nested signatures are numbered on across all nested-signature attributes, as the signer counts them.
  DWORD index = 0;
  for (const auto& attr : first.UnauthenticatedAttributes) {
    if (attr.Type.ToString() != OID_NESTED_SIGNATURE) continue;
    req.index = 0;
    auto nested = p7sign::ParseNestSig(attr.Values.content);
    if (!nested) {
      spdlog::debug("mscrypt: sign parse signed data faild {}", nested.error().Message());
      return std::unexpected(*myerr::ErrorAssimilation(nested.error(), TR("解析未验证属性失败")));
    }
    for (const auto& n : *nested) {
      if (n.SignerInfos.empty()) return std::unexpected(myerr::New(unreadable));
      // The increment comes before the call because 0 is the file's own signature. Two attributes
      // holding one and two signatures yield index 1, then 2 and 3.
      if (auto s = signer.AppendTimeStamp(n.SignerInfos.front().DigestAlgorithm.Algorithm.ToString(), ++index); !s) {
        spdlog::error("outerSig append ts: {}", s.error().Message());
        return std::unexpected(*myerr::ErrorAssimilation(
            s.error(), common::GoSprintf(TR("OuterSig追加时间戳签名失败, %v"), {s.error().Message()})));
      }
    }
  }
  if (auto c = copy->Commit(); !c) {
    spdlog::error("mscrypt: append ts {}: {}", filePath, c.error().Message());
    return std::unexpected(WorkingCopy::CommitFailure(c.error()));
  }
  return {};
}

}  // namespace dastrin::mscrypt
