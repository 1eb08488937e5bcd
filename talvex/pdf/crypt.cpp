/*
 * Implements password checks and decryption for PDF's standard security handler with RC4 and
 * 128-bit AES. SupportedEncryption turns the encryption dictionary into an Enc and sets the
 * table's per-kind cipher flags. The password checks derive the file key from that Enc and return
 * it with their verdict. DecryptBytes and EncryptBytes then mix the file key with an object's
 * number and generation to get the key for that object, and DecryptDeepObject applies this to
 * every string nested in an object.
 */
#include "talvex/pdf/crypt.h"
#include "common/rc4.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <fmt/format.h>

#include "common/hex.h"
#include "talvex/pdf/context.h"

namespace marlune {

namespace {

// The password padding of Algorithm 2.
constexpr std::string_view kPadding("\x28\xBF\x4E\x5E\x4E\x75\x8A\x41\x64\x00\x4E\x56\xFF\xFA\x01\x08"
                                    "\x2E\x2E\x00\xB6\xD0\x68\x3E\x80\x2F\x0C\xA9\xFE\x64\x53\x69\x7A", 32);
constexpr std::string_view kSalt = "sAlT";

// Gives exactly 32 bytes: "abc" is followed by the first 29 bytes of the padding, a longer
// password is cut at 32, and an empty one becomes the padding itself.
std::string Padded(std::string_view pw) {
  std::string out(pw.substr(0, 32));
  out.append(kPadding.substr(0, 32 - out.size()));
  return out;
}

// Makes the key for one RC4 round by XORing every byte with the round number; round 0 leaves the
// key as it is.
std::string XorKey(std::string_view key, int i) {
  std::string k(key);
  for (char& c : k) c = static_cast<char>(static_cast<unsigned char>(c) ^ i);
  return k;
}

// The key length in bytes of revisions 3 and 4 (L/8), 5 for revision 2.
size_t KeyLen(const Enc& e) { return e.R == 2 ? 5 : static_cast<size_t>(e.L / 8); }

// True for AESV2, false for V2 or when no method is named, and an error for a filter this code
// cannot handle.
Result<bool> CryptFilterUsesAES(const Dict& cf) {
  if (auto cfm = cf.NameEntry("CFM"); cfm && *cfm != "V2" && *cfm != "AESV2") {
    return common::Fail("supportedCFEntry: invalid entry \"CFM\"");
  }
  if (auto ae = cf.NameEntry("AuthEvent"); ae && *ae != "DocOpen") {
    return common::Fail("supportedCFEntry: invalid entry \"AuthEvent\"");
  }
  if (auto l = cf.IntEntry("Length"); l && (*l < 8 || *l > 128 || *l % 8 != 0)) {
    return common::Fail("supportedCFEntry: invalid entry \"Length\"");
  }
  auto cfm = cf.NameEntry("CFM");
  return cfm && *cfm == "AESV2";
}

}  // namespace

// Returns the 16 raw digest bytes, not hex text, since callers cut keys directly from them.
std::string MD5(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string RC4(std::string_view key, std::string_view data) { return common::Rc4(key, data); }

// The first 16 bytes are the IV and the rest is CBC ciphertext, so 48 bytes of input give 32 bytes
// before the padding is removed.
Result<std::string> DecryptAESBytes(std::string_view key, std::string_view data) {
  if (data.size() < 16) return common::Fail("decryptAESBytes: Ciphertext too short");
  if (data.size() % 16 != 0) return common::Fail("decryptAESBytes: Ciphertext not a multiple of block size");
  // EVP would read 16 key bytes from a shorter buffer; AESV2 keys are 16 bytes.
  if (key.size() != 16) return common::Failf("crypto/aes: invalid key size {}", key.size());
  std::string out(data.size() - 16, '\0');
  // Input of just the IV stands for empty text; returning here also keeps out.back() below from
  // touching an empty string.
  if (out.empty()) return out;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return common::Fail("crypto/aes: cannot create cipher");
  int n1 = 0;
  // With EVP's own padding turned off, DecryptUpdate delivers every block at once, so no final
  // call is needed and the output length is known beforehand. The padding is removed by hand
  // below.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(data.data())) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                              reinterpret_cast<const unsigned char*>(data.data() + 16),
                              static_cast<int>(data.size() - 16)) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || static_cast<size_t>(n1) != out.size()) return common::Fail("crypto/aes: decryption failed");
  auto pad = static_cast<unsigned char>(out.back());
  // A last byte of 5 cuts 32 bytes to 27. A value above 16 cannot be padding, and the text is then
  // kept whole rather than refused. The output has at least 16 bytes here, so the subtraction
  // cannot wrap.
  if (pad <= 16) out.resize(out.size() - pad);
  return out;
}

