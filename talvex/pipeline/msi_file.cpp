#include <fcntl.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "common/asn1/asn1.h"
#include "common/byteio.h"
#include "common/cfb/cfb.h"
#include "common/fanout_read.h"
#include "common/hex.h"
#include "common/md5_sha1.h"
#include "common/msi/msi.h"
#include "common/test_hold.h"
#include "talvex/formats/i18n/message.h"
#include "talvex/pipeline/package_files.h"

namespace pipeline {

namespace {

using talvex::message::Message;

}  // namespace

common::Result<std::string> MsiFile::calcDigest() {
  if (auto s = Base.OpenOutput(); !s) return std::unexpected(s.error());
  const int out = Base.OutputFile->fd();
  const uint64_t size = static_cast<uint64_t>(Base.Size);
  // The copy is laid out at its full size first: the digest opens it while it is being written.
  if (auto s = Base.OutputFile->Truncate(size); !s) return std::unexpected(s.error());

  // One read of the file in its own order gives the whole-file hashes and writes the copy the signature
  // streams are then written into; the digest walks the streams in name order over that copy, each read
  // waiting until the copy holds its bytes. So the digest is over exactly the bytes of the output, even when
  // another program writes to the input meanwhile. Reads ahead of the copy (the sector tables, the
  // directory and the short streams usually lie at the end, where the walk would wait for the whole copy)
  // are taken from the input, up to kEarlyBytes in all, and checked against the copy once it is complete.
  struct Progress {
    std::mutex mu;
    std::condition_variable moved;
    uint64_t copied = 0;
    bool ended = false;
    bool opened = false;  // the walk has read the tables and the directory
  } progress;
  struct EarlyRead {
    uint64_t offset;
    std::string bytes;
  };
  constexpr uint64_t kEarlyBytes = 16u << 20;
  std::vector<EarlyRead> early;  // the walker's until it is joined
  uint64_t early_bytes = 0;      // the walker's
  std::atomic<bool> walk_failed = false;
  bool stopped_by_walk = false;
  auto read_at = [&](void* buf, size_t len, uint64_t off) -> common::Result<size_t> {
    len = static_cast<size_t>(std::min<uint64_t>(len, off < size ? size - off : 0));
    const uint64_t end = off + len;
    std::unique_lock lock(progress.mu);
    if (progress.copied < end && early_bytes + len <= kEarlyBytes) {
      lock.unlock();
      auto n = common::PReadUpTo(Base.InFile, buf, len, off);
      if (n) {
        early.push_back({off, std::string(static_cast<const char*>(buf), *n)});
        early_bytes += *n;
      }
      return n;
    }
    progress.moved.wait(lock, [&] { return progress.copied >= end || progress.ended; });
    if (progress.copied < end) return common::Fail("the copy of the package ended early");
    lock.unlock();
    return common::PReadUpTo(out, buf, len, off);
  };
  std::optional<common::Error> open_error;
  common::Result<std::string> digest = common::Fail("the digest did not run");
  std::thread walker([&] {
    auto doc = common::cfb::ComDoc::ReadFile(out, read_at);
    {
      std::lock_guard lock(progress.mu);
      progress.opened = true;
    }
    progress.moved.notify_all();
    if (!doc) {
      open_error = doc.error();
      walk_failed = true;
      return;
    }
    digest = common::msi::Digest(*doc, Base.Cryptohash, true, &metadata_digest_);
    if (!digest) walk_failed = true;
  });
  common::Md5Sha1 whole;
  std::vector<common::ChunkConsumer> consumers;
  whole.AddTo(consumers);
  consumers.push_back([&](uint64_t off, std::span<const uint8_t> c) -> common::Status {
    // A package the digest refused is not copied to its end.
    if (walk_failed) {
      stopped_by_walk = true;
      return common::Fail("the digest failed");
    }
    if (auto st = common::PWriteAll(out, c.data(), c.size(), off); !st) return st;
    {
      std::lock_guard lock(progress.mu);
      progress.copied = off + c.size();
    }
    progress.moved.notify_all();
    return {};
  });
  // Test switch: with TALVEX_READ_AHEAD_HOLD naming a folder, the copy starts only once the walk has read the
  // tables and the directory ahead of it and a test has changed what it likes meanwhile.
  if (const char* hold = std::getenv("TALVEX_READ_AHEAD_HOLD"); hold && *hold) {
    std::unique_lock lock(progress.mu);
    progress.moved.wait_for(lock, std::chrono::seconds(30), [&] { return progress.opened; });
    lock.unlock();
    common::HoldIfAsked("TALVEX_READ_AHEAD_HOLD");
  }
  auto hashed = common::FanOutRead(Base.InFile, size, consumers, {.slots = 8});
  {
    std::lock_guard lock(progress.mu);
    progress.ended = true;
  }
  progress.moved.notify_all();
  walker.join();
  // A read that failed first fails the digest too (its reads wait for the copy): its own error is told.
  if (!hashed && !stopped_by_walk) return std::unexpected(hashed.error());
  if (open_error) return std::unexpected(*open_error);
  if (!digest) return common::Fail(digest.error(), "digest msi tar fail");
  if (!hashed) return std::unexpected(hashed.error());
  // What the walk read ahead of the copy must be what the copy holds.
  std::string again;
  for (const auto& e : early) {
    again.resize(e.bytes.size());
    auto n = common::PReadUpTo(out, again.data(), again.size(), e.offset);
    if (!n) return std::unexpected(n.error());
    if (*n != e.bytes.size() || again != e.bytes) return common::Fail("the input changed while it was signed");
  }
  std::string md5, sha1;
  if (!whole.Finish(md5, sha1)) return common::Fail("fail to calculate digest: digest final failed");
  KeepHashes(std::move(md5), std::move(sha1));
  digested_ = true;
  spdlog::debug("msi dgst: {}", common::HexLower(*digest));
  return std::move(*digest);
}

common::Result<std::string> MsiFile::getIndirectData(const std::string& digest) {
  auto d = common::msi::IndirectData(Base.Cryptohash, common::asn1::View(digest));
  if (d) spdlog::debug("IndirectData: {}", common::HexLower(*d));
  return d;
}

common::Status MsiFile::fillSig(const std::string& signature) {
  if (!digested_ || !Base.OutputFile) return common::Fail("the package has not been digested");
  // The copy made while digesting is changed; the output is replaced only once it is complete.
  auto doc = common::cfb::ComDoc::WriteFile(Base.OutputFile->fd());
  if (!doc) return std::unexpected(doc.error());
  spdlog::debug("msi prehash: {}", common::HexLower(metadata_digest_));
  if (auto s = common::msi::EmbedSignature(*doc, common::asn1::View(signature), metadata_digest_); !s) {
    return std::unexpected(Message("输出文件写入发生错误").Wrap(s.error()));
  }
  if (auto s = CommitOutput(); !s) {
    return std::unexpected(Message("输出文件写入发生错误").Wrap(s.error()));
  }
  return {};
}

}  // namespace pipeline
