#include "talvex/macho/machosrv.h"

#include <spdlog/spdlog.h>

#include "talvex/formats/i18n/ui18n.h"

namespace macho::machosrv {

using common::Fail;
using talvex::ui18n::Tr;

common::Status Sign(Session& session, const std::string& in, const std::string& cert_hash) {
  if (auto s = session.Init(cert_hash); !s) return Fail(s.error(), Tr(2126));
  auto a = app::Init(in, "");
  if (!a) return Fail(a.error(), Tr(2127));
  spdlog::debug("filetype: {}", a->Type);
  if (a->Type == kTypeSingleFile) {
    auto r = session.Sign(in, "", "", std::nullopt);
    if (!r) return Fail(Tr(2128, r.error().Message()));
    spdlog::debug("{}", Tr(2008));
    return {};
  }
  return Fail(Tr(2129) + ": 不支持的文件类型");
}

}  // namespace macho::machosrv
