#pragma once
// Operator installation and authentication of the mirelle stand-in.
//
// "/api/gen_operate_cert" (form: csr, token) issues an operator certificate for the one-time code of the
// state folder's install-token and answers with its DER. The certificate is issued by an operator issuing CA
// whose name holds the word "talvex" (state: operator-issuer.pem/.key, under operator-ca), and is named
// Op1, Op2, ... Every issued certificate is recorded in the state folder (operators.json).
// "/api/operator/test" (form: authcode, operator, timestamp) checks the authentication code of that operator
// over the timestamp text and answers {"err_code":0,"err_msg":"ok"}, or a non-zero err_code with the reason.
#include <string>
#include <string_view>

#include "tools/mirelle-stub/routes.h"

namespace mirelle_stub {

// Checks an authentication code: the lower-case hexadecimal of the operator key's RSA PKCS#1 v1.5 SHA-1
// signature of `payload`, least significant byte first. `operator_name` is the name sent by the client (a
// trailing U+0000 is allowed). Empty result: valid; otherwise the reason it was refused.
std::string CheckAuthCode(const State& state, std::string_view operator_name, std::string_view payload,
                          std::string_view authcode);

// The upper-case SHA-1 thumbprint of the certificate issued to the operator of that name; empty for a name
// no installation made.
std::string OperatorThumbprint(const State& state, std::string_view operator_name);

// Checks a request's Unix time in seconds (decimal, within 5 minutes of the stub's clock); the reason it is
// refused, empty when it is good.
std::string CheckTimestamp(std::string_view timestamp);

}  // namespace mirelle_stub
