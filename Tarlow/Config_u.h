#pragma once
// The configuration file "Config.xml" in "<application data>/Orvalmark/Zembra": the installation's UUID, the
// default masks and the signing rules, and the table of timestamp providers.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <CONFIG FileExts="*.exe;*.dll;..." UUID="{8-4-4-4-12 upper-case hex}">
//     <RULES>
//       <Rule Name="Release" Cert="<sha1>" Sha2Cert="<sha1>" Desc="..." InfoUrl="..." Timestamp="DigiCert"
//             FileExts="*.exe;*.dll" EnumSubDir="true" SkipSigned="false" Time="..."/>
//     </RULES>
//   </CONFIG>
//
// The file is written only when it is created and when a UUID has to be added; both writes replace it through
// a temporary file in the same folder, keeping its comments and layout. When the file is a symbolic link, its
// final target is read and replaced (the link stays); a link that leads nowhere or to no regular file is refused.
#include <pugixml.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Tarlow/Rtl.h"

namespace tarlow {

class TConfig;
class TRules;
class TRule;

using TOnAddRule = std::function<void(TRule&)>;

class TRule {
 public:
  TRule(TRules* AOwner, pugi::xml_node ANode);

  const std::string& Name() const { return FName; }
  const std::string& Cert() const { return FCert; }
  const std::string& Sha2Cert() const { return FSha2Cert; }
  const std::string& Desc() const { return FDesc; }
  const std::string& InfoUrl() const { return FInfoUrl; }
  const std::string& Timestamp() const { return FTimestamp; }
  const std::string& FileExts() const { return FFileExts; }
  bool EnumSubDir() const { return FEnumSubDir; }
  bool SkipSigned() const { return FSkipSigned; }
  const std::string& Time() const { return FTime; }

  // Whether the path as it reached the file list matches one of the rule's masks.
  bool AllowFileExt(std::string_view FileName) const;

 private:
  friend class TRules;
  void ReadAttributes();

  TRules* FOwner;
  pugi::xml_node FNode;
  std::string FName, FCert, FSha2Cert, FDesc, FInfoUrl, FTimestamp, FFileExts;
  bool FEnumSubDir = false;
  bool FSkipSigned = false;
  std::string FTime;
};

class TRules {
 public:
  TRules(TConfig* AOwner, pugi::xml_node ANode);
  // The first rule, in document order, whose Name equals ARuleName exactly; null when none does.
  TRule* Find(std::string_view ARuleName) const;
  const std::vector<std::unique_ptr<TRule>>& Items() const { return FList; }

 private:
  friend class TRule;
  TConfig* FOwner;
  pugi::xml_node FNode;
  std::vector<std::unique_ptr<TRule>> FList;
};

class TConfig {
 public:
  explicit TConfig(TOnAddRule OnAddRule = nullptr);
  // The same over another file (tests).
  TConfig(TOnAddRule OnAddRule, std::string FileName);
  TConfig(const TConfig&) = delete;
  TConfig& operator=(const TConfig&) = delete;

  // "<application data>/Orvalmark/Zembra", computed once; raises EOSError when the user has no such folder.
  static std::string AppDataDir();
  static std::string ConfigFileName();

  // Reads the file (creating it on the first run) and builds the rules; raises on a file that cannot be read
  // or written, XML that is not well-formed, a document without root, and a rule that does not read.
  void Load();
  // Writes the document back to its file.
  void Save();

  TRules* Rules() const { return FRules.get(); }
  const std::string& FileExts() const { return FFileExts; }
  const std::string& UUID() const { return FUUID; }

 private:
  friend class TRules;
  void DoAddRule(TRule& ARule, bool AFire, bool ANoSave);

  std::string FFileName;
  std::string FTarget;  // what Load read: FFileName, or the final target when that is a symbolic link
  pugi::xml_document FXML;
  std::unique_ptr<TRules> FRules;
  std::string FFileExts;
  std::string FUUID;
  TOnAddRule FOnAddRule;
};

// ---- timestamp providers ----

struct TTimestampProvider {
  std::string Name;
  std::string Authenticode;  // legacy Authenticode address
  std::string RFC3161;       // RFC 3161 address
};
// The nine rows in order. TARLOW_TSA_SERVERS ("Name=authenticodeURL,rfc3161URL;Name2=...", names exact)
// replaces those rows' addresses whole.
std::vector<TTimestampProvider> TimestampProviders();
// The address of the first row named exactly `Name`: its RFC 3161 one with `RFC3161`, else its Authenticode
// one; empty when no row is named so.
std::string GetTimestampURL(std::string_view Name, bool RFC3161);

// A new GUID in registry form: braces, upper-case hex, 8-4-4-4-12.
std::string NewGUIDText();

}  // namespace tarlow
