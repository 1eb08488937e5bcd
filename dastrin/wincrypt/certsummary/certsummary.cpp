/*
 * Builds a certificate summary from DER bytes. ParseCertificate drives the work: OpenSSL decodes
 * the bytes, small helpers read the key, signature and dates, and both names pass through
 * GetPKIXName. Extended key usages take a longer path: their dotted identifiers are split into a
 * known and an unknown list, GetX509ExtKeyUsage joins these, and GetCertUsageType reduces the
 * result to bits. Apart from OpenSSL's error queue, which ParseCertificate empties, calls share no
 * changing state. The CertStore methods order and remove finished summaries by the common name and
 * thumbprint set here.
 */
#include "dastrin/wincrypt/certsummary/certsummary.h"
#include "common/ossl.h"
#include "common/pem.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

namespace certutil {

namespace a = common::asn1;
using common::Fail;

const Oid OIDDocumentSigning("1.3.6.1.4.1.311.10.3.12");
const Oid OIDEmailAddress("1.2.840.113549.1.9.1");

namespace {

std::string ObjText(const ASN1_OBJECT* o) {
  char buf[128] = {0};
  // The last argument 1 asks for dotted numbers even where OpenSSL has a name for the object;
  // kKnownUsages is compared with that form.
  OBJ_obj2txt(buf, sizeof buf, o, 1);
  return buf;
}

// GetPKIXName skips an attribute whose value has another type, such as a BIT STRING, so only
// character data reaches Utf8.
bool IsTextString(const ASN1_STRING* s) {
  switch (ASN1_STRING_type(s)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING:
      return true;
    default:
      return false;
  }
}

std::string Utf8(const ASN1_STRING* s) { return common::ossl::Asn1ToUtf8(s); }

std::chrono::sys_seconds ToTime(const ASN1_TIME* t) {
  std::tm tm{};
  // The null check has to come first, because ASN1_TIME_to_tm reads a null time as the current
  // time. A missing or unreadable date becomes the zero time, 1970-01-01.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // timegm takes the fields as UTC, so the machine's time zone does not shift the validity dates.
  return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
}

std::string CertPem(const Octets& der) { return common::pem::Encode("CERTIFICATE", der); }

struct KnownUsage {
  const char* oid;
  ExtKeyUsage usage;
};
// Extended key usages a certificate parser recognises; document signing is not among them and
// comes in through the unknown identifiers.
const KnownUsage kKnownUsages[] = {
    {"2.5.29.37.0", ExtKeyUsage::ExtKeyUsageAny},
    {"1.3.6.1.5.5.7.3.1", ExtKeyUsage::ExtKeyUsageServerAuth},
    {"1.3.6.1.5.5.7.3.2", ExtKeyUsage::ExtKeyUsageClientAuth},
    {"1.3.6.1.5.5.7.3.3", ExtKeyUsage::ExtKeyUsageCodeSigning},
    {"1.3.6.1.5.5.7.3.4", ExtKeyUsage::ExtKeyUsageEmailProtection},
    {"1.3.6.1.5.5.7.3.5", ExtKeyUsage::ExtKeyUsageIPSECEndSystem},
    {"1.3.6.1.5.5.7.3.6", ExtKeyUsage::ExtKeyUsageIPSECTunnel},
    {"1.3.6.1.5.5.7.3.7", ExtKeyUsage::ExtKeyUsageIPSECUser},
    {"1.3.6.1.5.5.7.3.8", ExtKeyUsage::ExtKeyUsageTimeStamping},
    {"1.3.6.1.5.5.7.3.9", ExtKeyUsage::ExtKeyUsageOCSPSigning},
    {"1.3.6.1.4.1.311.10.3.3", ExtKeyUsage::ExtKeyUsageMicrosoftServerGatedCrypto},
    {"2.16.840.1.113730.4.1", ExtKeyUsage::ExtKeyUsageNetscapeServerGatedCrypto},
    {"1.3.6.1.4.1.311.2.1.22", ExtKeyUsage::ExtKeyUsageMicrosoftCommercialCodeSigning},
    {"1.3.6.1.4.1.311.61.1.1", ExtKeyUsage::ExtKeyUsageMicrosoftKernelCodeSigning},
};

// The hash of an RSASSA-PSS signature algorithm, from its parameters.
std::string PssHash(X509* cert) {
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(nullptr, &alg, cert);
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which is copied and then released before any
  // parsing can return early.
  int n = i2d_X509_ALGOR(alg, &der);
  if (n <= 0) return "Unknown";
  Octets bytes(der, der + n);
  OPENSSL_free(der);
  a::Reader top(bytes);
  auto seq = top.EnterSequence();
  if (!seq || !seq->ReadOid()) return "Unknown";
  auto params = seq->EnterSequence();
  if (!params) return "Unknown";
  // The path down is: algorithm sequence, its identifier, the parameter sequence, field [0], the
  // hash algorithm sequence, the hash identifier. Parameters without field [0], which the standard
  // reads as SHA-1, give "Unknown".
  auto hash_w = params->Expect(a::Class::kContext, 0);
  if (!hash_w) return "Unknown";
  a::Reader hr(hash_w->content);
  auto hash_alg = hr.EnterSequence();
  if (!hash_alg) return "Unknown";
  auto oid = hash_alg->ReadOid();
  if (!oid) return "Unknown";
  std::string s = oid->ToString();
  if (s == "2.16.840.1.101.3.4.2.1") return "SHA256";
  if (s == "2.16.840.1.101.3.4.2.2") return "SHA384";
  if (s == "2.16.840.1.101.3.4.2.3") return "SHA512";
  return "Unknown";
}

// Returns the key type and the hash, in that order. An algorithm not listed, Ed25519 for instance,
// gives "Unknown" for both even when PublicKeyAlgorithmName can name the key.
std::pair<std::string, std::string> SignatureAlgorithm(X509* cert) {
  switch (X509_get_signature_nid(cert)) {
    case NID_md2WithRSAEncryption: return {"RSA", "MD2"};
    case NID_md5WithRSAEncryption: return {"RSA", "MD5"};
    case NID_sha1WithRSAEncryption:
    case NID_sha1WithRSA: return {"RSA", "SHA1"};
    case NID_sha256WithRSAEncryption: return {"RSA", "SHA256"};
    case NID_sha384WithRSAEncryption: return {"RSA", "SHA384"};
    case NID_sha512WithRSAEncryption: return {"RSA", "SHA512"};
    // The PSS identifier does not tell the hash, so it is read from the parameters. If that fails
    // the key type is given up too, and the pair stays consistent.
    case NID_rsassaPss: {
      std::string h = PssHash(cert);
      if (h == "Unknown") return {"Unknown", "Unknown"};
      return {"RSA", h};
    }
    case NID_dsaWithSHA1: return {"DSA", "SHA1"};
    case NID_dsa_with_SHA256: return {"DSA", "SHA256"};
    case NID_ecdsa_with_SHA1: return {"ECDSA", "SHA1"};
    case NID_ecdsa_with_SHA256: return {"ECDSA", "SHA256"};
    case NID_ecdsa_with_SHA384: return {"ECDSA", "SHA384"};
    case NID_ecdsa_with_SHA512: return {"ECDSA", "SHA512"};
    default: return {"Unknown", "Unknown"};
  }
}

std::string PublicKeyAlgorithmName(EVP_PKEY* k) {
  // A null key, which OpenSSL returns when it cannot decode the public key, is mapped to 0 and so
  // ends in the default name "0".
  switch (k ? EVP_PKEY_get_base_id(k) : 0) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_DSA: return "DSA";
    case EVP_PKEY_EC: return "ECDSA";
    case EVP_PKEY_ED25519: return "Ed25519";
    default: return "0";
  }
}

}  // namespace

