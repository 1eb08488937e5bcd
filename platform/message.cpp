/*
 * Keeps decoded signed messages in a process-wide table and reads, extends and checks them through
 * numeric handles. CryptMsgUpdate gathers input until the final part, then stores one
 * definite-length encoding. The parsed view is built from that encoding on first use and dropped
 * when CryptMsgControl rewrites it, so the encoding is the one source of truth. Results reach the
 * caller through a fill function that runs twice, first to count bytes and then to write them.
 * CryptEncodeObject stands apart and needs no handle.
 */
#include "platform/message.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>

#include "common/asn1/asn1.h"
#include "common/cms_reply.h"
#include "platform/internal.h"
#include "platform/signed_data.h"

namespace winplat {

namespace {

namespace a = common::asn1;

// Moves one way, from gathering to decoded: input fills first, and on success its content goes to
// encoded in converted form and input is emptied. Nothing may read encoded or view while decoded
// is false.
struct Msg {
  std::string input;
  bool decoded = false;
  a::Bytes encoded;
  // The outer optional says whether the message has been read, the inner result whether that
  // worked, so a failed read is remembered too and not repeated.
  std::optional<common::Result<detail::SignedDataView>> view;  // read on first use
};

// The reference points into m and lasts only until view is reset, so don't hold it across a change
// to encoded.
const common::Result<detail::SignedDataView>& View(Msg& m) {
  if (!m.view) m.view = detail::ReadSignedData(std::string_view(reinterpret_cast<const char*>(m.encoded.data()), m.encoded.size()));
  return *m.view;
}

// Lays a structure and what it points at out in one caller buffer: a first pass with no buffer counts the
// bytes, the second writes them. Pointers in the structure point inside the same buffer.
class Placer {
 public:
  // A null base selects the counting pass, in which the methods advance used_ but write nothing.
  explicit Placer(uint8_t* base) : base_(base) {}
  size_t Used() const { return used_; }
  // Rounds the offset up to the alignment, then reserves n bytes. With used_ at 5, align 8 and n
  // 16, the block starts at (5 + 7) / 8 * 8 = 8 and used_ becomes 24. Offsets are aligned relative
  // to base, so the caller's buffer must itself be aligned for the structure.
  void* Take(size_t n, size_t align) {
    used_ = (used_ + align - 1) / align * align;
    void* p = base_ ? base_ + used_ : nullptr;
    used_ += n;
    return p;
  }
  // Gives null in the counting pass, so callers test the pointer before they write through it.
  template <typename T>
  T* New(size_t count = 1) {
    auto* p = static_cast<T*>(Take(sizeof(T) * count, alignof(T)));
    if (p)
      for (size_t i = 0; i < count; ++i) new (p + i) T{};
    return p;
  }
  // Empty input yields a null pointer and takes no space, which pairs with a zero count in Blob.
  BYTE* Bytes(std::string_view b) {
    auto* p = static_cast<BYTE*>(Take(b.size(), 1));
    if (p && !b.empty()) std::memcpy(p, b.data(), b.size());
    return b.empty() ? nullptr : p;
  }
  // The terminating NUL is part of the reserved size: "1.2" takes 4 bytes.
  LPSTR Text(std::string_view s) {
    auto* p = static_cast<char*>(Take(s.size() + 1, 1));
    if (p) {
      std::memcpy(p, s.data(), s.size());
      p[s.size()] = 0;
    }
    return p;
  }
  CRYPT_DATA_BLOB Blob(std::string_view b) { return {static_cast<DWORD>(b.size()), Bytes(b)}; }

