#pragma once
// Entry point of Apple code signing through mirelle: a single Mach-O file (thin or fat) or script is signed in
// place, or into the session's `out` path when that names another file (the input then stays as it was);
// a macOS or iOS bundle is sealed and signed as a copy that replaces it only once everything worked,
// and an iOS bundle is also packed at the session's `out` path. The session carries everything the run needs.
#include <string>

#include "common/error.h"
#include "talvex/macho/sig.h"

namespace macho::machosrv {

// Signs `in` with the certificate mirelle knows as `cert_hash`, through `session`'s remote signer.
common::Status Sign(Session& session, const std::string& in, const std::string& cert_hash);

}  // namespace macho::machosrv
