// The compiled schemas against the tables of the local API and pellion protocol: services, methods
// in order with their types and streaming flags, message order per file, enumerations, imports, and
// that no schema declares an option. Read through the generated descriptor pool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "dastrin/api/enums.h"
#include "dastrin/foundation/api_enums.h"
#include "proto/cert.grpc.pb.h"
#include "proto/pellion.grpc.pb.h"
#include "proto/setting.grpc.pb.h"
#include "proto/share_cert.grpc.pb.h"
#include "proto/sign.grpc.pb.h"
#include "proto/sign_rule.grpc.pb.h"

namespace {

using google::protobuf::DescriptorPool;

// The shapes of call the schemas use. Streaming from the client alone does not occur, which lets
// the two streaming flags be derived from these three values.
enum Kind { kUnary, kServerStream, kBidi };

// One expected row. Request and reply are bare message names, and the test puts the service's
// package in front of them.
struct Method {
  std::string name;
  Kind kind;
  std::string request;
  std::string reply;
};

struct Service {
  std::string full_name;
  std::string file;
  std::vector<Method> methods;
};

// Built once on first use and kept for the life of the process, so the returned reference stays
// valid. The order of the methods is part of the expectation, because the test compares them by
// index with the descriptor.
const std::vector<Service>& Services() {
  static const std::vector<Service> kServices = {
      {"drpc.DastrinCertService",
       "cert.proto",
       {{"GetCertList", kUnary, "GetCertListReq", "GetCertListResp"},
        {"GetCertListASYNC", kServerStream, "GetCertListReq", "GetCertListResp"},
        {"GetCertDetail", kUnary, "GetCertDetailReq", "Certificate"},
        {"DeleteCert", kUnary, "GetCertDetailReq", "EmptyResponse"},
        {"InstallTestCert", kUnary, "EmptyRequest", "EmptyResponse"},
        {"ImportCert", kUnary, "ImportCertReq", "EmptyResponse"},
        {"ExportCert", kUnary, "ExportCertReq", "EmptyResponse"},
        {"ShareCert", kUnary, "ShareCertReq", "ShareCertResp"},
        {"InstallShareCert", kUnary, "InstallShareCertReq", "EmptyResponse"},
        {"InitUKey", kUnary, "InitUKeyReq", "InitUKeyResp"},
        {"FinalizeP11Ctx", kUnary, "EmptyRequest", "EmptyResponse"},
        {"CheckUKeyStatus", kUnary, "CheckUKeyStatusReq", "CheckUKeyStatusResp"},
        {"VerifyUKeyInfo", kUnary, "VerifyUKeyInfoReq", "VerifyUKeyInfoResp"},
        {"InstallEVCert", kServerStream, "InstallEVCertReq", "InstallEVCertResp"}}},
      {"drpc.DastrinSettingService",
       "setting.proto",
       {{"InstallOperator", kUnary, "InstallOperatorReq", "EmptyResponse"},
        {"GetMirelleServer", kUnary, "EmptyRequest", "GetSignServerResp"},
        {"GetPellionServer", kUnary, "EmptyRequest", "GetSignServerResp"},
        {"SetMirelleServer", kUnary, "SetMirelleServerReq", "EmptyResponse"},
        {"GetAuditLogs", kUnary, "GetAuditLogReq", "GetAuditLogResp"},
        {"GetLanguage", kUnary, "EmptyRequest", "Language"},
        {"SetLanguage", kUnary, "Language", "EmptyResponse"},
        {"Feedback", kUnary, "FeedbackInfos", "EmptyResponse"}}},
      {"drpc.DastrinShareCertService",
       "share_cert.proto",
       {{"GetShareCertList", kUnary, "Paging", "GetShareCertResp"},
        {"DeleteShareCert", kUnary, "DeleteShareCertReq", "EmptyResponse"},
        {"ShowShareCert", kUnary, "ShowShareCertReq", "ShowShareCertResp"},
        {"IsCertShared", kUnary, "IsCertSharedReq", "IsCertSharedResp"}}},
      {"drpc.DastrinSignService",
       "sign.proto",
       {{"Sign", kServerStream, "SignReq", "SignResp"},
        {"GetSignModes", kUnary, "GetSignModeReq", "GetSignModeResp"},
        {"ApproveSign", kBidi, "ApproveSignMsg", "ApproveSignMsg"},
        {"VerifySign", kUnary, "FileNameMsg", "SignVerifyResp"},
        {"GetFileDetail", kUnary, "FileNameMsg", "GetFileDetailResp"},
        {"RemoveSignture", kUnary, "FileNameMsg", "RemoveResp"},
        {"RemoveTimestamp", kUnary, "FileNameMsg", "RemoveResp"},
        {"SigDetail", kUnary, "FileNameMsg", "SigDetailResp"},
        {"MakeCab", kUnary, "MakeCabReq", "MakeCabResp"},
        {"MakeCat", kUnary, "MakeCabReq", "MakeCabResp"}}},
      {"drpc.DastrinSignRuleService",
       "sign_rule.proto",
       {{"GetSignRuleList", kUnary, "Paging", "GetSignRuleResp"},
        {"AddSignRule", kUnary, "SignRule", "EmptyResponse"},
        {"UpdateSignRule", kUnary, "SignRule", "EmptyResponse"},
        {"DeleteSignRule", kUnary, "DeleteSignRuleReq", "EmptyResponse"},
        {"GetTimestampServerNames", kUnary, "EmptyRequest", "GetTimestampServerNamesResp"},
        {"GetDefultFileExt", kUnary, "EmptyRequest", "GetDefultFileExtResp"},
        {"TimestampSpeedTest", kUnary, "TimestampSpeedTestReq", "TimestampSpeedTestResp"}}},
      {"pellion.Pellion",
       "pellion.proto",
       {{"InstallOperator", kUnary, "InstallOperatorReq", "InstallOperatorResp"},
        {"GetCerts", kUnary, "GetCertsReq", "GetCertsResp"},
        {"GetShareCerts", kUnary, "GetShareCertsReq", "GetShareCertsResp"},
        {"DelCerts", kUnary, "DelCertsReq", "DelCertsResp"},
        {"ShareCert", kUnary, "ShareCertReq", "ShareCertResp"},
        {"UnionOperator", kUnary, "UnionOperatorReq", "UnionOperatorResp"},
        {"SignStart", kUnary, "SignStartReq", "SignStartResp"},
        {"SignDone", kUnary, "SignDoneReq", "SignDoneResp"},
        {"GetCommands", kUnary, "GetCommandsReq", "GetCommandsResp"},
        {"SyncCerts", kUnary, "SyncCertsReq", "SyncCertsResp"}}},
  };
  return kServices;
}

// Walks the expected table and the generated descriptors side by side, so a renamed, reordered,
// retyped or added method fails under its service's name.
TEST(SchemaTest, ServicesMethodsAndStreamingFlagsFollowTheTables) {
  int unary = 0, server_streams = 0, bidi = 0;
  for (const auto& want : Services()) {
    SCOPED_TRACE(want.full_name);
    const auto* svc = DescriptorPool::generated_pool()->FindServiceByName(want.full_name);
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(svc->file()->name(), want.file);
    // Keeps the dot: "drpc.DastrinSignService" yields "drpc.", and adding "SignReq" gives the full
    // name "drpc.SignReq".
    std::string pkg = want.full_name.substr(0, want.full_name.find('.') + 1);
    // Must stop the test on a mismatch, since the loop below indexes the expected methods by the
    // descriptor's count.
    ASSERT_EQ(svc->method_count(), static_cast<int>(want.methods.size()));
    for (int i = 0; i < svc->method_count(); ++i) {
      const auto* m = svc->method(i);
      const auto& w = want.methods[static_cast<size_t>(i)];
      SCOPED_TRACE(w.name);
      EXPECT_EQ(m->name(), w.name);
      EXPECT_EQ(m->input_type()->full_name(), pkg + w.request);
      EXPECT_EQ(m->output_type()->full_name(), pkg + w.reply);
      // Only a bidirectional call streams from the client, while everything except a unary call
      // streams from the server. Together the two flags tell the three kinds apart.
      EXPECT_EQ(m->client_streaming(), w.kind == kBidi);
      EXPECT_EQ(m->server_streaming(), w.kind != kUnary);
      // The totals below cover the local API alone, so the ten unary pellion methods are checked
      // above but not counted.
      if (pkg == "drpc.") {
        unary += w.kind == kUnary;
        server_streams += w.kind == kServerStream;
        bidi += w.kind == kBidi;
      }
    }
  }
  // 12 certificate, 8 setting, 4 share certificate, 8 sign and 7 sign rule methods. With the three
  // server streams and the single bidirectional call this makes 43, the number of routes the
  // dispatch test walks.
  EXPECT_EQ(unary, 39);
  // GetCertListASYNC, InstallEVCert and Sign.
  EXPECT_EQ(server_streams, 3);
  // ApproveSign is the only call in which both sides stream.
  EXPECT_EQ(bidi, 1);
  // The generated method paths are the ones clients dial.
  EXPECT_STREQ(drpc::DastrinSignService::service_full_name(), "drpc.DastrinSignService");
  EXPECT_STREQ(pellion::Pellion::service_full_name(), "pellion.Pellion");
}

// The expected top-level content of one schema file. All lists are compared in order, so moving a
// message within its file is a failure even when nothing is added or removed.
struct File {
  std::string name;
  std::string package;
  std::vector<std::string> imports;
  std::vector<std::string> messages;  // in declaration order: the descriptor index
  std::vector<std::string> enums;
};

// Compares each file's package, syntax, imports, messages and enums with the descriptors compiled
// into the program.
TEST(SchemaTest, FilesImportsAndMessageOrder) {
  // Imports are the direct ones only: sign.proto lists cert.proto and not utils.proto, which it
  // reaches through it. Nested messages are missing from these lists because the descriptor keeps
  // them under their parent; the ones that matter are looked up by name at the end.
  const std::vector<File> files = {
      {"utils.proto", "drpc", {}, {"Paging", "EmptyRequest", "EmptyResponse"}, {"CertSource", "Platform"}},
      {"cert.proto",
       "drpc",
       {"utils.proto"},
       {"Certificate", "CertSimple", "GetCertListReq", "GetCertListResp", "ImportCertReq", "ExportCertReq",
        "ShareCertReq", "GetCertDetailReq", "ShareCertResp", "InstallShareCertReq", "InitUKeyReq", "InitUKeyResp",
        "UKeyInfo", "CheckUKeyStatusReq", "CheckUKeyStatusResp", "VerifyUKeyInfoReq", "VerifyUKeyInfoResp",
        "InstallEVCertReq", "InstallEVCertResp"},
       {"ImportCertMethod", "ExportCertFormat"}},
      {"setting.proto",
       "drpc",
       {"utils.proto"},
       {"InstallOperatorReq", "AuditLog", "GetAuditLogReq", "GetAuditLogResp", "GetSignServerResp",
        "SetMirelleServerReq", "Language", "FeedbackInfos"},
       {}},
      {"share_cert.proto",
       "drpc",
       {"utils.proto"},
       {"ShareCert", "GetShareCertResp", "DeleteShareCertReq", "GetShareCertSignLogReq", "ShareCertSignLog",
        "GetShareCertSignLogResp", "ShowShareCertReq", "ShowShareCertResp", "IsCertSharedReq", "IsCertSharedResp"},
       {}},
      {"sign.proto",
       "drpc",
       {"cert.proto"},
       {"SignReq", "SignModeInfo", "GetSignModeReq", "GetSignModeResp", "SignResp", "ApproveSignMsg", "FileNameMsg",
        "SignVerifyResp", "GetFileDetailResp", "RemoveResp", "SigningCert", "TreeNode", "AuthAttr", "VerifyDetail",
        "SigDetailResp", "MakeCabReq", "MakeCabResp"},
       {"SignMode", "StateLevel"}},
      {"sign_rule.proto",
       "drpc",
       {"utils.proto"},
       {"SignRule", "GetSignRuleResp", "DeleteSignRuleReq", "GetTimestampServerNamesResp", "GetDefultFileExtResp",
        "TimestampSpeedTestReq", "TimestampSpeedTestResp"},
       {"TimestampType"}},
      {"pellion.proto",
       "pellion",
       {},
       {"Header", "InstallOperatorReq", "InstallOperatorResp", "Cert", "Certs", "GetCertsReq", "GetCertsResp",
        "GetShareCertsReq", "GetShareCertsResp", "DelCertsInfo", "DelCertsReq", "DelCertsResp", "ShareCertReq",
        "ShareCertResp", "UnionOperatorReq", "UnionOperatorResp", "SignStartReq", "SignStartResp", "SignDoneReq",
        "SignDoneResp", "GetCommandsReq", "Command", "GetCommandsResp", "SignPackage", "SyncCertsReq",
        "SyncCertsResp"},
       {"FileType", "From", "CommandType"}},
  };
  for (const auto& want : files) {
    SCOPED_TRACE(want.name);
    const auto* f = DescriptorPool::generated_pool()->FindFileByName(want.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), want.package);
    // Proto3 is what makes unset fields vanish from the encoding and keeps unknown enum numbers,
    // and the dispatch tests depend on both.
    EXPECT_EQ(f->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    // Collected into plain vectors first, so that a failure prints both complete lists and the
    // difference can be seen.
    std::vector<std::string> imports, messages, enums;
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    for (int i = 0; i < f->message_type_count(); ++i) messages.push_back(f->message_type(i)->name());
    for (int i = 0; i < f->enum_type_count(); ++i) enums.push_back(f->enum_type(i)->name());
    EXPECT_EQ(imports, want.imports);
    EXPECT_EQ(messages, want.messages);
    EXPECT_EQ(enums, want.enums);
  }
  // The nested types of the pellion protocol, and the map entry name protoc gives cert_map.
  const auto* pool = DescriptorPool::generated_pool();
  EXPECT_NE(pool->FindMessageTypeByName("pellion.SignStartReq.FileInfo"), nullptr);
  EXPECT_NE(pool->FindMessageTypeByName("pellion.SignStartReq.SignInfo"), nullptr);
  // The lower-case type name is part of the protocol, and the lookup is case-sensitive.
  EXPECT_NE(pool->FindMessageTypeByName("pellion.SyncCertsReq.cert"), nullptr);
  EXPECT_NE(pool->FindMessageTypeByName("pellion.GetCertsResp.CertMapEntry"), nullptr);
}

// Checks a message, its fields and, by recursion, the messages nested in it. The path grows on the
// way down, so a failure names the full place, such as pellion.proto.GetCertsResp.CertMapEntry.
void ExpectNoOptions(const google::protobuf::DescriptorProto& m, const std::string& where) {
  // For a map field protoc generates an entry message and sets its map_entry option itself. That
  // one is let through, since no schema author wrote it.
  EXPECT_FALSE(m.has_options() && !m.options().map_entry()) << where << "." << m.name();
  for (const auto& f : m.field()) EXPECT_FALSE(f.has_options()) << where << "." << m.name() << "." << f.name();
  for (const auto& n : m.nested_type()) ExpectNoOptions(n, where + "." + m.name());
}

// Options on files, messages, fields, enums, services and methods would all show up here.
TEST(SchemaTest, NoSchemaDeclaresAnOption) {
  for (const char* name : {"utils.proto", "cert.proto", "setting.proto", "share_cert.proto", "sign.proto",
                           "sign_rule.proto", "pellion.proto"}) {
    google::protobuf::FileDescriptorProto fp;
    // The descriptor is copied into its message form because has_options() there tells an absent
    // options block from one that is present.
    DescriptorPool::generated_pool()->FindFileByName(name)->CopyTo(&fp);
    EXPECT_FALSE(fp.has_options()) << name;
    for (const auto& m : fp.message_type()) ExpectNoOptions(m, name);
    for (const auto& e : fp.enum_type()) EXPECT_FALSE(e.has_options()) << name << "." << e.name();
    for (const auto& s : fp.service()) {
      EXPECT_FALSE(s.has_options()) << name;
      for (const auto& m : s.method()) EXPECT_FALSE(m.has_options()) << name << "." << m.name();
    }
  }
}

// The numbers are what travels on the wire, so changing one would make older and newer programs
// read different meanings from the same bytes. Names are checked with them because they are also
// used as text.
TEST(SchemaTest, EnumerationsHaveTheirNumbers) {
  struct Enum {
    std::string full_name;
    std::vector<std::pair<std::string, int>> values;
  };
  // Protobuf puts enum value names in the scope around the enum, so within one package they must
  // differ. Pellion in CertSource and PPellion in Platform are therefore separate words, while
  // Share can occur in both packages.
  const std::vector<Enum> enums = {
      {"drpc.CertSource", {{"All", 0}, {"Local", 1}, {"Mirelle", 2}, {"Pellion", 3}, {"Share", 4}, {"Other", 5}}},
      {"drpc.Platform", {{"PUnknown", 0}, {"PPellion", 1}, {"PMirelle", 2}}},
      {"drpc.ImportCertMethod", {{"PFXFILE", 0}, {"PEMFILE", 1}}},
      {"drpc.ExportCertFormat", {{"PFX", 0}, {"PEM", 1}}},
      {"drpc.SignMode", {{"DualSign", 0}, {"SHA1Sign", 1}, {"SHA2Sign", 2}, {"SHA2Append", 3}, {"AppendTS", 4}}},
      {"drpc.StateLevel", {{"StateNormal", 0}, {"StateSuccess", 1}, {"StateWarning", 2}, {"StateFailed", 3}}},
      {"drpc.TimestampType", {{"Default", 0}, {"Custom", 1}}},
      {"pellion.FileType", {{"PEFile", 0}, {"CATFile", 1}, {"PDFFile", 2}}},
      {"pellion.From", {{"Share", 0}, {"Shared", 1}}},
      {"pellion.CommandType", {{"NEW_CERT", 0}, {"DEL_CERT", 1}, {"SIGN_START", 2}, {"SIGN_DONE", 3}}},
  };
  for (const auto& want : enums) {
    SCOPED_TRACE(want.full_name);
    const auto* e = DescriptorPool::generated_pool()->FindEnumTypeByName(want.full_name);
    ASSERT_NE(e, nullptr);
    // Equal counts catch an added value and keep the index into the expected list in range.
    ASSERT_EQ(e->value_count(), static_cast<int>(want.values.size()));
    for (int i = 0; i < e->value_count(); ++i) {
      // Values are compared in declaration order, so a reordering fails even if every name keeps
      // its number.
      EXPECT_EQ(e->value(i)->name(), want.values[static_cast<size_t>(i)].first);
      EXPECT_EQ(e->value(i)->number(), want.values[static_cast<size_t>(i)].second);
    }
  }
}

// JSON clients see these names. protoc derives them by dropping each underscore and raising the
// letter after it, so skip_next_interval becomes skipNextInterval.
TEST(SchemaTest, JsonNamesAreTheLowerCamelForms) {
  // A sample rather than the full set. The sha2 fields show that a digit before the underscore is
  // kept as it is: sha2_cn becomes sha2Cn. The field called operator keeps its plain name here,
  // although the word is reserved in C++.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"drpc.InitUKeyReq.slot_id", "slotId"},           {"drpc.InstallEVCertResp.state_msg", "stateMsg"},
      {"drpc.GetCertListResp.async_status", "asyncStatus"}, {"drpc.ApproveSignMsg.skip_next_interval", "skipNextInterval"},
      {"drpc.SignRule.sha2_cert_hash", "sha2CertHash"}, {"drpc.SignRule.sha2_cn", "sha2Cn"},
      {"drpc.SignRule.enum_sub_dir", "enumSubDir"},     {"drpc.SignRule.timestamp_type", "timestampType"},
      {"drpc.GetSignServerResp.operator", "operator"},  {"drpc.SignResp.file_name", "fileName"},
  };
  for (const auto& [name, json] : fields) {
    // The lookup takes the full name, package and message included, and gives null for a field
    // that was renamed.
    const auto* f = DescriptorPool::generated_pool()->FindFieldByName(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->json_name(), json) << name;
  }
}