 private:
  uint8_t* base_;
  size_t used_ = 0;
};

// Places with `fill` into the caller's buffer after a size pass.
template <typename Fill>
BOOL PlaceOut(void* data, DWORD* size, Fill fill) {
  // The fill function must make the same Take calls in the same order in both passes. If it
  // skipped one because a pointer was null, the count would be too small and the second pass would
  // write past the buffer.
  Placer count(nullptr);
  fill(count);
  const DWORD need = static_cast<DWORD>(count.Used());
  // Checked before the second pass, so a short buffer stays untouched. In a size query *size is
  // not read and may hold anything.
  if (data && *size < need) {
    *size = need;
    return Refuse(ERROR_MORE_DATA);
  }
  if (data) {
    Placer out(static_cast<uint8_t*>(data));
    fill(out);
  }
  *size = need;
  SetLastError(0);
  return TRUE;
}

BOOL CopyOut(std::string_view bytes, void* data, DWORD* size) {
  return PlaceOut(data, size, [&](Placer& p) { p.Bytes(bytes); });
}

template <typename T>
BOOL ValueOut(T value, void* data, DWORD* size) {
  // The value goes through New and not a plain byte copy, so the counting pass sees the same size
  // and alignment as the write.
  return PlaceOut(data, size, [&](Placer& p) {
    if (T* v = p.New<T>()) *v = value;
  });
}

// Braced initialisers run left to right, so the text is placed before the parameters in both
// passes.
CRYPT_ALGORITHM_IDENTIFIER Algorithm(Placer& p, const std::string& oid, const std::string& params) {
  return {p.Text(oid), p.Blob(params)};
}

// An absent, unreadable or empty set gives a zero count with a null list and places nothing.
CRYPT_ATTRIBUTES Attributes(Placer& p, const std::optional<a::RawElement>& set) {
  CRYPT_ATTRIBUTES out{0, nullptr};
  if (!set) return out;
  auto attrs = detail::ReadAttributes(*set);
  if (!attrs || attrs->empty()) return out;
  // The array comes first and the texts and values it points at follow. In the counting pass list
  // is null, yet the loop still runs in full to add up their sizes.
  CRYPT_ATTRIBUTE* list = p.New<CRYPT_ATTRIBUTE>(attrs->size());
  for (size_t i = 0; i < attrs->size(); ++i) {
    const auto& at = (*attrs)[i];
    LPSTR oid = p.Text(at.oid);
    CRYPT_ATTR_BLOB* values = at.values.empty() ? nullptr : p.New<CRYPT_ATTR_BLOB>(at.values.size());
    for (size_t k = 0; k < at.values.size(); ++k) {
      // Placed even when values is null, because the counting pass must include these bytes; only
      // the assignment depends on the array.
      CRYPT_ATTR_BLOB b = p.Blob(at.values[k]);
      if (values) values[k] = b;
    }
    if (list) list[i] = {oid, static_cast<DWORD>(at.values.size()), values};
  }
  return {static_cast<DWORD>(attrs->size()), list};
}

// DER stores integers most significant byte first, while the CryptoAPI blobs want the reverse: 01
// 02 03 becomes 03 02 01.
std::string LittleEndian(std::string big) {
  std::reverse(big.begin(), big.end());
  return big;
}

// The structure is reserved before anything it points at, so it lands at offset 0, where the
// caller casts the buffer. It is built in a local because info is null in the counting pass.
void PlaceSignerInfo(Placer& p, const detail::SignerFields& s) {
  CMSG_SIGNER_INFO* info = p.New<CMSG_SIGNER_INFO>();
  CMSG_SIGNER_INFO v{};
  v.dwVersion = static_cast<DWORD>(s.version);
  v.Issuer = p.Blob(s.issuer);
  v.SerialNumber = p.Blob(LittleEndian(s.serial));
  v.HashAlgorithm = Algorithm(p, s.digest_oid, s.digest_params);
  v.HashEncryptionAlgorithm = Algorithm(p, s.signature_oid, s.signature_params);
  v.EncryptedHash = p.Blob(s.encrypted_digest);
  v.AuthAttrs = Attributes(p, s.authenticated);
  v.UnauthAttrs = Attributes(p, s.unauthenticated);
  if (info) *info = v;
}

void PlaceCmsSignerInfo(Placer& p, const detail::SignerFields& s) {
  CMSG_CMS_SIGNER_INFO* info = p.New<CMSG_CMS_SIGNER_INFO>();
  CMSG_CMS_SIGNER_INFO v{};
  v.dwVersion = static_cast<DWORD>(s.version);
  // SignerId holds a union, so dwIdChoice must match the one member filled here; a reader has no
  // other way to tell which is valid.
  if (s.by_issuer_serial) {
    v.SignerId.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    v.SignerId.IssuerSerialNumber.Issuer = p.Blob(s.issuer);
    v.SignerId.IssuerSerialNumber.SerialNumber = p.Blob(LittleEndian(s.serial));
  } else {
    v.SignerId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
    v.SignerId.KeyId = p.Blob(s.key_id);
  }
  v.HashAlgorithm = Algorithm(p, s.digest_oid, s.digest_params);
  v.HashEncryptionAlgorithm = Algorithm(p, s.signature_oid, s.signature_params);
  v.EncryptedHash = p.Blob(s.encrypted_digest);
  v.AuthAttrs = Attributes(p, s.authenticated);
  v.UnauthAttrs = Attributes(p, s.unauthenticated);
  if (info) *info = v;
}

// Handles are numbers into this table, never reused, so a closed handle is refused instead of read.
struct Table {
  std::mutex mu;
  std::map<uintptr_t, std::shared_ptr<Msg>> msgs;
  // Starts above zero, so a handle can be told from the null that CryptMsgOpenToDecode returns on
  // failure.
  uintptr_t next = 0x5a000;
};
// The table is never freed, so it stays usable while static objects are being destroyed at exit.
Table& T() {
  static Table* t = new Table;
  return *t;
}

// The lock covers the lookup only. The returned shared pointer keeps the message alive if another
// thread closes the handle during the call.
std::shared_ptr<Msg> Find(HCRYPTMSG h) {
  std::lock_guard lock(T().mu);
  auto it = T().msgs.find(reinterpret_cast<uintptr_t>(h));
  return it == T().msgs.end() ? nullptr : it->second;
}

}  // namespace

HCRYPTMSG CryptMsgOpenToDecode(DWORD encoding, DWORD, DWORD, HCRYPTPROV, CERT_INFO*, CMSG_STREAM_INFO* stream) {
  // Encoding is a bit set, so PKCS_7_ASN_ENCODING may be combined with other bits. The unnamed
  // arguments have no effect.
  if (stream || (encoding & PKCS_7_ASN_ENCODING) == 0) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  std::lock_guard lock(T().mu);
  uintptr_t h = T().next++;
  T().msgs[h] = std::make_shared<Msg>();
  SetLastError(0);
  return reinterpret_cast<HCRYPTMSG>(h);
}

BOOL CryptMsgUpdate(HCRYPTMSG msg, const BYTE* data, DWORD size, BOOL final) {
  auto m = Find(msg);
  if (!m) return Refuse(ERROR_INVALID_HANDLE);
  // A decoded message takes no more input, not even an empty part.
  if (m->decoded) return Refuse(E_INVALIDARG);
  if (size && !data) return Refuse(E_INVALIDARG);
  m->input.append(reinterpret_cast<const char*>(data), size);
  if (!final) return TRUE;
  size_t used = 0;
  auto e = a::ParseElement(a::View(m->input), &used, a::Rules::kBer);
  if (!e) return Refuse(m->input.empty() ? CRYPT_E_ASN1_EOD : CRYPT_E_BAD_ENCODE);
  if (!e->IsUniversal(a::tag::kSequence)) return Refuse(CRYPT_E_ASN1_BADTAG);
  // Only zeros may follow the element. With a 1021-byte element in 1024 bytes of input, bytes 1021
  // to 1023 must all be 0.
  for (size_t i = used; i < m->input.size(); ++i)
    if (m->input[i] != 0) return Refuse(CRYPT_E_BAD_ENCODE);
  auto der = a::BerToDer(a::View(std::string_view(m->input).substr(0, used)));
  if (!der) return Refuse(CRYPT_E_BAD_ENCODE);
  // State changes only after every check has passed, so a refused final call leaves the message
  // undecoded with its input still held.
  m->encoded = std::move(*der);
  m->decoded = true;
  m->input.clear();
  SetLastError(0);
  return TRUE;
}

BOOL CryptMsgGetParam(HCRYPTMSG msg, DWORD param, DWORD index, void* data, DWORD* size) {
  auto m = Find(msg);
  if (!m) return Refuse(ERROR_INVALID_HANDLE);
  if (!size) return Refuse(E_INVALIDARG);
  if (!m->decoded) return Refuse(CRYPT_E_STREAM_MSG_NOT_READY);
  // Answered before the view is needed, so a message that decodes but isn't signed data can still
  // be fetched whole.
  if (param == CMSG_ENCODED_MESSAGE) {
    if (index != 0) return Refuse(E_INVALIDARG);
    return CopyOut(std::string_view(reinterpret_cast<const char*>(m->encoded.data()), m->encoded.size()), data, size);
  }
  const auto& view = View(*m);
  if (!view) return Refuse(CRYPT_E_BAD_ENCODE);
  switch (param) {
    case CMSG_TYPE_PARAM: return ValueOut<DWORD>(CMSG_SIGNED, data, size);
    // A message without content succeeds with size 0. The temporary string lives until CopyOut
    // returns, so the view into it stays valid.
    case CMSG_CONTENT_PARAM: return CopyOut(view->content.value_or(std::string()), data, size);
    case CMSG_INNER_CONTENT_TYPE_PARAM:
      // Text is used instead of CopyOut so that the NUL is counted and written.
      return PlaceOut(data, size, [&](Placer& p) { p.Text(view->content_type); });
    case CMSG_SIGNER_COUNT_PARAM: return ValueOut<DWORD>(static_cast<DWORD>(view->signers.size()), data, size);
    case CMSG_CERT_COUNT_PARAM: return ValueOut<DWORD>(static_cast<DWORD>(view->certificates.size()), data, size);
    case CMSG_CERT_PARAM:
      if (index >= view->certificates.size()) return Refuse(CRYPT_E_INVALID_INDEX);
      return CopyOut(view->certificates[index], data, size);
    case CMSG_SIGNER_INFO_PARAM:
    case CMSG_CMS_SIGNER_INFO_PARAM: {
      if (index >= view->signers.size()) return Refuse(CRYPT_E_INVALID_INDEX);
      const auto& s = view->signers[index];
      // An issuer-and-serial signer only: the older structure has no place for a key identifier.
      if (param == CMSG_SIGNER_INFO_PARAM && !s.by_issuer_serial) return Refuse(CRYPT_E_BAD_ENCODE);
      return PlaceOut(data, size, [&](Placer& p) {
        if (param == CMSG_SIGNER_INFO_PARAM) PlaceSignerInfo(p, s);
        else PlaceCmsSignerInfo(p, s);
      });
    }
    default: return Refuse(E_INVALIDARG);
  }
}

BOOL CryptMsgGetAndVerifySigner(HCRYPTMSG msg, DWORD store_count, HCERTSTORE* stores, DWORD flags,
                                PCCERT_CONTEXT* signer, DWORD* index) {
  if (signer) *signer = nullptr;
  auto m = Find(msg);
  if (!m) return Refuse(ERROR_INVALID_HANDLE);
  if ((store_count && !stores) || ((flags & CMSG_USE_SIGNER_INDEX_FLAG) && !index)) return Refuse(E_INVALIDARG);
  if (!m->decoded) return Refuse(CRYPT_E_STREAM_MSG_NOT_READY);
  const auto& view = View(*m);
  if (!view) return Refuse(CRYPT_E_BAD_ENCODE);
  std::vector<std::string> candidates;
  // Certificates from the message come before those of the stores, so they are searched first.
  if (!(flags & CMSG_TRUSTED_SIGNER_FLAG)) candidates = view->certificates;
  for (DWORD i = 0; i < store_count; ++i)
    if (auto entries = detail::StoreEntries(stores[i]))
      for (const auto& e : *entries) candidates.push_back(e->der);
  // One failed signature changes this code for good, so NTE_BAD_SIGNATURE is returned even if
  // later signers merely have no certificate.
  DWORD failure = CRYPT_E_NO_TRUSTED_SIGNER;
  for (size_t k = 0; k < view->signers.size(); ++k) {
    // An index beyond the last signer matches nothing and ends in CRYPT_E_NO_TRUSTED_SIGNER.
    if ((flags & CMSG_USE_SIGNER_INDEX_FLAG) && k != *index) continue;
    const std::string cert = detail::FindSignerCertificate(view->signers[k], candidates);
    if (cert.empty()) continue;
    if (!(flags & CMSG_SIGNER_ONLY_FLAG)) {
      // The signature over the signed attributes (or the content) with that certificate's key.
      common::cms::ReplyExpectations want;
      want.check_embedded = false;
      auto v = k == 0 ? common::cms::VerifySignReply(m->encoded, want) : common::Fail("only the first signer verifies");
      // The certificate that verified must be the very one found above, byte for byte; otherwise
      // the caller would get one that the check didn't cover.
      if (!v || v->signer_cert != cert) {
        failure = NTE_BAD_SIGNATURE;
        continue;
      }
    }
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(cert.data()),
                                                    static_cast<DWORD>(cert.size()));
    if (!c) continue;
    // A caller that passes no signer pointer only wants the answer, so the context is released
    // here.
    if (signer) *signer = c;
    else CertFreeCertificateContext(c);
    if (index) *index = static_cast<DWORD>(k);
    SetLastError(0);
    return TRUE;
  }
  return Refuse(failure);
}

