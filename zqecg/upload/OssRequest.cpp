/*
 * Builds a signed PUT for an object store out of an endpoint, a key pair and a description of the
 * object. parseOssEndpoint comes first and decides between path-style and virtual-hosted URLs;
 * ossPutRequest then joins the URL, the headers and the signature over those same headers. Nothing
 * is sent and the body file is not opened here: the request carries just its path.
 */
#include "zqecg/upload/OssRequest.h"

#include <arpa/inet.h>

#include <cstdio>
#include <ctime>

#include "zqecg/upload/ZqEncryption.h"

namespace zq {
namespace {

// IPv6 hosts arrive in brackets, which inet_pton does not accept, so they are taken off a copy.
// The whole text must be an address: "10.0.0.7.example.com" is none. The 16 bytes of buf are the
// size of an IPv6 address, the larger of the two.
bool isIpAddress(const std::string& host) {
    unsigned char buf[16];
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Object keys in URLs: unreserved characters and '/' as they are, the rest %XX.
std::string encodeKey(const std::string& key) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a negative char would give an index outside hexDigits. Byte 0xE5
    // becomes "%E5", as 0xE5 >> 4 is 14 and 0xE5 & 15 is 5.
    for (unsigned char c : key) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hexDigits[c >> 4];
            out += hexDigits[c & 15];
        }
    }
    return out;
}

}  // namespace

std::optional<OssEndpoint> parseOssEndpoint(const std::string& endpoint) {
    OssEndpoint e;
    std::string rest = endpoint;
    if (auto p = rest.find("://"); p != std::string::npos) {
        e.scheme = lower(rest.substr(0, p));
        rest = rest.substr(p + 3);
    } else {
        e.scheme = "https";
    }
    if (e.scheme != "http" && e.scheme != "https") return std::nullopt;
    // Cut before the checks below, so an '@' or ':' in a path or query is not taken for
    // credentials or a port.
    if (auto p = rest.find_first_of("/?#"); p != std::string::npos) rest = rest.substr(0, p);
    if (rest.find('@') != std::string::npos) return std::nullopt;  // no credentials in the URL
    // Bracketed hosts need their own branch, since the colons inside "[::1]" would otherwise be
    // taken for the start of a port.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        // The brackets stay in the host, because the URL needs them too.
        e.host = rest.substr(0, close + 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return std::nullopt;
            e.port = rest.substr(close + 2);
        }
    } else if (auto p = rest.rfind(':'); p != std::string::npos) {
        e.host = rest.substr(0, p);
        e.port = rest.substr(p + 1);
    } else {
        e.host = rest;
    }
    e.host = lower(e.host);
    if (e.host.empty()) return std::nullopt;
    // An empty port passes: "localhost:" is treated like "localhost".
    for (char c : e.port)
        if (c < '0' || c > '9') return std::nullopt;
    // A bucket can be put in front of a host name as a subdomain, but not in front of an address.
    e.pathStyle = e.host == "localhost" || isIpAddress(e.host);
    return e;
}

std::string ossStringToSign(const std::string& verb, const OssPutObject& put) {
    // An empty field still leaves its line break, so the lines keep their places.
    std::string s = verb + "\n" + put.contentMd5 + "\n" + put.contentType + "\n" + put.date + "\n";
    // std::map keeps the names sorted.
    for (const auto& [name, value] : put.ossHeaders) s += lower(name) + ":" + value + "\n";
    // The key goes in unencoded, although the URL carries it through encodeKey.
    s += "/" + put.bucket + "/" + put.key;
    return s;
}

std::string ossSignature(const std::string& secret, const std::string& stringToSign) {
    // The HMAC enters Base64 as 20 raw bytes, not as hex text, which gives 28 characters.
    return ZqEncryption::base64(ZqEncryption::hmacSha1(secret, stringToSign));
}

std::string ossObjectURL(const OssEndpoint& e, const std::string& bucket, const std::string& key) {
    const std::string port = e.port.empty() ? "" : ":" + e.port;
    if (e.pathStyle) return e.scheme + "://" + e.host + port + "/" + bucket + "/" + encodeKey(key);
    return e.scheme + "://" + bucket + "." + e.host + port + "/" + encodeKey(key);
}

HttpRequest ossPutRequest(const OssEndpoint& endpoint, const std::string& accessKeyId, const std::string& secret,
                          const OssPutObject& put, const std::filesystem::path& bodyFile) {
    HttpRequest r;
    r.method = "PUT";
    r.url = ossObjectURL(endpoint, put.bucket, put.key);
    r.bodyFile = bodyFile;
    // Content-MD5 is copied from put and not computed from bodyFile, so the caller must have set
    // it for that very file. Type, date and the x-oss- headers are signed as well; changing one
    // afterwards makes the signature wrong.
    r.headers.emplace_back("Content-MD5", put.contentMd5);
    r.headers.emplace_back("Content-Type", put.contentType);
    r.headers.emplace_back("Date", put.date);
    for (const auto& [name, value] : put.ossHeaders) r.headers.emplace_back(name, value);
    r.headers.emplace_back("Authorization",
                           "OSS " + accessKeyId + ":" + ossSignature(secret, ossStringToSign("PUT", put)));
    return r;
}

std::string httpDate(long long secondsSince1970) {
    // Fixed English names, indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), because
    // strftime would use the names of the current locale.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(secondsSince1970);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace zq
