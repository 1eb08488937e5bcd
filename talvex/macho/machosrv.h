#pragma once
// Entry point of Apple code signing: a single Mach-O file (thin or fat) or script is signed in place
// through mirelle; the session object carries everything the run needs.
#include <string>

#include "common/error.h"
#include "talvex/macho/sig.h"

namespace macho::machosrv {

// Signs `in` with the certificate mirelle knows as `cert_hash`, through `session`'s remote signer.
common::Status Sign(Session& session, const std::string& in, const std::string& cert_hash);

}  // namespace macho::machosrv
