// The standard security handler: primitive vectors, the encryption dictionary's refusals and the key rules.
// The file keys themselves are checked against qpdf in read_test.cpp.
#include <gtest/gtest.h>

#include "common/hex.h"
#include "talvex/pdf/context.h"
#include "talvex/pdf/crypt.h"
#include "talvex/pdf/parser.h"

namespace marlune {
namespace {

// Digits go through the PDF hex literal type's own decoder, so the vectors below rest on that
// decoder as well as on the ciphers.
std::string Unhex(std::string_view h) { return HexLiteral{std::string(h)}.Bytes().value(); }

TEST(PdfCrypt, Primitives) {
  // RFC 6229, key 0x0102030405, keystream at offset 0.
  EXPECT_EQ(common::HexLower(RC4(Unhex("0102030405"), std::string(16, '\0'))), "b2396305f03dc027ccc3524a0a1118a8");
  EXPECT_EQ(common::HexLower(MD5("abc")), "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321
  // NIST SP 800-38A F.2.2, first block: IV in front, no padding to strip (last byte 0x2a > 16).
  auto pt = DecryptAESBytes(Unhex("2b7e151628aed2a6abf7158809cf4f3c"),
                            Unhex("000102030405060708090a0b0c0d0e0f7649abac8119b246cee98e9b12e9197d"));
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(common::HexLower(*pt), "6bc1bee22e409f96e93d7e117393172a");

  std::string key(16, 'k');
  // Sixteen bytes are the IV alone, which leaves no blocks to decrypt: the result is empty, not an
  // error.
  EXPECT_EQ(DecryptAESBytes(key, std::string(16, 'i')).value(), "");
  EXPECT_EQ(DecryptAESBytes(key, std::string(20, 'i')).error().Message(),
            "decryptAESBytes: Ciphertext not a multiple of block size");
  // 15 is not a multiple of 16 either, so this message also pins the order of the checks: minimum
  // length first, then block size.
  EXPECT_EQ(DecryptAESBytes(key, std::string(15, 'i')).error().Message(), "decryptAESBytes: Ciphertext too short");
  // A 40-bit file key gives a 10-byte object key, which AES-128 cannot take.
  EXPECT_FALSE(DecryptAESBytes(std::string(10, 'k'), std::string(32, 'i')).has_value());
}

DictPtr DictOf(const std::string& text) {
  // The cursor is only a view into text, so text has to stay alive until the parse is done.
  std::string_view cur(text);
  // std::get throws when the text parses to something other than a dictionary, so a mistyped
  // fixture cannot pass for a refusal.
  return std::get<DictPtr>(ParseObject(cur).value());
}

const std::string k32(64, '0');  // 32 bytes as hexadecimal digits

TEST(PdfCrypt, EncryptionDictionaryRefusals) {
  // Valid O, U and P entries for the rows that test something else. The last three rows write
  // their own, each with one of the entries broken or left out.
  const std::string ou = "/O<" + k32 + ">/U<" + k32 + ">/P -4";
  // The messages are compared whole, including the newline that ends the two "Length" ones. Of
  // those lengths, 44 is not a multiple of 8, while 136 is one but lies above 128.
  struct Row {
    std::string dict, err;
  } rows[] = {
      {"<</Filter/Other/V 1/R 2" + ou + ">>", "unsupported encryption: filter must be \"Standard\""},
      {"<</Filter/Standard/SubFilter/X/V 1/R 2" + ou + ">>", "unsupported encryption: \"SubFilter\" not supported"},
      {"<</Filter/Standard/V 3/R 3" + ou + ">>", "getV: \"V\" must be one of 1,2,4"},
      {"<</Filter/Standard/V 5/R 6" + ou + ">>", "getV: \"V\" must be one of 1,2,4"},
      {"<</Filter/Standard/V 4/R 4" + ou + ">>", "checkV: required entry \"CF\" missing."},
      {"<</Filter/Standard/V 4/R 4/CF<<>>/StmF/StdCF" + ou + ">>", "checkStmf: entry \"StdCF\" missing in \"CF\""},
      {"<</Filter/Standard/V 4/R 4/CF<</StdCF<</CFM/None>>>>/StmF/StdCF" + ou + ">>",
       "checkStmv: unsupported \"StdCF\" entry in \"CF\": supportedCFEntry: invalid entry \"CFM\""},
      {"<</Filter/Standard/V 4/R 4/CF<</StdCF<</CFM/AESV2/AuthEvent/EFOpen>>>>/StrF/StdCF" + ou + ">>",
       "checkV: unsupported \"StdCF\" entry in \"CF\": supportedCFEntry: invalid entry \"AuthEvent\""},
      {"<</Filter/Standard/V 4/R 4/CF<</StdCF<</CFM/V2/Length 9>>>>/StrF/StdCF" + ou + ">>",
       "checkV: unsupported \"StdCF\" entry in \"CF\": supportedCFEntry: invalid entry \"Length\""},
      {"<</Filter/Standard/V 4/R 4/CF<</StdCF<</CFM/V2/Length 4>>>>/EFF/StdCF" + ou + ">>",
       "checkV: unsupported \"StdCF\" entry in \"CF\": supportedCFEntry: invalid entry \"Length\""},
      {"<</Filter/Standard/V 2/R 3/Length 44" + ou + ">>", "length: \"Length\" 44 not supported\n"},
      {"<</Filter/Standard/V 2/R 3/Length 136" + ou + ">>", "length: \"Length\" 136 not supported\n"},
      {"<</Filter/Standard/V 2/R 5" + ou + ">>", "getR: \"R\" must be 2,3,4"},
      {"<</Filter/Standard/V 2/R 3/O<00>/U<" + k32 + ">/P -4>>",
       "unsupported encryption: required entry \"O\" missing or invalid"},
      {"<</Filter/Standard/V 2/R 3/O<" + k32 + ">/U<0000>/P -4>>",
       "unsupported encryption: required entry \"U\" missing or invalid 2"},
      {"<</Filter/Standard/V 2/R 3/O<" + k32 + ">/U<" + k32 + ">>>",
       "unsupported encryption: required entry \"P\" missing"},
  };
  for (const auto& r : rows) {
    // SupportedEncryption records the chosen crypt methods in the table, so each row gets a fresh
    // one and inherits nothing from the row before.
    XRefTable t;
    auto e = SupportedEncryption(t, *DictOf(r.dict));
    ASSERT_FALSE(e.has_value()) << r.dict;
    EXPECT_EQ(e.error().Message(), r.err) << r.dict;
  }
}

TEST(PdfCrypt, EncryptionDictionaryValues) {
  const std::string ou = "/O<" + k32 + ">/U<" + k32 + ">/P -4";
  XRefTable t;
  auto e = SupportedEncryption(t, *DictOf("<</Filter/Standard/V 1/R 3/Length 128" + ou + ">>"));
  ASSERT_TRUE(e.has_value());  // V, R and Length are not compared with each other
  EXPECT_EQ(e->L, 128);
  // Without an EncryptMetadata entry the flag is true; the V 4 dictionaries below turn it off
  // explicitly.
  EXPECT_TRUE(e->Emd);
  // With no Length entry the key length is 40 bits.
  EXPECT_EQ(SupportedEncryption(t, *DictOf("<</Filter/Standard/V 2/R 3" + ou + ">>"))->L, 40);
  // The same key size written in bytes (16) and in bits (128); both spellings have to be accepted
  // and end as L 128.
  for (const char* len : {"16", "128"}) {
    XRefTable a;
    auto v4 = SupportedEncryption(
        a, *DictOf("<</Filter/Standard/V 4/R 4/CF<</StdCF<</CFM/AESV2/Length " + std::string(len) +
                   ">>>>/StmF/StdCF/StrF/StdCF/EncryptMetadata false" + ou + ">>"));
    ASSERT_TRUE(v4.has_value()) << len;
    EXPECT_TRUE(a.AES4Streams);
    EXPECT_TRUE(a.AES4Strings);
    EXPECT_FALSE(v4->Emd);
    EXPECT_EQ(v4->L, 128);  // taken from the AESV2 filter when the dictionary has no /Length
  }
  XRefTable id;
  // Identity needs no entry in CF, whereas StdCF with the same empty CF is refused above. StrF is
  // absent here, and strings get the identity method too.
  ASSERT_TRUE(SupportedEncryption(id, *DictOf("<</Filter/Standard/V 4/R 4/CF<<>>/StmF/Identity" + ou + ">>")));
  EXPECT_EQ(id.StreamMethod(), CryptMethod::kIdentity);
  EXPECT_EQ(id.StringMethod(), CryptMethod::kIdentity);
}

TEST(PdfCrypt, KeyRules) {
  Enc e;
  e.O = std::string(32, 'o');
  e.U = std::string(32, 'u');
  e.P = -4;
  e.ID = "id";
  e.R = 2;
  e.L = 128;
  EXPECT_EQ(EncKey("", e).size(), 5u);  // revision 2 keeps 5 bytes whatever /Length says
  e.R = 3;
  // From revision 3 on the length counts: 40 / 8 = 5 bytes, and 128 / 8 = 16 bytes below.
  e.L = 40;
  EXPECT_EQ(EncKey("", e).size(), 5u);
  e.L = 128;
  EXPECT_EQ(EncKey("", e).size(), 16u);
  // Only the first 32 bytes of a password enter the key, so the 33rd changes nothing.
  std::string pw33(33, 'p');
  EXPECT_EQ(EncKey(pw33, e), EncKey(pw33.substr(0, 32), e));

  // The metadata flag enters the key only at revision 4: flipping it leaves the revision 3 key
  // alone and changes the revision 4 key.
  Enc r3 = e, r3m = e;
  r3m.Emd = false;
  EXPECT_EQ(EncKey("", r3), EncKey("", r3m));
  Enc r4 = e, r4m = e;
  r4.R = r4m.R = 4;
  r4m.Emd = false;
  EXPECT_NE(EncKey("", r4), EncKey("", r4m));

  // An object key is the file key plus 5 bytes, at most 16: 5 gives 10, and 11 gives 16.
  EXPECT_EQ(DecryptKey(1, 0, std::string(5, 'k'), false).size(), 10u);
  EXPECT_EQ(DecryptKey(1, 0, std::string(11, 'k'), true).size(), 16u);

  // A user entry whose last 16 bytes are anything still authenticates for revisions 3 and 4.
  Configuration conf;
  // U is still 32 filler bytes, so no password matches. That comes back as false inside a
  // successful result, not as an error.
  Enc u = e;
  auto ok = ValidateUserPassword(conf, u).value();
  EXPECT_FALSE(ok.first);
  std::string k = EncKey("", u);
  std::string pad = Unhex("28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A");
  // The expected U is built by hand for the empty password: MD5 over the standard's 32 padding
  // bytes and the file ID, then 20 RC4 passes, of which this is the first.
  std::string computed = RC4(k, MD5(pad + u.ID));
  for (int i = 1; i <= 19; ++i) {
    // Every pass starts again from k. Changing ki in place would pile up the XORs: pass 2 would
    // use k ^ 3 instead of k ^ 2.
    std::string ki = k;
    for (char& c : ki) c = static_cast<char>(c ^ i);
    computed = RC4(ki, computed);
  }
  u.U = computed + std::string(16, '\x5A');
  EXPECT_TRUE(ValidateUserPassword(conf, u).value().first);

  Enc perms = e;
  perms.P = 0;
  EXPECT_TRUE(HasNeededPermissions(0, perms));
  EXPECT_FALSE(HasNeededPermissions(2, perms));
  EXPECT_FALSE(HasNeededPermissions(9, perms));
  // Bits 10 and 11, counting from 1. They are set together, so this does not show which of them 2
  // or 9 depends on.
  perms.P = 512 | 1024;
  EXPECT_TRUE(HasNeededPermissions(2, perms));
  EXPECT_TRUE(HasNeededPermissions(9, perms));
}

TEST(PdfCrypt, DeepDecryptionKeepsWrittenForms) {
  std::string key(16, 'k');
  // Parentheses and a backslash would need escaping in a literal string, and the last two bytes
  // are not printable.
  std::string secret("a(b)\\\x01\xFF", 7);
  // RC4 is its own inverse, so this encrypts. The key is bound to object 3, generation 0, and the
  // decryption below must be given the same pair.
  std::string enc = RC4(DecryptKey(3, 0, key, false), secret);
  auto d = NewDict();
  d->Insert("Lit", StringLiteral{EscapeLiteral(enc)});
  d->Insert("Hex", HexLiteral{common::HexUpper(enc)});
  d->Insert("Ref", IndirectRef{9, 0});
  // o holds the same pointer as d, so the checks through d see the strings only if they are
  // decrypted in place.
  Object o = d;
  ASSERT_TRUE(DecryptDeepObject(o, 3, 0, key, CryptMethod::kRC4).has_value());
  EXPECT_EQ(d->StringEntryBytes("Lit").value(), secret);
  EXPECT_EQ(d->StringEntryBytes("Hex").value(), secret);
  EXPECT_EQ(std::get<IndirectRef>(*d->Find("Ref")), (IndirectRef{9, 0}));
}

}  // namespace
}  // namespace marlune
