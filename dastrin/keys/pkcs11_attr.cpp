// Attribute and mechanism values, their module form, and the binding's error values.
#include <cstring>

#include <fmt/format.h>

#include "common/strings.h"
#include "dastrin/foundation/pkcs11_text.h"
#include "dastrin/keys/pkcs11.h"

namespace dastrin::pkcs11 {

// Turns caller values into the layouts a PKCS#11 module reads, and its return codes into errors.
// Attributes hold their own bytes; CTemplate and CMechanism copy these into an arena and point
// native records at the blocks, so they must outlive the module call that reads them. A parameter
// generator runs while the CMechanism is made and may put further blocks in the same arena. Errors
// from RvError carry a kind and a code that ReturnCode finds again beneath wrapping errors.
common::Error RvError(CK_RV rv) {
  common::Error e(ui18n::Tr(static_cast<uint32_t>(rv)), static_cast<int64_t>(rv));
  e.WithKind(kErrorKind);
  return e;
}

std::optional<CK_RV> ReturnCode(const common::Error& e) {
  // Walks down to the root cause: an error of this kind that still has a cause is passed over, so
  // the code comes from the innermost error.
  for (const common::Error* p = &e; p; p = p->Cause())
    if (p->Kind() == kErrorKind && !p->Cause()) return static_cast<CK_RV>(p->Code());
  return std::nullopt;
}

Bytes ULongBytes(CK_ULONG v) {
  Bytes b(sizeof(CK_ULONG));
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

Bytes CDate(const Date& d) {
  std::string year = fmt::format("{:>4}", d.year);
  std::string month = fmt::format("{:02}", d.month);
  std::string day = fmt::format("{:02}", d.day);
  // The 4+2+2 characters fill a CK_DATE exactly: 2024, 3, 7 becomes "20240307".
  std::string s = year.substr(0, 4) + month.substr(0, 2) + day.substr(0, 2);
  return Bytes(s.begin(), s.end());
}

Attribute NewAttribute(CK_ATTRIBUTE_TYPE type) { return Attribute{type, {}}; }
Attribute NewAttribute(CK_ATTRIBUTE_TYPE type, bool v) {
  return Attribute{type, Bytes{static_cast<uint8_t>(v ? CK_TRUE : CK_FALSE)}};
}
Attribute NewAttribute(CK_ATTRIBUTE_TYPE type, std::span<const uint8_t> v) {
  return Attribute{type, Bytes(v.begin(), v.end())};
}
Attribute NewAttribute(CK_ATTRIBUTE_TYPE type, const Bytes& v) { return Attribute{type, v}; }
Attribute NewAttribute(CK_ATTRIBUTE_TYPE type, std::string_view text) {
  return Attribute{type, Bytes(text.begin(), text.end())};
}
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion and string_view is not.
Attribute NewAttribute(CK_ATTRIBUTE_TYPE type, const char* text) {
  return NewAttribute(type, std::string_view(text ? text : ""));
}
Attribute NewAttribute(CK_ATTRIBUTE_TYPE type, const std::string& text) {
  return NewAttribute(type, std::string_view(text));
}
Attribute NewAttribute(CK_ATTRIBUTE_TYPE type, const Date& d) { return Attribute{type, CDate(d)}; }

uint8_t* Arena::Allocate(std::span<const uint8_t> b) {
  // Growing blocks_ moves the inner vectors but not their heap buffers, so pointers given out
  // earlier stay valid.
  blocks_.emplace_back(b.begin(), b.end());
  return blocks_.back().data();
}

CTemplate::CTemplate(std::span<const Attribute> attrs) {
  records_.reserve(attrs.size());
  for (const auto& a : attrs) {
    CK_ATTRIBUTE r{a.Type, nullptr, 0};
    if (!a.Value.empty()) {
      r.pValue = arena_.Allocate(a.Value);
      r.ulValueLen = a.Value.size();
    }
    records_.push_back(r);
  }
}

namespace {
template <typename T>
Bytes StructBytes(const T& t) {
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &t, sizeof(T));
  return b;
}
}  // namespace

// Ignores the call's arena: the module may write an IV into pIv, and IV() must be able to read it
// after the CMechanism is gone. A 12-byte IV gives ulIvLen 12 and ulIvBits 96.
Bytes GCMParams::Build(Arena&) {
  Arena fresh;
  auto p = std::make_unique<CK_GCM_PARAMS>();
  std::memset(p.get(), 0, sizeof(CK_GCM_PARAMS));
  p->ulTagBits = tag_bits_;
  if (!iv_.empty()) {
    p->pIv = fresh.Allocate(iv_);
    p->ulIvLen = iv_.size();
    p->ulIvBits = iv_.size() * 8;
  }
  if (!aad_.empty()) {
    p->pAAD = fresh.Allocate(aad_);
    p->ulAADLen = aad_.size();
  }
  arena_ = std::move(fresh);  // the blocks of the previous conversion go here
  params_ = std::move(p);
  // The copy holds the same pointers as params_, so both refer to the blocks now in arena_.
  return StructBytes(*params_);
}

Bytes GCMParams::IV() const {
  if (!params_ || !params_->pIv) return {};
  return Bytes(params_->pIv, params_->pIv + params_->ulIvLen);
}

void GCMParams::Free() {
  arena_.Free();
  params_.reset();
}

Bytes OAEPParams::Build(Arena& call_arena) {
  CK_RSA_PKCS_OAEP_PARAMS p;
  std::memset(&p, 0, sizeof p);
  p.hashAlg = HashAlg;
  p.mgf = MGF;
  p.source = SourceType;
  if (!SourceData.empty()) {
    p.pSourceData = call_arena.Allocate(SourceData);
    p.ulSourceDataLen = SourceData.size();
  }
  return StructBytes(p);
}

Bytes ECDH1DeriveParams::Build(Arena& call_arena) {
  CK_ECDH1_DERIVE_PARAMS p;
  std::memset(&p, 0, sizeof p);
  p.kdf = KDF;
  if (!SharedData.empty()) {
    p.pSharedData = call_arena.Allocate(SharedData);
    p.ulSharedDataLen = SharedData.size();
  }
  if (!PublicKeyData.empty()) {
    p.pPublicData = call_arena.Allocate(PublicKeyData);
    p.ulPublicDataLen = PublicKeyData.size();
  }
  return StructBytes(p);
}

Mechanism NewMechanism(CK_MECHANISM_TYPE type) { return Mechanism{type, {}, nullptr}; }
Mechanism NewMechanism(CK_MECHANISM_TYPE type, Bytes parameter) { return Mechanism{type, std::move(parameter), nullptr}; }
Mechanism NewMechanism(CK_MECHANISM_TYPE type, std::shared_ptr<ParamGenerator> generator) {
  return Mechanism{type, {}, std::move(generator)};
}

common::Result<std::unique_ptr<CMechanism>> CMechanism::Make(std::span<const Mechanism> m) {
  if (m.size() != 1) return common::Fail("expected exactly one mechanism");
  std::unique_ptr<CMechanism> c(new CMechanism());
  c->record_.mechanism = m[0].Type;
  // A generator takes precedence over Parameter bytes.
  Bytes param = m[0].generator ? m[0].generator->Build(c->arena_) : m[0].Parameter;
  if (!param.empty()) {
    c->record_.pParameter = c->arena_.Allocate(param);
    c->record_.ulParameterLen = param.size();
  }
  return c;
}

std::string PadLabel(std::string_view label) {
  // A label cut inside a character would show stray bytes wherever the token's label is read.
  std::string s(common::Utf8Prefix(label, 32));
  // The subtraction is unsigned and relies on the prefix being at most 32 bytes. For example, 31
  // letters followed by a two-byte character keep the letters and gain one blank.
  s.append(32 - s.size(), ' ');
  return s;
}

}  // namespace dastrin::pkcs11
