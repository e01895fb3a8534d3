#pragma once
// Object put requests for Alibaba Cloud OSS, signed with the access key pair (the OSS header
// signature):
//
//   StringToSign  = VERB "\n" Content-MD5 "\n" Content-Type "\n" Date "\n"
//                   CanonicalizedOSSHeaders CanonicalizedResource
//   Authorization = "OSS " AccessKeyId ":" Base64(HMAC-SHA1(AccessKeySecret, StringToSign))
//
// CanonicalizedOSSHeaders are the x-oss- headers, names in lower case, sorted by name, each as
// "name:value\n"; CanonicalizedResource is "/bucket/key". For an endpoint whose host is an IP
// address or localhost the URL is path-style (scheme://host[:port]/bucket/key); otherwise it is
// virtual-hosted (scheme://bucket.host[:port]/key).
//
// Threading: stateless.
#include <map>
#include <optional>
#include <string>

#include "zqecg/platform/HttpClient.h"

namespace zq {

struct OssEndpoint {
    std::string scheme;  // "http" or "https"
    std::string host;    // without port
    std::string port;    // "" when none was given
    bool pathStyle = false;
};

// The endpoint's parts; nullopt when it is not an http(s) URL with a host. No scheme: https.
std::optional<OssEndpoint> parseOssEndpoint(const std::string& endpoint);

struct OssPutObject {
    std::string bucket;
    std::string key;
    std::string contentMd5;   // Base64 of the body's MD5
    std::string contentType;
    std::string date;         // RFC 1123, GMT
    std::map<std::string, std::string> ossHeaders;  // x-oss-... (names in lower case)
};

// The text that is signed.
std::string ossStringToSign(const std::string& verb, const OssPutObject& put);
// Base64(HMAC-SHA1(secret, stringToSign)).
std::string ossSignature(const std::string& secret, const std::string& stringToSign);
// The object's URL at endpoint.
std::string ossObjectURL(const OssEndpoint& endpoint, const std::string& bucket, const std::string& key);
// A whole PUT of bodyFile: URL, the signed headers.
HttpRequest ossPutRequest(const OssEndpoint& endpoint, const std::string& accessKeyId, const std::string& secret,
                          const OssPutObject& put, const std::filesystem::path& bodyFile);
// seconds since 1970 as an HTTP date ("Tue, 14 Nov 2023 22:13:20 GMT"), whatever the locale.
std::string httpDate(long long secondsSince1970);

}  // namespace zq