// Sets the cipher flags in `t` while it goes, so they may already be changed when a later entry is
// refused. The ID is not filled in here, yet EncKey hashes it, so it has to be set before a
// password is checked.
Result<Enc> SupportedEncryption(XRefTable& t, const Dict& d) {
  auto filter = d.NameEntry("Filter");
  if (!filter || *filter != "Standard") return common::Fail("unsupported encryption: filter must be \"Standard\"");
  if (d.NameEntry("SubFilter")) return common::Fail("unsupported encryption: \"SubFilter\" not supported");
  auto v = d.IntEntry("V");
  if (!v || (*v != 1 && *v != 2 && *v != 4)) return common::Fail("getV: \"V\" must be one of 1,2,4");
  std::optional<int64_t> cf_len_bits;  // key length of the stream or string filter, for V4 without /Length
  if (*v == 4) {
    auto cf = d.DictEntry("CF");
    if (!cf) return common::Fail("checkV: required entry \"CF\" missing.");
    struct Which {
      const char* key;
      const char* missing;
      const char* unsupported;
      bool* aes;
      bool* identity;
    };
    bool eff_identity = false;
    const Which which[] = {
        {"StmF", "checkStmf: entry \"{}\" missing in \"CF\"", "checkStmv: unsupported \"{}\" entry in \"CF\"",
         &t.AES4Streams, &t.IdentityStreams},
        {"StrF", "checkV: entry \"{}\" missing in \"CF\"", "checkV: unsupported \"{}\" entry in \"CF\"",
         &t.AES4Strings, &t.IdentityStrings},
        {"EFF", "checkV: entry \"{}\" missing in \"CF\"", "checkV: unsupported \"{}\" entry in \"CF\"",
         &t.AES4EmbeddedStreams, &eff_identity},
    };
    for (const auto& w : which) {
      auto name = d.NameEntry(w.key);
      // A missing or Identity filter leaves that data in clear.
      if (!name || *name == "Identity") {
        if (std::string_view(w.key) != "EFF" || name) *w.identity = true;
        continue;
      }
      // Any other name must refer to a filter described in CF.
      auto sub = cf->DictEntry(*name);
      if (!sub) return common::Failf(fmt::runtime(w.missing), *name);
      auto aes = CryptFilterUsesAES(*sub);
      if (!aes) return std::unexpected(Error::Wrap(aes.error(), fmt::format(fmt::runtime(w.unsupported), *name)));
      *w.aes = *aes;
      // The first stream or string filter that yields a length decides, streams being tried first.
      // The filter for embedded files has no say in the file key's length.
      if (!cf_len_bits && std::string_view(w.key) != "EFF") {
        if (*aes) {
          cf_len_bits = 128;
        } else if (auto l = sub->IntEntry("Length")) {
          // Values up to 16 are taken as bytes and larger ones as bits: 16 gives 128 bits, and 128
          // stays 128.
          cf_len_bits = *l <= 16 ? *l * 8 : *l;
        }
      }
    }
  }
  Enc e;
  e.V = *v;
  // The dictionary's own Length wins over the crypt filter's. If neither gives a usable value, L
  // keeps the default of Enc.
  if (auto l = d.IntEntry("Length")) {
    if (*l < 40 || *l > 128 || *l % 8 != 0) return common::Failf("length: \"Length\" {} not supported\n", *l);
    e.L = *l;
  } else if (cf_len_bits && *cf_len_bits >= 40 && *cf_len_bits <= 128) {
    e.L = *cf_len_bits;
  }
  auto r = d.IntEntry("R");
  if (!r || *r < 2 || *r > 4) return common::Fail("getR: \"R\" must be 2,3,4");
  e.R = *r;
  auto o = d.StringEntryBytes("O");
  if (!o) return std::unexpected(o.error());
  // The outer result reports a string that could not be read, the inner optional one that is
  // absent. Exactly 32 bytes are needed, because EncKey hashes O whole and the owner check
  // decrypts it to a padded password.
  if (!*o || (*o)->size() != 32) return common::Fail("unsupported encryption: required entry \"O\" missing or invalid");
  e.O = std::move(**o);
  auto u = d.StringEntryBytes("U");
  if (!u) return std::unexpected(u.error());
  if (!*u || (*u)->size() != 32) {
    return common::Failf("unsupported encryption: required entry \"U\" missing or invalid {}",
                         *u ? (*u)->size() : 0);
  }
  e.U = std::move(**u);
  auto p = d.IntEntry("P");
  if (!p) return common::Fail("unsupported encryption: required entry \"P\" missing");
  e.P = *p;
  if (auto emd = d.BooleanEntry("EncryptMetadata")) e.Emd = *emd;
  return e;
}