Result<CertRef> ParseCertificate(ByteView der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Cleared on success as well, so that no stale entry in this thread's queue is later quoted as
  // the reason for another failure.
  ERR_clear_error();
  if (!x) return Fail("x509: malformed certificate");
  std::shared_ptr<::X509> cert(x, X509_free);
  // d2i_X509 moves p past what it read. For a 900-byte certificate in a 902-byte buffer p stops
  // two bytes short of the end, and the input is refused.
  if (p != der.data() + der.size()) return Fail("x509: trailing data");

  auto c = std::make_shared<Certificate>();
  c->Raw.assign(der.begin(), der.end());
  c->X509 = cert;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The thumbprint covers the input bytes exactly as given. SHA-1 yields 20 bytes, hence 40
  // characters; a byte 0xA7 adds "A" and then "7".
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha1(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  for (unsigned int i = 0; i < n; ++i) {
    c->SHA1 += hex[md[i] >> 4];
    c->SHA1 += hex[md[i] & 15];
  }
  // Borrowed from the certificate, so it must not be freed here; it may be null, which both
  // helpers below accept.
  EVP_PKEY* pub = X509_get0_pubkey(x);
  c->PubAlgo = PublicKeyAlgorithmName(pub);
  c->PubLen = GetPublicKeyStrength(pub);
  std::tie(c->SignAlgo, c->SignHash) = SignatureAlgorithm(x);

  std::vector<ExtKeyUsage> known;
  std::vector<Oid> unknown;
  // Null when the extension is absent or cannot be decoded. Both lists then stay empty and Usage
  // ends as CertForUnknown alone.
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr));
  if (eku) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
      std::string oid = ObjText(sk_ASN1_OBJECT_value(eku, i));
      auto it = std::find_if(std::begin(kKnownUsages), std::end(kKnownUsages),
                             [&](const KnownUsage& k) { return oid == k.oid; });
      // Document signing, 1.3.6.1.4.1.311.10.3.12, has no table entry, so it lands in the unknown
      // list and is recognised by GetX509ExtKeyUsage.
      if (it != std::end(kKnownUsages)) known.push_back(it->usage);
      else unknown.emplace_back(oid);
    }
    EXTENDED_KEY_USAGE_free(eku);
  }
  ERR_clear_error();
  c->Usage = GetCertUsageType(GetX509ExtKeyUsage(known, unknown));
  c->Subject = GetPKIXName(X509_get_subject_name(x));
  c->Issuer = GetPKIXName(X509_get_issuer_name(x));
  // The chain starts as this one certificate; no issuer is looked up here.
  c->ChainPEM = CertPem(c->Raw);
  c->NotBefore = ToTime(X509_get0_notBefore(x));
  c->NotAfter = ToTime(X509_get0_notAfter(x));
  // The origin, key, sharing and trust fields still have their defaults at this point.
  return c;
}

