/*
 * Obtains a timestamp token by posting a request to the configured servers one after another.
 * Timestamp picks the server list by protocol, prepares the bytes to be stamped once, and passes
 * them to Do for each server until an exchange succeeds. Do builds the request, sends it and hands
 * the reply to the matching parser with the trust anchors.
 */
#include "common/tsp/client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/http/client.h"
#include "common/stop.h"

namespace common::tsp {

namespace {

Result<Bytes> Digest(const EVP_MD* md, ByteView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!md || EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return Fail("unknown digest algorithm");
  // n is the length actually written, 32 for SHA-256, so the unused rest of the buffer is dropped.
  return Bytes(out, out + n);
}

}  // namespace

Result<Token> TsClient::Timestamp(const Request& req) {
  const auto& urls = req.Legacy ? conf_.MsURLs : conf_.URLs;
  if (urls.empty()) return Fail(req.Legacy ? "timestamp.msurls is empty" : "timestamp.urls is empty");
  Bytes data = req.EncryptedDigest;
  if (!req.Legacy) {
    auto d = Digest(req.Hash, req.EncryptedDigest);
    if (!d) return std::unexpected(d.error());
    data = std::move(*d);
  }
  Error last;
  for (size_t i = 0; i < urls.size(); ++i) {
    // A stopping process asks no further server, and says why the exchange it was in ended.
    if (auto st = UnlessStopped("timestamping"); !st) return std::unexpected(st.error());
    // From the second pass on, last holds the error of the server before this one.
    if (i > 0 && conf_.Warn) {
      conf_.Warn(fmt::format("warning: timestamping failed: {}\n  trying next server {}...\n", last.Message(), urls[i]));
    }
    auto token = Do(urls[i], req, data);
    if (token) return token;
    // Checked again because a cancelled exchange comes back as an ordinary error; after the last
    // server the loop would end and report it as that server's failure.
    if (auto st = UnlessStopped("timestamping"); !st) return std::unexpected(st.error());
    last = token.error();
  }
  return Failf("timestamping[[{}], {}] failed: {}", fmt::join(urls, " "), HashNumber(req.Hash), last.Message());
}

Result<Token> TsClient::Do(const std::string& url, const Request& req, ByteView data) const {
  http::Request hr;
  hr.method = "POST";
  hr.url = url;
  hr.timeout = conf_.Timeout;
  hr.max_reply = conf_.MaxReply;
  // A slow server does not hold a stopping process.
  hr.cancelled = [] { return StopRequested(); };
  // Outlives the branch because the reply is parsed by the same object that produced the request.
  std::optional<TimeStampReq> tsq;
  if (req.Legacy) {
    hr.body = NewLegacyRequest(data);
    hr.headers = {{"Content-Type", "application/octet-stream"}, {"Accept", "application/octet-stream"}};
  } else {
    auto r = NewRequest(req.Hash, data);
    if (!r) return std::unexpected(r.error());
    tsq = std::move(*r);
    hr.body.assign(tsq->der.begin(), tsq->der.end());
    hr.headers = {{"Content-Type", "application/timestamp-query"}, {"Accept", "application/timestamp-reply"}};
  }
  auto opts = http::DefaultOptions();
  opts.user_agent = "Transport";
  opts.follow_redirects = false;
  if (conf_.ConnectTimeout.count() > 0) opts.connect_timeout = conf_.ConnectTimeout;
  http::Client client(opts);
  auto resp = client.Do(hr);
  if (!resp) return Fail(resp.error(), url);
  // With redirects off, a 3xx answer also ends here as a failure, and Timestamp moves on to the
  // next server.
  if (resp->status != 200) return Failf("{}: HTTP {}\n{}", url, resp->status_line, resp->Text());
  const ByteView body = asn1::View(resp->body);
  if (req.Legacy) return ParseLegacyResponse(body, data, conf_.TrustAnchors);
  return tsq->ParseResponse(body, conf_.TrustAnchors);
}

}  // namespace common::tsp