// Derives the file key from the padded password, O, P and the ID, in that order; a change to the
// order or to any of these inputs gives a different key.
std::string EncKey(std::string_view password, const Enc& e) {
  std::string in = Padded(password);
  in += e.O;
  // P is hashed as four bytes, lowest first, whatever the machine's byte order: -4 becomes FC FF
  // FF FF.
  auto p = static_cast<uint32_t>(e.P);
  for (int i = 0; i < 4; ++i) in.push_back(static_cast<char>((p >> (8 * i)) & 0xFF));
  in += e.ID;
  if (e.R == 4 && !e.Emd) in.append(4, '\xFF');
  std::string h = MD5(in);
  size_t n = KeyLen(e);
  if (e.R >= 3) {
    // Each round hashes only the first n bytes of the previous digest, unlike the owner key's
    // rounds, which hash all 16.
    for (int i = 0; i < 50; ++i) h = MD5(h.substr(0, n));
  }
  return h.substr(0, n);
}

namespace {

// Recomputes U from the password and compares it with the stored one. The key is returned even on
// a mismatch, so callers must look at the flag first.
std::pair<bool, std::string> CheckUser(std::string_view user_pw, const Enc& e) {
  std::string k = EncKey(user_pw, e);
  std::string u;
  if (e.R == 2) {
    u = RC4(k, kPadding);
    return {u == e.U, k};
  }
  // From revision 3 on, the digest of padding and ID goes through 20 RC4 rounds: the plain key
  // first, then the keys XORed with 1 to 19.
  u = RC4(k, MD5(std::string(kPadding) + e.ID));
  for (int i = 1; i <= 19; ++i) u = RC4(XorKey(k, i), u);
  // The computed value has just 16 bytes; the second half of the stored U is filler and takes no
  // part in the check.
  return {u.substr(0, 16) == e.U.substr(0, 16), k};
}

}  // namespace

Result<std::pair<bool, std::string>> ValidateUserPassword(const Configuration& conf, const Enc& e) {
  return CheckUser(conf.UserPW, e);
}

// Decrypts O with a key made from the owner password, which yields the padded user password, and
// lets CheckUser judge that. The returned key is thus the same file key that the user password
// gives.
Result<std::pair<bool, std::string>> ValidateOwnerPassword(const Configuration& conf, const Enc& e) {
  // Without an owner password, the user password is tried in its place.
  std::string_view pw = conf.OwnerPW.empty() ? std::string_view(conf.UserPW) : std::string_view(conf.OwnerPW);
  std::string h = MD5(Padded(pw));
  if (e.R >= 3) {
    for (int i = 0; i < 50; ++i) h = MD5(h);
  }
  std::string key = h.substr(0, KeyLen(e));
  std::string user = e.O;
  if (e.R == 2) {
    user = RC4(key, user);
  } else {
    // Undoes the rounds from 19 down to 0. RC4 is its own inverse, so the same function encrypts
    // and decrypts.
    for (int i = 19; i >= 0; --i) user = RC4(XorKey(key, i), user);
  }
  // The recovered text is already 32 bytes long, so Padded passes it through unchanged.
  return CheckUser(user, e);
}

// Modes not listed need no permission. Revision 2 and later revisions look at different bits: with
// P = 512, mode 2 is allowed under revision 4 but not under revision 2.
bool HasNeededPermissions(int64_t mode, const Enc& e) {
  bool extract = false, modify = false;
  switch (mode) {
    case 2: case 4: case 5: case 6: case 7: case 8: case 12: case 21: extract = true; break;
    case 9: case 10: case 11: modify = true; break;
    default: break;
  }
  if (extract && !(e.P & (e.R == 2 ? 16 : 512))) return false;
  if (modify && !(e.P & (e.R == 2 ? 8 : 1024))) return false;
  return true;
}

