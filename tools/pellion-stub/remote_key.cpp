// An RSA method is the one hook through which every OpenSSL signing path (EVP_DigestSign, PKCS7_sign,
// CMS_SignerInfo_sign) hands over a finished digest; the interface is deprecated in OpenSSL 3 but kept,
// and a key with its own method stays on the legacy code path that calls it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tools/pellion-stub/remote_key.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <cstring>
#include <mutex>

namespace pellion_stub {
namespace {

int g_index = -1;
RSA_METHOD* g_method = nullptr;
std::once_flag g_once;

void FreeSign(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<RemoteSign*>(ptr); }

int SignThrough(int type, const unsigned char* m, unsigned int m_len, unsigned char* sigret, unsigned int* siglen,
                const RSA* rsa) {
  auto* sign = static_cast<RemoteSign*>(RSA_get_ex_data(rsa, g_index));
  if (!sign) return 0;
  auto sig = (*sign)(type, std::string(reinterpret_cast<const char*>(m), m_len));
  if (!sig || sig->size() != static_cast<size_t>(RSA_size(rsa))) return 0;
  std::memcpy(sigret, sig->data(), sig->size());
  *siglen = static_cast<unsigned int>(sig->size());
  return 1;
}

void Setup() {
  g_index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSign);
  g_method = RSA_meth_dup(RSA_PKCS1_OpenSSL());
  RSA_meth_set1_name(g_method, "pellion-stub remote key");
  RSA_meth_set_sign(g_method, SignThrough);
}

}  // namespace

common::Result<testpki::Key> RemoteKey(X509* cert, RemoteSign sign) {
  std::call_once(g_once, Setup);
  if (g_index < 0 || !g_method) return common::Fail("cannot set up the remote key method");
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (!pub || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) return common::Fail("the certificate's key is not RSA");
  // A key of its own: the certificate's cached legacy key must keep the default method.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  RSA* rsa = RSA_new();
  if (!rsa || EVP_PKEY_get_bn_param(pub, "n", &n) != 1 || EVP_PKEY_get_bn_param(pub, "e", &e) != 1 ||
      RSA_set0_key(rsa, n, e, nullptr) != 1) {
    BN_free(n);
    BN_free(e);
    RSA_free(rsa);
    return common::Fail("cannot read the certificate's RSA key");
  }
  if (RSA_set_method(rsa, g_method) != 1 || RSA_set_ex_data(rsa, g_index, new RemoteSign(std::move(sign))) != 1) {
    RSA_free(rsa);
    return common::Fail("cannot make the remote key");
  }
  testpki::Key key(EVP_PKEY_new(), testpki::KeyFree());
  if (!key || EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
    RSA_free(rsa);
    return common::Fail("cannot make the remote key");
  }
  return key;
}

}  // namespace pellion_stub
