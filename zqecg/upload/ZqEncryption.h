#pragma once
// ZqEncryption: the digests the uploader needs (OpenSSL): MD5 of a text for archive names,
// MD5 of a file for Content-MD5 (read in pieces, never wholly into memory), Base64, and the
// HMAC-SHA1 of request signing.
//
// Threading: stateless, safe from any thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zq {

class ZqEncryption {
public:
    ZqEncryption() = delete;

    using Md5 = std::array<std::uint8_t, 16>;

    // The MD5 of the text's bytes (UTF-8) as 32 lowercase hexadecimal characters; an absent
    // text gives an absent result.
    static std::optional<std::string> stringToMD5(const std::optional<std::string>& text);
    static Md5 md5(std::string_view bytes);
    // The MD5 of a file's bytes, read in 64 KiB pieces; nullopt when it cannot be read.
    static std::optional<Md5> md5OfFile(const std::filesystem::path& path);
    static std::string base64(std::string_view bytes);
    static std::string hmacSha1(std::string_view key, std::string_view message);
    static std::string hex(std::string_view bytes);
};

}  // namespace zq
