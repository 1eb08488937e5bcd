// Compiled by the build-time checks: each BAD_* case must be refused by the compiler, GOOD must compile.
#include "talvex/formats/i18n/message.h"
#include "talvex/formats/i18n/ui18n.h"

std::string Use() {
#if defined(BAD_ID)
  return talvex::ui18n::Tr(1403);
#elif defined(BAD_ARGS)
  return talvex::ui18n::Tr(1406);
#elif defined(EXTRA_ARGS)
  return talvex::ui18n::Tr(2008, "x");
#elif defined(BAD_KEY)
  return talvex::message::Message("MD5、SHA1写入失败").Tr();
#else
  return talvex::ui18n::Tr(1406, "x") + talvex::message::Message("MD5、SHA1写入失败 ").Tr();
#endif
}