BOOL CryptMsgControl(HCRYPTMSG msg, DWORD, DWORD ctrl_type, const void* ctrl_para) {
  auto m = Find(msg);
  if (!m) return Refuse(ERROR_INVALID_HANDLE);
  if (ctrl_type != CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR) return Refuse(CRYPT_E_CONTROL_TYPE);
  const auto* para = static_cast<const CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA*>(ctrl_para);
  if (!para || (para->blob.cbData && !para->blob.pbData)) return Refuse(E_INVALIDARG);
  if (!m->decoded) return Refuse(CRYPT_E_STREAM_MSG_NOT_READY);
  if (para->dwSignerIndex != 0) return Refuse(CRYPT_E_INVALID_INDEX);
  // The edited message is built separately, so a refusal leaves the stored one as it was.
  auto out = detail::AddUnauthenticatedAttribute(
      std::string_view(reinterpret_cast<const char*>(m->encoded.data()), m->encoded.size()),
      std::string_view(reinterpret_cast<const char*>(para->blob.pbData), para->blob.cbData));
  if (!out) return Refuse(out.error().Code() ? static_cast<DWORD>(out.error().Code()) : CRYPT_E_BAD_ENCODE);
  m->encoded.assign(out->begin(), out->end());
  m->view.reset();  // the parameters read the message as it is now
  SetLastError(0);
  return TRUE;
}