// For repeated attributes two rules apply: common name, serial number and email keep the last
// value, the others the first non-empty one. O=A, O=B, CN=x, CN=y gives Organization "A" and
// CommonName "y". A null name gives an empty result.
PKIXName GetPKIXName(const X509_NAME* name) {
  PKIXName out;
  for (int i = 0; name && i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    if (!IsTextString(v)) continue;
    std::string text = Utf8(v);
    auto first = [&](std::string& f) {
      if (f.empty()) f = text;
    };
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))) {
      case NID_commonName: out.CommonName = text; break;
      case NID_serialNumber: out.SerialNumber = text; break;
      case NID_countryName: first(out.Country); break;
      case NID_organizationName: first(out.Organization); break;
      case NID_organizationalUnitName: first(out.OrganizationalUnit); break;
      case NID_localityName: first(out.Locality); break;
      case NID_stateOrProvinceName: first(out.Province); break;
      case NID_streetAddress: first(out.StreetAddress); break;
      case NID_postalCode: first(out.PostalCode); break;
      case NID_pkcs9_emailAddress: out.Email = text; break;
      default: break;
    }
  }
  return out;
}

// Size in bits, or 0 for a null key or a type not handled here, such as Ed25519. A P-256 key gives
// 256.
int GetPublicKeyStrength(EVP_PKEY* key) {
  if (!key) return 0;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC:
      return EVP_PKEY_get_bits(key);
    case EVP_PKEY_DSA: {
      BIGNUM* y = nullptr;
      // For DSA the length is that of the public value y, not of the prime, so leading zero bits
      // lower the number. OpenSSL allocates y because it starts null, and it is freed below.
      if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &y) != 1) return 0;
      int bits = BN_num_bits(y);
      BN_free(y);
      return bits;
    }
    default:
      return 0;
  }
}

// Keeps the known usages in order and appends document signing for each matching identifier. Other
// unknown identifiers are dropped; duplicates do no harm, as GetCertUsageType only sets bits.
std::vector<ExtKeyUsage> GetX509ExtKeyUsage(const std::vector<ExtKeyUsage>& known, const std::vector<Oid>& unknown) {
  std::vector<ExtKeyUsage> out = known;
  for (const auto& oid : unknown)
    if (oid == OIDDocumentSigning) out.push_back(ExtKeyUsage::ExtKeyUsageDocumentSigning);
  return out;
}

CertUsageType GetCertUsageType(const std::vector<ExtKeyUsage>& usages) {
  // "Any" wins wherever it stands in the list, so it is looked for first. The result is 2+4+8+16 =
  // 30, with neither the unknown nor the document signing bit.
  for (auto u : usages)
    if (u == ExtKeyUsage::ExtKeyUsageAny)
      return {static_cast<uint8_t>(CertForServer | CertForClient | CertForMail | CertForCodeSign)};
  // The unknown bit stays set when other bits join it: server and client authentication give 1|2|4
  // = 7. Only the exact value 1 means that no usage was mapped.
  uint8_t bits = CertForUnknown;
  for (auto u : usages) {
    switch (u) {
      case ExtKeyUsage::ExtKeyUsageServerAuth: bits |= CertForServer; break;
      case ExtKeyUsage::ExtKeyUsageClientAuth: bits |= CertForClient; break;
      case ExtKeyUsage::ExtKeyUsageEmailProtection: bits |= CertForMail; break;
      case ExtKeyUsage::ExtKeyUsageCodeSigning: bits |= CertForCodeSign; break;
      case ExtKeyUsage::ExtKeyUsageDocumentSigning: bits |= CertForDocSign; break;
      default: break;
    }
  }
  return {bits};
}

// Certificates with equal common names may come out in any order, since std::sort is not stable.
// Each entry must be non-null.
void CertStore::Sort() {
  std::sort(Certs.begin(), Certs.end(),
            [](const CertRef& x, const CertRef& y) { return x->Subject.CommonName < y->Subject.CommonName; });
}

void CertStore::Delete(const std::string& sha1) {
  // The comparison is exact, so a lower-case thumbprint finds nothing and the store stays as it
  // is. A removal shifts the later indexes down by one.
  auto it = std::find_if(Certs.begin(), Certs.end(), [&](const CertRef& c) { return c->SHA1 == sha1; });
  if (it != Certs.end()) Certs.erase(it);
}

}  // namespace certutil
