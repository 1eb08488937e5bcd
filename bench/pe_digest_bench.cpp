// Runs the PE digest pass the signer uses (Authenticode digest, whole-file MD5 and SHA-1, copy of the signed
// data into a temporary output file beside --out, flushed to disk) over one file and prints the results and
// the time taken.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "common/atomic_file.h"
#include "common/hex.h"
#include "common/pe/pe.h"

int main(int argc, char** argv) {
  std::string hash = "sha256", out, in;
  common::pe::DigestPassOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--hash") hash = next();
    else if (a == "--out") out = next();
    else if (a == "--chunk-kib") opts.chunk_size = std::stoul(next()) * 1024;
    else if (a == "--slots") opts.slots = std::stoul(next());
    else in = a;
  }
  if (in.empty()) {
    std::fprintf(stderr, "usage: pe-digest-bench [--hash sha256] [--out PATH] [--chunk-kib N] [--slots N] FILE\n");
    return 2;
  }
  opts.md = EVP_get_digestbyname(hash.c_str());
  opts.whole_file_hashes = true;
  int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(in.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto h = common::pe::ReadHeader(fd);
  if (!h) {
    std::fprintf(stderr, "%s\n", h.error().Message().c_str());
    return 1;
  }
  std::optional<common::AtomicFile> tmp;
  if (!out.empty()) {
    auto f = common::AtomicFile::Create(out);
    if (!f) {
      std::fprintf(stderr, "%s\n", f.error().Message().c_str());
      return 1;
    }
    tmp.emplace(std::move(*f));
    opts.out_fd = tmp->fd();
  }
  auto r = common::pe::DigestPass(fd, *h, opts);
  // As a signer's commit does: the output reaches the disk before it replaces anything.
  if (r && tmp) ::fsync(tmp->fd());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  std::printf("authenticode %s %s\nmd5 %s\nsha1 %s\nseconds %.3f\n", hash.c_str(), common::HexLower(r->digest).c_str(),
              r->md5_hex.c_str(), r->sha1_hex.c_str(), secs);
  return 0;  // the temporary output is dropped
}
