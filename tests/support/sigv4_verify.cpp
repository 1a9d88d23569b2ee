/*
 * Checks AWS Signature Version 4 headers for tests. sigv4_parse_authorization splits an
 * Authorization value into its credential scope, signed header list and signature.
 * sigv4_expected_signature rebuilds the canonical request and the string to sign from a
 * RecordedRequest, then derives the signature with OpenSSL HMAC-SHA256. sigv4_signed_correctly
 * joins the two. The anonymous helpers give raw HMAC bytes, lower-case hex and plain splitting.
 */
#include "sigv4_verify.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace varnelo::test {
namespace {

// Writes two digits per byte, high nibble first: 0x3f gives "3f", so a 32-byte digest becomes 64
// characters.
std::string hex(const unsigned char* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Returns the raw digest bytes, not hex, because each step of the signing-key chain uses the
// previous output as its key.
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
  return std::string(reinterpret_cast<char*>(out), length);
}

// getline drops a trailing empty piece but keeps inner ones: "a;b;" gives two parts, "a;;b" gives
// three, and "" gives none.
std::vector<std::string> split(const std::string& s, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

}  // namespace

std::string sha256_hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return hex(digest, sizeof digest);
}

std::optional<SigV4Authorization> sigv4_parse_authorization(const std::string& value) {
  const std::string prefix = "AWS4-HMAC-SHA256 ";
  // rfind at position 0 is a prefix test, so any value not starting with the algorithm name and a
  // blank is rejected.
  if (value.rfind(prefix, 0) != 0) return std::nullopt;
  SigV4Authorization auth;
  for (std::string item : split(value.substr(prefix.size()), ',')) {
    // Strips the blanks that follow each comma. An item without '=' rejects the whole header, and
    // keys other than the three handled are ignored.
    item.erase(0, item.find_first_not_of(' '));
    auto equals = item.find('=');
    if (equals == std::string::npos) return std::nullopt;
    std::string key = item.substr(0, equals), val = item.substr(equals + 1);
    if (key == "Credential") {
      // The scope must have exactly five parts ending in aws4_request, as in
      // "KEY/DATE/us-east-1/ce/aws4_request".
      auto scope = split(val, '/');
      if (scope.size() != 5 || scope[4] != "aws4_request") return std::nullopt;
      auth.key_id = scope[0];
      auth.date = scope[1];
      auth.region = scope[2];
      auth.service = scope[3];
    } else if (key == "SignedHeaders") {
      auth.signed_headers = val;
    } else if (key == "Signature") {
      auth.signature = val;
    }
  }
  return auth;
}

std::string sigv4_expected_signature(const RecordedRequest& request, const SigV4Authorization& auth,
                                     const std::string& secret) {
  // The path is everything before '?'. Query pairs are sorted as whole strings and rejoined, so
  // "b=2&a=1" becomes "a=1&b=2".
  std::string path = request.target.substr(0, request.target.find('?'));
  std::string query;
  if (auto mark = request.target.find('?'); mark != std::string::npos) {
    auto pairs = split(request.target.substr(mark + 1), '&');
    std::sort(pairs.begin(), pairs.end());
    for (std::size_t i = 0; i < pairs.size(); ++i) query += (i ? "&" : "") + pairs[i];
  }
  std::string headers;
  // Writes one "name:value" line per signed header in the listed order; a header the request lacks
  // gives an empty value.
  for (const std::string& name : split(auth.signed_headers, ';')) {
    headers += name + ":" + request.header(name).value_or("") + "\n";
  }
  // Joins the method, path, query, header lines, signed header list and body hash. The header
  // lines end in their own line break, so an empty line follows them.
  std::string canonical = request.method + "\n" + path + "\n" + query + "\n" + headers + "\n" +
                          auth.signed_headers + "\n" + sha256_hex(request.body);
  std::string amz_date = request.header("X-Amz-Date").value_or("");
  std::string scope = auth.date + "/" + auth.region + "/" + auth.service + "/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical);
  // The key chain starts from "AWS4" plus the secret and narrows it by date, region, service and
  // the fixed terminator, in that order.
  std::string key = hmac("AWS4" + secret, auth.date);
  key = hmac(key, auth.region);
  key = hmac(key, auth.service);
  key = hmac(key, "aws4_request");
  std::string signature = hmac(key, to_sign);
  return hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
}

bool sigv4_signed_correctly(const RecordedRequest& request, const std::string& key_id, const std::string& secret,
                            const std::string& region, const std::string& service) {
  // A missing header parses as "" and fails the prefix test. Because && stops early, the signature
  // is recomputed only after parsing succeeds and the key id, region and service all match.
  auto auth = sigv4_parse_authorization(request.header("Authorization").value_or(""));
  return auth && auth->key_id == key_id && auth->region == region && auth->service == service &&
         auth->signature == sigv4_expected_signature(request, *auth, secret);
}

}  // namespace varnelo::test
