/*
 * Wraps OpenSSL's digest, HMAC and Base64 calls behind functions on byte strings. Digests stay
 * binary: md5(), md5OfFile() and hmacSha1() return raw bytes, and the caller picks hex() or
 * base64() to turn them into text, as stringToMD5() does with hex().
 */
#include "zqecg/upload/ZqEncryption.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace zq {

std::optional<std::string> ZqEncryption::stringToMD5(const std::optional<std::string>& text) {
    // Absent and empty differ: an empty text is hashed too and gives 32 characters.
    if (!text) return std::nullopt;
    const Md5 d = md5(*text);
    return hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

ZqEncryption::Md5 ZqEncryption::md5(std::string_view bytes) {
    Md5 out{};
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
}

std::optional<ZqEncryption::Md5> ZqEncryption::md5OfFile(const std::filesystem::path& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
    std::vector<unsigned char> buf(64 * 1024);
    for (;;) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
        // A short read means the end or an error, and ferror() tells which. A file of exactly 64
        // KiB fills the first read; the second returns 0 and ends the loop.
        if (n < buf.size()) {
            if (std::ferror(f.get())) return std::nullopt;
            break;
        }
    }
    Md5 out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) return std::nullopt;
    return out;
}

std::string ZqEncryption::base64(std::string_view bytes) {
    // Each started group of 3 bytes takes 4 characters: 4 bytes give 8. EVP_EncodeBlock also
    // writes a closing zero byte, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string ZqEncryption::hmacSha1(std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), out, &n);
    // n is 20 for SHA-1; the length is passed because the bytes may include zeros.
    return std::string(reinterpret_cast<const char*>(out), n);
}

std::string ZqEncryption::hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // unsigned char keeps c >> 4 within 0 to 15 for bytes from 0x80 up: 0xAF gives "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace zq
