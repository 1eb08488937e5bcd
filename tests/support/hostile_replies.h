#pragma once
// Replies of a hostile or broken peer for the tables that drive each of talvex's server routes through them,
// served by the stand-ins' reply-override switch (tools/stubkit/stubkit.h): the route handles the request as
// usual, then answers with one of these instead.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace testsupport {

struct HostileReply {
  std::string name;
  int status = 200;
  std::string body;
  bool cut = false;  // the route's own reply cut to half its length (status and body above unused)
};

// Wrong JSON types, null, an array, missing keys, a number beyond every integer, nesting 20,000 deep (JSON
// and BER), nothing at all, and the genuine reply cut short.
inline std::vector<HostileReply> HostileReplies() {
  std::string deep_ber;
  for (int i = 0; i < 20000; ++i) deep_ber += std::string("\x30\x80", 2);
  deep_ber += std::string(40000, '\0');
  return {
      {"code of the wrong type", 200, R"({"err_code":"x"})"},
      {"message of the wrong type", 200, R"({"err_code":-1,"err_msg":5})"},
      {"code true", 200, R"({"err_code":true,"err_msg":"x"})"},
      {"null", 200, "null"},
      {"array", 200, R"([{"err_code":-1}])"},
      {"no members", 200, "{}"},
      {"refusal without a message", 200, R"({"err_code":-1})"},
      {"number beyond any integer", 200, R"({"err_code":1e400})"},
      {"large float", 200, R"({"err_code":-1e300,"err_msg":"x"})"},
      {"JSON 20,000 deep", 200, std::string(20000, '[') + std::string(20000, ']')},
      {"BER 20,000 deep", 200, deep_ber},
      {"empty", 200, ""},
      {"cut short", 200, "", true},
  };
}

// The stand-in whose state folder is `state` answers `path` with `r` until cleared.
inline void OverrideReply(const std::filesystem::path& state, const std::string& path, const HostileReply& r) {
  WriteBytes(state / "reply-override", r.cut ? path + " cut\n" : path + " " + std::to_string(r.status) + "\n" + r.body);
}

// The stand-in answers `path` with its own reply followed by `padding` until cleared; the reply alone is in
// the state file `reply-unpadded` once it has answered.
inline void PadReply(const std::filesystem::path& state, const std::string& path, const std::string& padding) {
  WriteBytes(state / "reply-override", path + " pad\n" + padding);
}

inline void ClearReplyOverride(const std::filesystem::path& state) {
  std::error_code ec;
  std::filesystem::remove(state / "reply-override", ec);
}

}  // namespace testsupport
