#pragma once
// An independent Signature Version 4 check, as AWS does it on its side, for loopback
// stand-ins of AWS services: recomputes the signature of a recorded request from the
// credentials and compares it with the one in its Authorization header.

#include <optional>
#include <string>

#include "http_server.hpp"

namespace varnelo::test {

// The SHA-256 of `data` in lower-case hex, computed with OpenSSL.
std::string sha256_hex(const std::string& data);

// The parts of an "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=..." header.
struct SigV4Authorization {
  std::string key_id, date, region, service, signed_headers, signature;
};

// Reads an Authorization header value; nothing when it is not of that form.
std::optional<SigV4Authorization> sigv4_parse_authorization(const std::string& value);

// The signature the service would compute for `request` under `auth` with `secret`.
std::string sigv4_expected_signature(const RecordedRequest& request, const SigV4Authorization& auth,
                                     const std::string& secret);

// Whether `request` is signed by these credentials for `service` in `region`.
bool sigv4_signed_correctly(const RecordedRequest& request, const std::string& key_id, const std::string& secret,
                            const std::string& region = "us-east-1", const std::string& service = "ce");

}  // namespace varnelo::test
