#pragma once
// What both remote signers (mirelle and pellion) do with a server's reply before the pipeline embeds it: it
// must be a signature that verifies, made with a certificate the user asked for (each signer of a dual reply),
// over exactly what was sent. JAR and APK replies are checked the same way by their handlers when embedded,
// where the signature file they cover is at hand.
#include <string>

#include "common/error.h"

namespace pipeline {
class BaseFile;
}

namespace talvex::command {

// The reply of a digest request for `f` (IndirectData, Type and Cryptohash set), `cert_hash` being the
// user's --cert_hash. Authenticode formats (PE, installer, cabinet) must carry our indirect data; a PDF
// signature must be detached over our digest with our algorithm. Returns the bytes to embed: the signature
// without any zero padding the server put after it (JAR and APK replies as they came).
common::Result<std::string> CheckDigestReply(const pipeline::BaseFile& f, std::string reply,
                                             const std::string& cert_hash);

// The reply for a catalog sent whole (`f.Content`): the signed catalog, its signature verifying, by a
// certificate asked for, over the trust list that was sent. Returns the catalog without zero padding after it.
common::Result<std::string> CheckCatalogReply(const pipeline::BaseFile& f, std::string reply,
                                              const std::string& cert_hash);

}  // namespace talvex::command
