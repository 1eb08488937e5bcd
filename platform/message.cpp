#include "platform/message.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/asn1/asn1.h"
#include "platform/internal.h"

namespace winplat {

namespace {

namespace a = common::asn1;

struct Msg {
  std::string input;
  bool decoded = false;
  a::Bytes encoded;
};

// Handles are numbers into this table, never reused, so a closed handle is refused instead of read.
struct Table {
  std::mutex mu;
  std::map<uintptr_t, std::shared_ptr<Msg>> msgs;
  uintptr_t next = 0x5a000;
};
Table& T() {
  static Table* t = new Table;
  return *t;
}

std::shared_ptr<Msg> Find(HCRYPTMSG h) {
  std::lock_guard lock(T().mu);
  auto it = T().msgs.find(reinterpret_cast<uintptr_t>(h));
  return it == T().msgs.end() ? nullptr : it->second;
}

}  // namespace

HCRYPTMSG CryptMsgOpenToDecode(DWORD encoding, DWORD, DWORD, HCRYPTPROV, CERT_INFO*, CMSG_STREAM_INFO* stream) {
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
  if (m->decoded) return Refuse(E_INVALIDARG);
  if (size && !data) return Refuse(E_INVALIDARG);
  m->input.append(reinterpret_cast<const char*>(data), size);
  if (!final) return TRUE;
  size_t used = 0;
  auto e = a::ParseElement(a::View(m->input), &used, a::Rules::kBer);
  if (!e) return Refuse(m->input.empty() ? CRYPT_E_ASN1_EOD : CRYPT_E_BAD_ENCODE);
  if (!e->IsUniversal(a::tag::kSequence)) return Refuse(CRYPT_E_ASN1_BADTAG);
  for (size_t i = used; i < m->input.size(); ++i)
    if (m->input[i] != 0) return Refuse(CRYPT_E_BAD_ENCODE);
  auto der = a::BerToDer(a::View(std::string_view(m->input).substr(0, used)));
  if (!der) return Refuse(CRYPT_E_BAD_ENCODE);
  m->encoded = std::move(*der);
  m->decoded = true;
  m->input.clear();
  SetLastError(0);
  return TRUE;
}

BOOL CryptMsgGetParam(HCRYPTMSG msg, DWORD param, DWORD index, void* data, DWORD* size) {
  auto m = Find(msg);
  if (!m) return Refuse(ERROR_INVALID_HANDLE);
  if (!size || param != CMSG_ENCODED_MESSAGE || index != 0) return Refuse(E_INVALIDARG);
  if (!m->decoded) return Refuse(CRYPT_E_STREAM_MSG_NOT_READY);
  const DWORD need = static_cast<DWORD>(m->encoded.size());
  if (data && *size < need) {
    *size = need;
    return Refuse(ERROR_MORE_DATA);
  }
  if (data) std::memcpy(data, m->encoded.data(), need);
  *size = need;
  SetLastError(0);
  return TRUE;
}

BOOL CryptMsgControl(HCRYPTMSG msg, DWORD, DWORD ctrl_type, const void* ctrl_para) {
  auto m = Find(msg);
  if (!m) return Refuse(ERROR_INVALID_HANDLE);
  if (ctrl_type != CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR) return Refuse(CRYPT_E_CONTROL_TYPE);
  const auto* para = static_cast<const CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA*>(ctrl_para);
  if (!para || (para->blob.cbData && !para->blob.pbData)) return Refuse(E_INVALIDARG);
  if (!m->decoded) return Refuse(CRYPT_E_STREAM_MSG_NOT_READY);
  if (para->dwSignerIndex != 0) return Refuse(CRYPT_E_INVALID_INDEX);
  auto out = detail::AddUnauthenticatedAttribute(
      std::string_view(reinterpret_cast<const char*>(m->encoded.data()), m->encoded.size()),
      std::string_view(reinterpret_cast<const char*>(para->blob.pbData), para->blob.cbData));
  if (!out) return Refuse(out.error().Code() ? static_cast<DWORD>(out.error().Code()) : CRYPT_E_BAD_ENCODE);
  m->encoded.assign(out->begin(), out->end());
  SetLastError(0);
  return TRUE;
}

BOOL CryptEncodeObject(DWORD encoding, LPCSTR struct_type, const void* struct_info, BYTE* encoded, DWORD* size) {
  if (!size || !struct_info || (encoding & X509_ASN_ENCODING) == 0) return Refuse(E_INVALIDARG);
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
    if (!a::ParseOne(bytes)) return Refuse(CRYPT_E_ASN1_BADTAG);
    a::Append(values, bytes);
  }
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
  if (T().msgs.erase(reinterpret_cast<uintptr_t>(msg)) == 0) return Refuse(ERROR_INVALID_HANDLE);
  return TRUE;
}

}  // namespace winplat