// Appends the low three bytes of the object number and the low two of the generation, lowest
// first: object 10, generation 0 adds 0A 00 00 00 00. EncryptBytes uses it too, as both directions
// share one key.
std::string DecryptKey(int64_t objnr, int64_t gen, std::string_view file_key, bool aes) {
  std::string in(file_key);
  in.push_back(static_cast<char>(objnr & 0xFF));
  in.push_back(static_cast<char>((objnr >> 8) & 0xFF));
  in.push_back(static_cast<char>((objnr >> 16) & 0xFF));
  in.push_back(static_cast<char>(gen & 0xFF));
  in.push_back(static_cast<char>((gen >> 8) & 0xFF));
  if (aes) in += kSalt;
  std::string h = MD5(in);
  // A 5-byte file key gives a 10-byte object key, and one of 11 bytes or more gives 16. AES needs
  // 16, so shorter file keys are refused with it.
  return h.substr(0, std::min<size_t>(file_key.size() + 5, 16));
}

Result<std::string> DecryptBytes(CryptMethod m, std::string_view data, int64_t objnr, int64_t gen,
                                 std::string_view file_key) {
  if (m == CryptMethod::kIdentity) return std::string(data);
  bool aes = m == CryptMethod::kAES;
  std::string k = DecryptKey(objnr, gen, file_key, aes);
  if (aes) return DecryptAESBytes(k, data);
  return RC4(k, data);
}

// The counterpart of DecryptBytes: AES output starts with a fresh random IV, so encrypting the
// same data twice gives different bytes.
Result<std::string> EncryptBytes(CryptMethod m, std::string_view data, int64_t objnr, int64_t gen,
                                 std::string_view file_key) {
  if (m == CryptMethod::kIdentity) return std::string(data);
  bool aes = m == CryptMethod::kAES;
  std::string k = DecryptKey(objnr, gen, file_key, aes);
  if (!aes) return RC4(k, data);
  if (k.size() != 16) return common::Failf("crypto/aes: invalid key size {}", k.size());
  unsigned char iv[16];
  if (RAND_bytes(iv, sizeof iv) != 1) return common::Fail("crypto/aes: no random bytes for the IV");
  std::string out(reinterpret_cast<char*>(iv), 16);
  // Leaves room for the IV and up to a full block of padding. For 20 bytes of data that is 52; the
  // result takes 16 + 32 = 48, and the resize at the end cuts the rest.
  out.resize(16 + data.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return common::Fail("crypto/aes: cannot create cipher");
  int n1 = 0, n2 = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(k.data()), iv) == 1 &&
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + 16), &n1,
                              reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data() + 16 + n1), &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return common::Fail("crypto/aes: encryption failed");
  out.resize(16 + static_cast<size_t>(n1 + n2));
  return out;
}

// The held form still has its escapes, while the cipher was applied to the plain bytes, so it is
// unescaped first.
Result<std::string> DecryptString(CryptMethod m, std::string_view held, int64_t objnr, int64_t gen,
                                  std::string_view file_key) {
  auto b = Unescape(held);
  if (!b) return std::unexpected(b.error());
  return DecryptBytes(m, *b, objnr, gen, file_key);
}

// Works in place and passes the same object number and generation down to every nested value,
// since nested strings use the key of the object that contains them. It must run once per object:
// a second pass would scramble the text, and an error midway leaves the earlier elements
// decrypted.
Status DecryptDeepObject(Object& o, int64_t objnr, int64_t gen, std::string_view file_key, CryptMethod m) {
  if (auto s = std::get_if<StringLiteral>(&o)) {
    auto plain = DecryptString(m, s->value, objnr, gen, file_key);
    if (!plain) return std::unexpected(plain.error());
    // Escaped again, because a literal's value is held in escaped form and decrypted bytes may
    // include parentheses or backslashes.
    s->value = EscapeLiteral(*plain);
    return {};
  }
  if (auto h = std::get_if<HexLiteral>(&o)) {
    auto bytes = h->Bytes();
    if (!bytes) return std::unexpected(bytes.error());
    auto plain = DecryptBytes(m, *bytes, objnr, gen, file_key);
    if (!plain) return std::unexpected(plain.error());
    h->value = common::HexUpper(*plain);
    return {};
  }
  if (auto d = AsDict(o)) {
    for (auto& [k, v] : d->Entries()) {
      if (auto st = DecryptDeepObject(v, objnr, gen, file_key, m); !st) return st;
    }
    return {};
  }
  if (auto a = AsArray(o)) {
    for (auto& v : a->Elements()) {
      if (auto st = DecryptDeepObject(v, objnr, gen, file_key, m); !st) return st;
    }
  }
  // Values of other kinds carry no encrypted text and stay as they are.
  return {};
}

}  // namespace marlune
