#pragma once
// The standard security handler, revisions 2 to 4 (RC4 and AES-128-CBC): the encryption dictionary's checks,
// the file key from a password, the owner and user password checks, permissions and the per-object
// decryption of strings and streams. Reading only: nothing here encrypts a document.
#include <string>
#include <string_view>
#include <utility>

#include "talvex/pdf/xref.h"

namespace marlune {

struct Configuration;

Result<Enc> SupportedEncryption(XRefTable& t, const Dict& d);
// Algorithm 2: the file key from a password.
std::string EncKey(std::string_view password, const Enc& e);
// Algorithms 6 and 7: (authenticated, file key).
Result<std::pair<bool, std::string>> ValidateUserPassword(const Configuration& conf, const Enc& e);
Result<std::pair<bool, std::string>> ValidateOwnerPassword(const Configuration& conf, const Enc& e);
bool HasNeededPermissions(int64_t mode, const Enc& e);

// Algorithm 1: the key of one object.
std::string DecryptKey(int64_t objnr, int64_t gen, std::string_view file_key, bool aes);
Result<std::string> DecryptBytes(CryptMethod m, std::string_view data, int64_t objnr, int64_t gen,
                                 std::string_view file_key);
// Encrypts for one object (AES with a fresh random IV and PKCS#7 padding).
Result<std::string> EncryptBytes(CryptMethod m, std::string_view data, int64_t objnr, int64_t gen,
                                 std::string_view file_key);
// A literal string's held text: escapes resolved, then decrypted.
Result<std::string> DecryptString(CryptMethod m, std::string_view held, int64_t objnr, int64_t gen,
                                  std::string_view file_key);
// Decrypts every string inside `o` in place: literal strings stay literal (re-escaped, so the held text is
// still the written form) and hexadecimal strings stay hexadecimal. References are not followed.
Status DecryptDeepObject(Object& o, int64_t objnr, int64_t gen, std::string_view file_key, CryptMethod m);

// Primitives, exposed for their known-answer tests.
std::string RC4(std::string_view key, std::string_view data);
std::string MD5(std::string_view data);
Result<std::string> DecryptAESBytes(std::string_view key, std::string_view data);

}  // namespace marlune