BOOL CryptEncodeObject(DWORD encoding, LPCSTR struct_type, const void* struct_info, BYTE* encoded, DWORD* size) {
  if (!size || !struct_info || (encoding & X509_ASN_ENCODING) == 0) return Refuse(E_INVALIDARG);
  // PKCS_ATTRIBUTE is the number 22 cast to a pointer, so it is compared as a pointer and must
  // never be read as text.
  if (struct_type != PKCS_ATTRIBUTE) return Refuse(ERROR_NOT_SUPPORTED);
  const auto* attr = static_cast<const CRYPT_ATTRIBUTE*>(struct_info);
  if (!attr->pszObjId || (attr->cValue && !attr->rgValue)) return Refuse(E_INVALIDARG);
  auto oid = a::Oid::Parse(attr->pszObjId);
  if (!oid) return Refuse(CRYPT_E_ASN1_BADTAG);
  a::Bytes values;
  for (DWORD i = 0; i < attr->cValue; ++i) {
    const CRYPT_ATTR_BLOB& v = attr->rgValue[i];
    if (v.cbData && !v.pbData) return Refuse(E_INVALIDARG);
    a::ByteView bytes(v.pbData, v.cbData);
    // The bytes go into the SET unchanged, so anything but one whole element would corrupt the
    // structure around it.
    if (!a::ParseOne(bytes)) return Refuse(CRYPT_E_ASN1_BADTAG);
    a::Append(values, bytes);
  }
  // For OID 1.2.3 with one NULL value (05 00) the result is 30 08 06 02 2A 03 31 02 05 00, so need
  // is 10.
  const a::Bytes der = a::Sequence(a::Concat(oid->Encode(), a::Set(values)));
  const DWORD need = static_cast<DWORD>(der.size());
  if (encoded && *size < need) {
    *size = need;
    return Refuse(ERROR_MORE_DATA);
  }
  if (encoded) std::memcpy(encoded, der.data(), need);
  *size = need;
  SetLastError(0);
  return TRUE;
}

BOOL CryptMsgClose(HCRYPTMSG msg) {
  if (!msg) return TRUE;
  std::lock_guard lock(T().mu);
  // Drops only the table's reference; a call still working on the message keeps its own. Closing
  // the same handle twice is refused.
  if (T().msgs.erase(reinterpret_cast<uintptr_t>(msg)) == 0) return Refuse(ERROR_INVALID_HANDLE);
  return TRUE;
}

}  // namespace winplat
