// Seeds for the SIGN_START content target: packages as the server writes them, keys in other cases, nulls.
#include <string>
#include <vector>

namespace {
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
}  // namespace

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  return {
      Bytes(R"({"cert_sha1":"64F71F7707CC5C03BFCFD07AC214C7D7B67DA778","signature":"q83vASNFZ4mrze8BI0VniavN7wEjRWeJq83vASNFZ4k=",)"
            R"("hash_algo":"sha256","file_name":"app.exe","operator_name":"Pellion Operator 1",)"
            R"("operator_sha1":"A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1"})"),
      Bytes(R"({"CERT_SHA1":"ab","Signature":"AAECAwQFBgcICQoLDA0ODxAREhM=","HASH_ALGO":"sha1","extra":[1,2,{"x":null}]})"),
      Bytes(R"({"file_name":"\u0041\ud83d\ude00\n","operator_name":null,"signature":null})"),
      Bytes("null"),
      Bytes(R"([{"cert_sha1":"x"}])"),
  };
}
