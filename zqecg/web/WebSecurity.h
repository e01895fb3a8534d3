#pragma once
// The live monitor's checks on what a request brings: the access token (compared in constant
// time), whether an address is loopback, the Host and Origin a browser sends (so that another
// web site, or a DNS name rebound to 127.0.0.1, cannot drive a monitor without a token), the
// percent-decoding of a path segment, and the record name a request may name.
#include <optional>
#include <string>
#include <string_view>

namespace zq::web {

// A new access token: 32 hex digits from the system's random source. Throws std::runtime_error
// when there is none.
std::string generateToken();

// Whether given equals expected, taking the same time whatever the texts hold (both are hashed
// with SHA-256 and the digests compared with CRYPTO_memcmp, so not even the length leaks).
bool tokenMatches(std::string_view given, std::string_view expected);

// Whether host (an IP address text; "localhost" counts) is a loopback address.
bool isLoopbackHost(std::string_view host);

// Whether a request's Host header names the loopback server on port: 127.0.0.1:PORT,
// localhost:PORT or [::1]:PORT (the port may be left out only for port 80).
bool isLoopbackHostHeader(std::string_view hostHeader, unsigned short port);

// Whether an Origin header (absent: empty) may drive the server reached under hostHeader: none
// sent (not a browser's cross-site request), or exactly http://HOST.
bool originAllowed(std::string_view origin, std::string_view hostHeader);

// A path segment percent-decoded once ('+' stays '+' unless plusIsSpace, as in a query);
// nullopt for a broken escape or a NUL.
std::optional<std::string> percentDecode(std::string_view segment, bool plusIsSpace = false);

// The value of key in a query string ("a=1&token=x"), percent-decoded; nullopt when absent.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);

}  // namespace zq::web
