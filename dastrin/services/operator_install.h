#pragma once
// Installing the operator credential of a remote platform (the settings service's InstallOperator; the
// certificate service's InstallShareCert takes the pellion one when no operator is installed yet). Failures are
// the services' own messages; the installation token, and any URL holding it, never reaches the log.
#include <filesystem>
#include <string>

#include "common/error.h"

namespace dastrin::services {

// pellion: a new RSA key and a request in the name of the current user; the server's certificate for it must
// hold that key; both are imported (key not exportable) through a PKCS#12 made for this import alone (AES-256
// with PBKDF2 under a one-time password of six random digits, neither kept); then the Pellion entry, the audit
// row, and the command poller.
common::Status InstallPellionOperator(const std::string& addr, const std::string& token);

// mirelle: `url` is the platform's installation address "http(s)://host[:port]/a/b/TOKEN"; talvex of `bin`
// installs the operator ("talvex install", which stores the certificate in the user's MY store); the newest
// certificate whose issuer names talvex becomes the Mirelle entry's operator, then the audit row. An https
// address stays https.
common::Status InstallMirelleOperator(const std::filesystem::path& bin, const std::string& url);

// The name the pellion request carries: the user's display name, else the login name, else empty.
std::string CurrentUserName();

}  // namespace dastrin::services
