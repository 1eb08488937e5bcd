#pragma once
// Pieces the two enrolment roads share; not for other callers.
#include <string>
#include <vector>
#include <string_view>

#include "common/error.h"
#include "common/gojson.h"
#include "dastrin/foundation/message.h"
#include "dastrin/keys/evcert.h"

namespace dastrin::evcert {

namespace gojson = common::gojson;

namespace internal {

// A step's state text: sent as one "state_msg" message when the step returns, unless it is empty.
class StateText {
 public:
  explicit StateText(InstallStream& stream) : stream_(stream) {}
  ~StateText();
  StateText(const StateText&) = delete;
  StateText& operator=(const StateText&) = delete;
  void Set(std::string text);

 private:
  InstallStream& stream_;
  std::string text_;
};

// One "state_msg" message now; a send error is ignored.
void SendState(InstallStream& stream, const std::string& text);

// `host` may name a host and port only.
common::Status CheckHost(std::string_view what, const std::string& host);

// A JSON object (or null) of a reply; `type` names the record in the error text.
common::Result<gojson::Json> DecodeObject(const std::string& body, std::string_view type);

// The message in the current language with `arg` in place of its %s.
std::string Localize(const message::Message& m, const std::string& arg);

// A server's own error text, as it may be shown.
std::string Shown(const std::string& msg);

// The outside CA's reply to "createCertificate".
struct RespP7Data {
  std::string Cert;  // "p7b"
  std::string Result;
  ErrorInfo Error;
};

struct BVError {
  int64_t Code = 0;
  std::string Msg;
};

// Brevant's replies.
struct BVRespData {
  int64_t Code = 0;
  BVCSR CSRParam;
  std::string CA;
  std::string Cert;
  std::string ExtractCode;
  std::vector<BVError> Err;
};

// Decoders of the replies (keys without regard to case, types strictly).
common::Result<RespData> DecodeRespData(const std::string& body);
common::Result<RespP7Data> DecodeRespP7Data(const std::string& body);
common::Result<BVRespData> DecodeBVRespData(const std::string& body);

}  // namespace internal

template <class V>
common::Result<Enrolment::Taken<V>> Enrolment::TakeVerified(std::optional<V> Enrolment::*kept, CK_SLOT_ID slot) {
  auto busy = Claim();
  if (!busy) return std::unexpected(busy.error());
  std::optional<V> v;
  {
    std::lock_guard lock(state_mu_);
    v = this->*kept;
  }
  if (!v) return common::Fail("no initialization code has been verified for a USB key");
  auto serial = Serial(slot);
  if (!serial) return std::unexpected(serial.error());
  if (*serial != v->token()) return common::Fail("the initialization code was verified for another USB key");
  return Taken<V>{std::move(*busy), std::move(*v)};
}

}  // namespace dastrin::evcert
