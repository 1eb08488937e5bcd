// Wire form of the schemas: the byte vectors the protocol tables quote, and messages of every file
// serialised by our generated code compared with what `protoc --encode` makes of the same text form.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/process.h"
#include "proto/cert.pb.h"
#include "proto/pellion.pb.h"
#include "proto/setting.pb.h"
#include "proto/share_cert.pb.h"
#include "proto/sign.pb.h"
#include "proto/sign_rule.pb.h"
#include "proto/utils.pb.h"

namespace {

// Checks the bytes that the generated protobuf classes write and how they read bytes back. Two
// tables hold lambdas that build a message and return it serialised: one compares the result with
// fixed hex, the other with what a protoc process makes of the same content in text form. Between
// them, a decoding test covers absent fields, unknown enum numbers and unknown fields. Table
// results are compared as upper-case hex, so that a mismatch can be read in the test output.
std::string Hex(const std::string& bytes) { return common::HexUpper(bytes); }

struct Vector {
  std::string what;
  // Builds a new message on each call, so no vector depends on another.
  std::function<std::string()> encode;
  // Upper case without separators, as Hex writes it; empty for a message that encodes to nothing.
  std::string hex;
};

// In proto3 a plain field holding its default value is not written. That is why several vectors
// expect no bytes, and why a value such as PUnknown vanishes although it was set.
TEST(WireTest, QuotedVectors) {
  // A key is the field number shifted left by three, plus the wire type. "0A02656E" is field 1 as
  // length-delimited (0A), length 2, then "en". Field 16 gives 16 * 8 = 128, which no longer fits
  // seven bits, so the key becomes 80 01 and the value 01 follows. A negative code is
  // sign-extended to 64 bits and takes ten bytes. The timestamp has 40 one bits: five groups of
  // seven fill five FF bytes, and the remaining five bits make 1F.
  const std::vector<Vector> vectors = {
      {"Language en", [] { drpc::Language m; m.set_lang("en"); return m.SerializeAsString(); }, "0A02656E"},
      {"Language empty", [] { return drpc::Language().SerializeAsString(); }, ""},
      {"InstallOperatorReq PMirelle token x",
       [] { drpc::InstallOperatorReq m; m.set_platform(drpc::PMirelle); m.set_token("x"); return m.SerializeAsString(); },
       "08021A0178"},
      {"InstallOperatorReq PUnknown leaves field 1 out",
       [] { drpc::InstallOperatorReq m; m.set_platform(drpc::PUnknown); m.set_token("x"); return m.SerializeAsString(); },
       "1A0178"},
      {"IsCertSharedResp shared",
       [] { drpc::IsCertSharedResp m; m.set_who("a"); m.set_hash("B"); m.set_shared(true); return m.SerializeAsString(); },
       "0A0161120142" "1801"},
      {"IsCertSharedResp not shared",
       [] { drpc::IsCertSharedResp m; m.set_who("a"); m.set_hash("B"); return m.SerializeAsString(); },
       "0A0161120142"},
      {"GetShareCertResp empty", [] { return drpc::GetShareCertResp().SerializeAsString(); }, ""},
      {"ShowShareCertResp", [] { return drpc::ShowShareCertResp().SerializeAsString(); }, ""},
      {"SignRule Custom needs a two-byte key",
       [] { drpc::SignRule m; m.set_timestamp_type(drpc::Custom); return m.SerializeAsString(); }, "800101"},
      {"SignRule from Local", [] { drpc::SignRule m; m.set_from(drpc::Local); return m.SerializeAsString(); }, "7801"},
      {"SignRule default", [] { drpc::SignRule m; m.set_default_rule(true); return m.SerializeAsString(); }, "7001"},
      {"SignRule all defaults",
       [] {
         // Setting a field to its zero value is the same on the wire as leaving it alone, so these
         // three setters add no bytes.
         drpc::SignRule m;
         m.set_from(drpc::All);
         m.set_timestamp_type(drpc::Default);
         m.set_enum_sub_dir(false);
         return m.SerializeAsString();
       },
       ""},
      {"GetCertListReq All, no refresh", [] { drpc::GetCertListReq m; m.set_from(drpc::All); return m.SerializeAsString(); }, ""},
      {"VerifyUKeyInfoResp code -1 is a ten-byte varint in field 8",
       [] { drpc::VerifyUKeyInfoResp m; m.set_code(-1); m.set_result("x"); return m.SerializeAsString(); },
       "40FFFFFFFFFFFFFFFFFF01" "4A0178"},
      {"Header version 1 and a uint64 timestamp",
       [] { pellion::Header m; m.set_version(1); m.set_timestamp(0xFFFFFFFFFFULL); return m.SerializeAsString(); },
       "0801" "20FFFFFFFFFF1F"},
      {"Command SIGN_START", [] { pellion::Command m; m.set_command(pellion::SIGN_START); return m.SerializeAsString(); },
       "0802"},
  };
  for (const auto& v : vectors) EXPECT_EQ(Hex(v.encode()), v.hex) << v.what;
}

TEST(WireTest, AbsentAndUnknownValuesDecodeAsTheConventionsSay) {
  drpc::SignReq absent;
  // Field 1 with the one-byte text "x" and nothing else, so sign_mode is absent and reads as the
  // enumeration's zero value.
  ASSERT_TRUE(absent.ParseFromString(std::string("\x0a\x01x", 3)));
  EXPECT_EQ(absent.sign_mode(), drpc::DualSign);

  // A number the enumeration does not name stays as received, and so do fields the schema lacks.
  drpc::SignReq unknown;
  // 18 is the key of field 3 as a varint. A0 06 is 0x20 + 6 * 128 = 800, the key of field 100 as a
  // varint, and 2A is 42.
  std::string wire("\x18\x07\xa0\x06\x2a", 5);  // sign_mode 7, then field 100 = 42
  ASSERT_TRUE(unknown.ParseFromString(wire));
  EXPECT_EQ(static_cast<int>(unknown.sign_mode()), 7);
  // Unknown fields are written after the known ones. Field 100 already stood last in the input, so
  // the bytes come back identical.
  EXPECT_EQ(unknown.SerializeAsString(), wire);

  drpc::GetCertListReq req;
  // Empty input is a complete message with every field at its default. It has to parse, because a
  // request for All with no refresh encodes to nothing.
  ASSERT_TRUE(req.ParseFromString(""));
  EXPECT_EQ(req.from(), drpc::All);
}

// Our serialisation against protoc's, from the same text form.
struct EncodeCase {
  // Relative to the proto directory.
  std::string file;
  // The full name with its package, as protoc's --encode option wants it.
  std::string type;
  // Protobuf text format, fed to protoc on its standard input.
  std::string text;
  // Must set the same values as the text. The two are maintained by hand, so a field added to one
  // belongs in the other too.
  std::function<std::string()> ours;
};

// Runs protoc with the text on standard input and returns the binary message from its standard
// output. A failure is recorded on the current test and gives an empty string, which the caller
// has to check for.
std::string ProtocEncode(const std::string& file, const std::string& type, const std::string& text) {
  // Serves both as the import root and as the prefix of the file argument, since protoc requires
  // the file to lie under a --proto_path directory.
  std::string dir = std::string(SUITE_SOURCE_DIR_DEFAULT) + "/proto";
  common::ProcessOptions opts;
  opts.stdin_data = text;
  opts.timeout = std::chrono::seconds(30);
  auto r = common::RunProcess({PROTOC_PATH, "--proto_path=" + dir, "--encode=" + type, dir + "/" + file}, opts);
  if (!r || r->exit_code != 0) {
    // ADD_FAILURE, because the ASSERT macros return without a value and cannot be used in a
    // function that returns a string. The message is protoc's own error output if it ran,
    // otherwise the reason it could not be run.
    ADD_FAILURE() << "protoc --encode " << type << ": " << (r ? r->err : r.error().Message());
    return {};
  }
  return r->out;
}

// The order of the setters does not matter, as the generated code writes fields by number. The
// order of entries in a repeated field does matter and must follow the text.
TEST(WireTest, OurEncodingEqualsProtocEncode) {
  const std::vector<EncodeCase> cases = {
      {"utils.proto", "drpc.Paging", "page: 2 pagesize: 20",
       [] { drpc::Paging m; m.set_page(2); m.set_pagesize(20); return m.SerializeAsString(); }},
      {"cert.proto", "drpc.CertSimple",
       "id: 1 hash: \"AB01\" common_name: \"测试证书\" issuer: \"CA\" pub_algo: \"RSA\" sign_algo: \"RSA\" "
       "sign_hash: \"SHA256\" not_before: \"2024-01-01 08:00:00\" not_after: \"2026-01-01 08:00:00\" has_key: true "
       "key_exportable: true from: Share",
       [] {
         drpc::CertSimple m;
         m.set_id(1);
         m.set_hash("AB01");
         m.set_common_name("测试证书");
         m.set_issuer("CA");
         m.set_pub_algo("RSA");
         m.set_sign_algo("RSA");
         m.set_sign_hash("SHA256");
         m.set_not_before("2024-01-01 08:00:00");
         m.set_not_after("2026-01-01 08:00:00");
         m.set_has_key(true);
         m.set_key_exportable(true);
         m.set_from(drpc::Share);
         return m.SerializeAsString();
       }},
      {"cert.proto", "drpc.CheckUKeyStatusResp",
       "code: -1 result: \"no key\" list { label: \"k1\" slot_id: 3 support_fips: true } list { slot_id: -2 }",
       [] {
         drpc::CheckUKeyStatusResp m;
         m.set_code(-1);
         m.set_result("no key");
         auto* a = m.add_list();
         a->set_label("k1");
         a->set_slot_id(3);
         a->set_support_fips(true);
         // The second entry has only a slot_id; its label and support_fips stay unset and add no
         // bytes.
         m.add_list()->set_slot_id(-2);
         return m.SerializeAsString();
       }},
      {"cert.proto", "drpc.ShareCertReq", "cert_hash: \"C0\" share_to: \"bob\" valid_month: 4294967295",
       [] {
         drpc::ShareCertReq m;
         m.set_cert_hash("C0");
         m.set_share_to("bob");
         // The largest unsigned 32-bit value. Were the field a signed 32-bit one, protoc would
         // reject the number in the text.
         m.set_valid_month(4294967295u);
         return m.SerializeAsString();
       }},
      {"setting.proto", "drpc.GetAuditLogReq", "page { page: 3 pagesize: 50 } key: \"签名\"",
       [] {
         drpc::GetAuditLogReq m;
         // The first mutable_page call creates the nested message and the next returns the same
         // one, so both numbers end up in one page.
         m.mutable_page()->set_page(3);
         m.mutable_page()->set_pagesize(50);
         m.set_key("签名");
         return m.SerializeAsString();
       }},
      {"setting.proto", "drpc.GetSignServerResp", "addr: \"127.0.0.1:9\" operator: \"op\" operator_hash: \"FF\"",
       [] {
         drpc::GetSignServerResp m;
         m.set_addr("127.0.0.1:9");
         // The generated setter has a trailing underscore because operator is a C++ keyword; in
         // the schema and the text the field is plain operator.
         m.set_operator_("op");
         m.set_operator_hash("FF");
         return m.SerializeAsString();
       }},
      {"share_cert.proto", "drpc.ShareCert",
       "id: 2 hash: \"AA\" common_name: \"c\" issuer: \"i\" hash_algo: \"SHA1\" pub_algo: \"RSA\" "
       "not_before: \"2020-01-01 00:00:00\" not_after: \"2021-01-01 00:00:00\" status: \"ok\" opt_key: \"k\" "
       "share_start: \"s\" share_end: \"e\" share_to: \"t\"",
       [] {
         drpc::ShareCert m;
         m.set_id(2);
         m.set_hash("AA");
         m.set_common_name("c");
         m.set_issuer("i");
         m.set_hash_algo("SHA1");
         m.set_pub_algo("RSA");
         m.set_not_before("2020-01-01 00:00:00");
         m.set_not_after("2021-01-01 00:00:00");
         m.set_status("ok");
         m.set_opt_key("k");
         m.set_share_start("s");
         m.set_share_end("e");
         m.set_share_to("t");
         return m.SerializeAsString();
       }},
      {"share_cert.proto", "drpc.GetShareCertSignLogResp",
       "count: 1 logs { id: 1 who: \"w\" when: \"n\" where: \"h\" sign_file: \"f.exe\" }",
       [] {
         drpc::GetShareCertSignLogResp m;
         m.set_count(1);
         auto* l = m.add_logs();
         l->set_id(1);
         l->set_who("w");
         l->set_when("n");
         l->set_where("h");
         l->set_sign_file("f.exe");
         return m.SerializeAsString();
       }},
      {"sign.proto", "drpc.SigDetailResp",
       "list { title: \"sig\" key: \"0-0\" children { title: \"c\" key: \"0-0-0\" children { key: \"0-0-0-0\" } } } "
       "result: \"ok\" state_level: StateSuccess",
       [] {
         drpc::SigDetailResp m;
         // The pointers returned by the add calls refer to elements owned by m, so nothing here is
         // freed by hand. The tree goes three levels deep, to cover a message type that contains
         // itself.
         auto* n = m.add_list();
         n->set_title("sig");
         n->set_key("0-0");
         auto* c = n->add_children();
         c->set_title("c");
         c->set_key("0-0-0");
         c->add_children()->set_key("0-0-0-0");
         m.set_result("ok");
         m.set_state_level(drpc::StateSuccess);
         return m.SerializeAsString();
       }},
      {"sign.proto", "drpc.VerifyDetail",
       "signing_cert { chain { id: 1 from: Local } trusted: true } kerneled: true message_digest_algo: \"SHA1\" "
       "auth_attrs { name: \"n\" value: \"v\" } time_stamp { message_digest_algo: \"SHA256\" }",
       [] {
         drpc::VerifyDetail m;
         // Going through mutable_signing_cert here and again below fills one signing_cert, not
         // two.
         auto* c = m.mutable_signing_cert()->add_chain();
         c->set_id(1);
         c->set_from(drpc::Local);
         m.mutable_signing_cert()->set_trusted(true);
         m.set_kerneled(true);
         m.set_message_digest_algo("SHA1");
         auto* a = m.add_auth_attrs();
         a->set_name("n");
         a->set_value("v");
         m.add_time_stamp()->set_message_digest_algo("SHA256");
         return m.SerializeAsString();
       }},
      {"sign.proto", "drpc.MakeCabReq", "file_name: \"a.exe\" file_name: \"b.dll\" output: \"x.cab\"",
       [] {
         drpc::MakeCabReq m;
         // Repeated text keeps its insertion order on the wire, so a.exe must be added first, as
         // in the text.
         m.add_file_name("a.exe");
         m.add_file_name("b.dll");
         m.set_output("x.cab");
         return m.SerializeAsString();
       }},
      {"sign.proto", "drpc.ApproveSignMsg", "msg_id: \"id\" msg: \"m\" approve: true skip_next_interval: true",
       [] {
         drpc::ApproveSignMsg m;
         m.set_msg_id("id");
         m.set_msg("m");
         m.set_approve(true);
         m.set_skip_next_interval(true);
         return m.SerializeAsString();
       }},
      {"sign_rule.proto", "drpc.SignRule",
       "id: \"1\" name: \"n\" cert_hash: \"A\" cn: \"c\" sha2_cert_hash: \"B\" sha2_cn: \"d\" describe: \"x\" "
       "info_url: \"u\" timestamp: \"t\" file_ext: \"*.exe;\" enum_sub_dir: true skip_trusted: true "
       "create_at: \"2024-01-01 00:00:00\" default_rule: true from: Pellion timestamp_type: Custom",
       [] {
         // Sets sixteen fields, all to non-default values so that each one reaches the wire. The
         // last, timestamp_type, is the one whose key needs two bytes.
         drpc::SignRule m;
         m.set_id("1");
         m.set_name("n");
         m.set_cert_hash("A");
         m.set_cn("c");
         m.set_sha2_cert_hash("B");
         m.set_sha2_cn("d");
         m.set_describe("x");
         m.set_info_url("u");
         m.set_timestamp("t");
         m.set_file_ext("*.exe;");
         m.set_enum_sub_dir(true);
         m.set_skip_trusted(true);
         m.set_create_at("2024-01-01 00:00:00");
         m.set_default_rule(true);
         m.set_from(drpc::Pellion);
         m.set_timestamp_type(drpc::Custom);
         return m.SerializeAsString();
       }},
      {"sign_rule.proto", "drpc.GetTimestampServerNamesResp", "names: \"a\" names: \"b\"",
       [] {
         drpc::GetTimestampServerNamesResp m;
         m.add_names("a");
         m.add_names("b");
         return m.SerializeAsString();
       }},
      {"pellion.proto", "pellion.SignStartReq",
       "header { version: 1 operator_sha1: \"AB\" signature: \"\\001\\377\" timestamp: 1700000000 lang: \"zh\" } "
       "file_info { name: \"a.exe\" sha1: \"s\" md5: \"m\" size: 4294967295 type: CATFile } "
       "sign_info { signed_data: \"\\000d\" sign_algo: \"sha256\" dual_sign: true cross_sign: true sign_desc: \"d\" "
       "desc_url: \"u\" timestamp: \"t\" no_timestamp: true cert_sha1: \"c\" cert_from: \"pellion\" }",
       [] {
         pellion::SignStartReq m;
         auto* h = m.mutable_header();
         h->set_version(1);
         h->set_operator_sha1("AB");
         // The text spells these two bytes as the octal escapes \001 and \377. The backslashes are
         // doubled in the C++ literal, so that protoc and not the compiler reads the escapes.
         h->set_signature(std::string("\x01\xff", 2));
         h->set_timestamp(1700000000);
         h->set_lang("zh");
         auto* f = m.mutable_file_info();
         f->set_name("a.exe");
         f->set_sha1("s");
         f->set_md5("m");
         f->set_size(4294967295u);
         f->set_type(pellion::CATFile);
         auto* s = m.mutable_sign_info();
         // Split so that d is not taken as a further digit of the hex escape, and given a length
         // because a zero byte would otherwise end the string. In the text, \000d needs no split,
         // since an octal escape stops after three digits.
         s->set_signed_data(std::string("\x00" "d", 2));
         s->set_sign_algo("sha256");
         s->set_dual_sign(true);
         s->set_cross_sign(true);
         s->set_sign_desc("d");
         s->set_desc_url("u");
         s->set_timestamp("t");
         s->set_no_timestamp(true);
         s->set_cert_sha1("c");
         s->set_cert_from("pellion");
         return m.SerializeAsString();
       }},
      {"pellion.proto", "pellion.GetCertsResp",
       "cert_map { key: \"share\" value { certs { sha1: \"A\" key: \"k\" operator_name: \"o\" } total: 1 } }",
       [] {
         pellion::GetCertsResp m;
         // operator[] inserts the "share" entry, which is then filled through the reference. A
         // single key keeps the comparison exact, as protobuf does not fix the order in which map
         // entries are written.
         auto& certs = (*m.mutable_cert_map())["share"];
         auto* c = certs.add_certs();
         c->set_sha1("A");
         c->set_key("k");
         c->set_operator_name("o");
         certs.set_total(1);
         return m.SerializeAsString();
       }},
      {"pellion.proto", "pellion.DelCertsReq",
       "header { version: 1 } del_certs_info { key: \"k\" cert_sha1: \"c\" from: Shared }",
       [] {
         pellion::DelCertsReq m;
         m.mutable_header()->set_version(1);
         auto* d = m.add_del_certs_info();
         d->set_key("k");
         d->set_cert_sha1("c");
         // This enumeration belongs to the pellion package, apart from the drpc one used in the
         // certificate cases above.
         d->set_from(pellion::Shared);
         return m.SerializeAsString();
       }},
      {"pellion.proto", "pellion.SyncCertsReq", "certs { cert_pem: \"p\" signature: \"s\" }",
       [] {
         pellion::SyncCertsReq m;
         auto* c = m.add_certs();
         c->set_cert_pem("p");
         c->set_signature("s");
         return m.SerializeAsString();
       }},
  };
  for (const auto& c : cases) {
    // Names the case in every failure below, including one recorded inside ProtocEncode.
    SCOPED_TRACE(c.type + " " + c.text);
    std::string theirs = ProtocEncode(c.file, c.type, c.text);
    // Every case sets at least one non-default value, so an empty result means that protoc failed.
    // The test stops here rather than compare against nothing.
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(Hex(c.ours()), Hex(theirs));
  }
}

}  // namespace
