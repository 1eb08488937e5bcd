#include "talvex/macho/machosrv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>

#include <spdlog/spdlog.h>

#include "common/atomic_file.h"
#include "common/zip/io.h"
#include "talvex/formats/i18n/ui18n.h"
#include "talvex/macho/rules.h"
#include "talvex/macho/seal.h"
#include "talvex/macho/staging.h"
#include "talvex/macho/zip.h"

namespace macho::machosrv {

using common::Error;
using common::Fail;
using talvex::ui18n::Tr;
namespace fs = std::filesystem;

namespace {

// A fresh sibling name for the staging copy and the backup of a bundle.
fs::path Sibling(const fs::path& p, const char* what) {
  std::random_device rd;
  return p.parent_path() / fmt::format(".{}.talvex-{}-{:08x}", p.filename().string(), what, rd());
}

// True when `p` is `dir` or lies inside it, links and ".." resolved as far as the path exists.
bool Within(const fs::path& p, const fs::path& dir) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(fs::absolute(p, ec), ec), d = fs::weakly_canonical(dir, ec);
  if (ec) return true;  // what cannot be resolved is not trusted to lie elsewhere
  const std::string as = a.string(), ds = d.string();
  return as == ds || (as.size() > ds.size() && as.starts_with(ds) && (ds.ends_with('/') || as[ds.size()] == '/'));
}

// Where a single file's signed form goes: empty (over the input) without an output or with one that names
// the input itself (the same file, or the same path once links and ".." are resolved).
std::string SingleFileOutput(const std::string& in, const std::string& out) {
  if (out.empty()) return {};
  struct stat a {}, b {};
  if (::stat(in.c_str(), &a) == 0 && ::stat(out.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    return {};
  std::error_code ec;
  const fs::path ci = fs::weakly_canonical(fs::absolute(in, ec), ec), co = fs::weakly_canonical(fs::absolute(out, ec), ec);
  if (!ec && ci == co) return {};
  return out;
}

// Seals and signs the bundle at `dir` (already classified as `a`).
common::Status SealBundle(Session& session, const RuleSet& set, const app::AppFile& a, staging::Table& known) {
  auto r = seal::Make(session, set, a.BundlePath, a.CDResPath, a.ExecFileName, a.InfosPath, false, &known);
  if (!r) {
    spdlog::error("{}", Tr(1615, r.error().Message()));
    return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

common::Status Sign(Session& session, const std::string& in, const std::string& cert_hash) {
  if (auto s = session.Init(cert_hash); !s) return Fail(s.error(), Tr(2126));
  auto a = app::Init(in, "");
  if (!a) return Fail(a.error(), Tr(2127));
  spdlog::debug("filetype: {}", a->Type);
  if (a->Type == kTypeSingleFile) {
    auto r = session.Sign(in, "", "", std::nullopt, SingleFileOutput(in, session.options().out));
    if (!r) return Fail(Tr(2128, r.error().Message()));
    spdlog::debug("{}", Tr(2008));
    return {};
  }
  auto set = InitCodeResourcesRulesBuilder(a->Type);
  if (!set) return Fail(set.error(), Tr(2129));

  // The bundle is signed as a copy beside it and swapped in only when everything succeeded, so a failure
  // part-way leaves the input bundle as it was.
  std::error_code ec;
  fs::path input = fs::absolute(in, ec);
  while (input.has_filename() == false && input.has_parent_path() && input != input.root_path())
    input = input.parent_path();
  // A bundle named through a symbolic link is signed where the link leads: that one link is resolved here,
  // and the link stays as it was. Links inside the bundle are never followed.
  if (fs::is_symlink(fs::symlink_status(input, ec))) {
    fs::path real = fs::canonical(input, ec);
    if (ec) return Fail(Error("cannot resolve " + input.string() + ": " + ec.message()), Tr(2127));
    input = std::move(real);
  }

  // An iOS bundle is also packed at --out: that path must be one we can write and must not lie in the bundle
  // (packing would read its own output, and a failed run's clean-up would delete the bundle). Both are
  // settled before anything changes.
  std::optional<common::AtomicFile> package;
  if (a->Type == kTypeIosBundle) {
    auto refuse = [](Error e) -> common::Status {
      spdlog::error("{}", Tr(2130, e.Message()));
      return std::unexpected(std::move(e));
    };
    const std::string& out = session.options().out;
    if (out.empty()) return refuse(common::SysError("open " + out, ENOENT));
    if (Within(out, input))
      return refuse(Error(fmt::format("the output {} is the bundle {} or lies inside it", out, input.string())));
    auto f = common::AtomicFile::Create(out, 0644, /*keep_mode=*/true);
    if (!f) return refuse(f.error());
    package.emplace(std::move(*f));
  }

  // The copy keeps the bundle's own name (its extension decides its kind), inside a hidden folder beside it.
  const fs::path stage_dir = Sibling(input, "staging"), staging = stage_dir / input.filename(),
                 backup = stage_dir / ".previous", undone = stage_dir / ".undone";
  if (!fs::create_directory(stage_dir, ec) || ec) return Fail(Error("cannot make " + stage_dir.string()), Tr(2127));
  // The copy is as large as the bundle: a signal must not leave it behind (nor a pile of them over runs).
  std::optional<common::RemoveTreeOnSignal> on_signal(std::in_place, stage_dir);
  // Every file is hashed as it is copied; the seal and the package take those digests.
  auto known = staging::Copy(input, staging);
  if (!known) {
    fs::remove_all(stage_dir, ec);
    return Fail(Error("cannot copy the bundle: " + known.error().Message()), Tr(2127));
  }
  auto signed_copy = [&]() -> common::Status {
    auto sa = app::Init(staging.string(), "");
    if (!sa) return Fail(sa.error(), Tr(2127));
    if (auto s = SealBundle(session, *set, *sa, *known); !s) return s;
    if (package) {
      common::zip::FdWriter w(package->fd());
      if (auto s = zip::Pack(w, staging, *known); !s) {
        spdlog::error("{}", Tr(2130, s.error().Message()));
        return s;
      }
    }
    return {};
  }();
  if (!signed_copy) {
    fs::remove_all(stage_dir, ec);
    return signed_copy;
  }
  // From here the hidden folder holds the user's bundle until the swap is complete.
  on_signal.reset();
  if (::rename(input.c_str(), backup.c_str()) != 0) {
    const int err = errno;
    fs::remove_all(stage_dir, ec);
    return std::unexpected(common::SysError("replace " + input.string(), err));
  }
  if (::rename(staging.c_str(), input.c_str()) != 0) {
    const int err = errno;
    ::rename(backup.c_str(), input.c_str());
    fs::remove_all(stage_dir, ec);
    return std::unexpected(common::SysError("replace " + input.string(), err));
  }
  if (package) {
    // The package is the last thing to appear; if it cannot, the bundle goes back to what it was.
    if (auto s = package->Commit(common::AtomicFile::Flush::kWhenReplacing); !s) {
      spdlog::error("{}", Tr(2130, s.error().Message()));
      if (::rename(input.c_str(), undone.c_str()) == 0) ::rename(backup.c_str(), input.c_str());
      fs::remove_all(stage_dir, ec);
      return s;
    }
  }
  // Only the replaced bundle is left in it.
  on_signal.emplace(stage_dir);
  staging::RemoveTree(stage_dir);
  spdlog::debug("{}", Tr(2008));
  return {};
}

}  // namespace macho::machosrv
