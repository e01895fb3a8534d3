/*
 * Stateless helpers that judge or decode parts of a web request, plus the maker of random tokens.
 * They share no data and need no order of calls; queryValue alone leans on another of them,
 * handing its raw value to percentDecode. Malformed input comes back as false or nullopt.
 * originAllowed merely compares two texts, so whether the host is loopback has to be asked of
 * isLoopbackHostHeader.
 */
#include "zqecg/web/WebSecurity.h"

#include <array>
#include <cstdio>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/ip/address.hpp>

namespace zq::web {

std::string generateToken() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no random source for an access token");
    std::string out;
    char hex[3];
    for (unsigned char b : bytes) {
        // The zero padding keeps byte 0x0a as "0a", so 16 bytes give 32 digits; hex holds two
        // digits and the NUL.
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}

bool tokenMatches(std::string_view given, std::string_view expected) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> a{}, b{};
    SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), a.data());
    SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b.data());
    // Two empty texts have equal digests, so an empty expected token must be refused separately.
    return !expected.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    // Parses without a name lookup; with ec, unparsable text yields false instead of an exception.
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    return !ec && address.is_loopback();
}

bool isLoopbackHostHeader(std::string_view h, unsigned short port) {
    std::string_view name = h, portText;
    if (!h.empty() && h.front() == '[') {
        const auto close = h.find(']');
        if (close == std::string_view::npos) return false;
        // For "[::1]:8080" close is 4, so name takes three characters, "::1", and rest is ":8080".
        name = h.substr(1, close - 1);
        const auto rest = h.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            portText = rest.substr(1);
        }
    } else if (const auto colon = h.rfind(':'); colon != std::string_view::npos) {
        name = h.substr(0, colon);
        portText = h.substr(colon + 1);
    }
    // The port is compared as text, so "08080" does not match 8080.
    if (portText.empty() ? port != 80 : portText != std::to_string(port)) return false;
    return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

bool originAllowed(std::string_view origin, std::string_view hostHeader) {
    if (origin.empty()) return true;
    // The size test comes first so that substr(7) cannot throw on a short origin.
    return origin.size() == 7 + hostHeader.size() && origin.substr(0, 7) == "http://" && origin.substr(7) == hostHeader;
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 rejects it.
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            c = ' ';
        }
        // Tested after decoding, so it catches a raw NUL as well as "%00".
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        // The first matching pair decides, even if its value fails to decode. The key is compared
        // undecoded.
        if (pair.substr(0, eq) == key) return percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

}  // namespace zq::web