// Neither direction fails on unknown input: an unknown number turns into its decimal text, and an
// unknown word turns into the value numbered 0.
TEST(EnumHelpersTest, NamesNumbersAndTheAnswersForUnknownValues) {
  using dastrin::api::EnumString;
  using dastrin::api::EnumValue;
  EXPECT_EQ(EnumString<drpc::CertSource>(9), "9");
  EXPECT_EQ(EnumString<drpc::CertSource>(-1), "-1");
  EXPECT_EQ(EnumString(drpc::Pellion), "Pellion");
  // All is number 0 of CertSource, so callers cannot tell an unrecognised word from a real "All"
  // by the result alone.
  EXPECT_EQ(EnumValue<drpc::CertSource>("bogus"), drpc::All);
  EXPECT_EQ(EnumValue<drpc::CertSource>("share"), drpc::All);  // the table is case-sensitive
  EXPECT_EQ(EnumValue<drpc::CertSource>("Share"), drpc::Share);
  EXPECT_EQ(EnumValue<drpc::Platform>("PMirelle"), drpc::PMirelle);
  EXPECT_EQ(EnumString<drpc::TimestampType>(7), "7");
  // The local signing engine compares these words.
  std::vector<std::string> modes;
  // Goes by number from 0 to 4, so the list fixes both the spelling of each word and its position.
  for (int i = 0; i <= 4; ++i) modes.push_back(EnumString<drpc::SignMode>(i));
  EXPECT_EQ(modes, (std::vector<std::string>{"DualSign", "SHA1Sign", "SHA2Sign", "SHA2Append", "AppendTS"}));
  // The helper also works for enums of the other package, since it takes the enum type as a
  // template argument.
  EXPECT_EQ(EnumString<pellion::CommandType>(2), "SIGN_START");
}

// The configuration stores sources and timestamp types through foundation's hand-kept tables; they
// must read and write the same words and numbers as the schema.
TEST(EnumHelpersTest, FoundationTablesAgreeWithTheSchema) {
  // Runs one step past each end of the valid range 0 to 5, so the answers for unknown numbers are
  // covered as well.
  for (int v = -1; v <= 6; ++v) {
    auto s = static_cast<dastrin::api::CertSource>(v);
    std::string schema = dastrin::api::EnumString<drpc::CertSource>(v);
    if (v >= 0 && v <= 5) {
      EXPECT_EQ(dastrin::api::CertSourceName(s), schema);
      // Reading back the schema's word must give the same number, so a stored configuration value
      // survives writing and reading.
      EXPECT_EQ(dastrin::api::CertSourceFromName(schema), s);
    } else {
      // Here the two deliberately differ in the expectations: for 6 the schema helper gives "6",
      // while the foundation table gives an empty string. Code that swaps one for the other has to
      // allow for that.
      EXPECT_EQ(dastrin::api::CertSourceName(s), "") << v;
    }
  }
  // Covers both defined timestamp types, Default and Custom, in the direction from number to word.
  for (int v = 0; v <= 1; ++v)
    EXPECT_EQ(dastrin::api::TimestampTypeName(static_cast<dastrin::api::TimestampType>(v)),
              dastrin::api::EnumString<drpc::TimestampType>(v));
}

}  // namespace
