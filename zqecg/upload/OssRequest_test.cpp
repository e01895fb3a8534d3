/*
 * Checks the digests, the text to sign, the signature, the URLs and the date format against fixed
 * expected values. The signing test follows the path of a real request: string to sign, signature,
 * parsed endpoint, complete PUT. An error in an early step therefore shows there first and not
 * just as a different Authorization header.
 */
#include "zqecg/upload/OssRequest.h"

#include <gtest/gtest.h>

#include "zqecg/upload/ZqEncryption.h"

namespace zq {
namespace {

TEST(ZqEncryption, DigestsAndEncodings) {
    EXPECT_EQ(ZqEncryption::stringToMD5(std::string("abc")), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(ZqEncryption::stringToMD5(std::string()), "d41d8cd98f00b204e9800998ecf8427e");
    // No text gives no digest, which is different from the empty text one line above.
    EXPECT_EQ(ZqEncryption::stringToMD5(std::nullopt), std::nullopt);
    EXPECT_EQ(ZqEncryption::stringToMD5(std::string("张三")), "615db57aa314529aaa0fbe95b3e95bd3");
    // One byte needs two padding characters; the six bytes of "foobar" divide evenly by three and
    // need none.
    EXPECT_EQ(ZqEncryption::base64("f"), "Zg==");
    EXPECT_EQ(ZqEncryption::base64("foobar"), "Zm9vYmFy");
    // RFC 2202 test case 2.
    EXPECT_EQ(ZqEncryption::hex(ZqEncryption::hmacSha1("Jefe", "what do ya want for nothing?")),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

// The request of the OSS header-signature documentation's example.
TEST(OssRequest, SignatureOfTheDocumentedExample) {
    OssPutObject put;
    put.bucket = "oss-example";
    put.key = "nelson";
    put.contentMd5 = "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=";
    put.contentType = "text/html";
    put.date = "Thu, 17 Nov 2005 18:49:58 GMT";
    // Given in the wrong order on purpose: the map puts x-oss-magic before x-oss-meta-author, as
    // the expected text below requires.
    put.ossHeaders = {{"x-oss-meta-author", "foo@example.com"}, {"x-oss-magic", "abracadabra"}};
    const std::string sts = ossStringToSign("PUT", put);
    EXPECT_EQ(sts,
              "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\nThu, 17 Nov 2005 18:49:58 GMT\n"
              "x-oss-magic:abracadabra\nx-oss-meta-author:foo@example.com\n/oss-example/nelson");
    // Cross-checked with `openssl dgst -sha1 -hmac KEY -binary | base64`.
    EXPECT_EQ(ossSignature("OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", sts), "fV5fq7DPwNbrrig7nvUSZIVyruI=");

    const auto e = parseOssEndpoint("https://oss-cn-hangzhou.aliyuncs.com");
    ASSERT_TRUE(e);
    // The path need not exist, since building the request does not open the body file.
    const HttpRequest r = ossPutRequest(*e, "44CF9590006BF252F707", "OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", put,
                                        "/tmp/x.zip");
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.url, "https://oss-example.oss-cn-hangzhou.aliyuncs.com/nelson");
    // Without this flag the loop would pass silently if the Authorization header were absent.
    bool found = false;
    for (const auto& [k, v] : r.headers)
        if (k == "Authorization") {
            EXPECT_EQ(v, "OSS 44CF9590006BF252F707:fV5fq7DPwNbrrig7nvUSZIVyruI=");
            found = true;
        }
    EXPECT_TRUE(found);
}

TEST(OssRequest, PathStyleForAddressesAndLocalhostOnly) {
    // The cases cover both URL forms and the refusals. A port that was given stays in the URL,
    // even 80 for http, and a trailing slash is dropped. A host that merely begins like an address
    // gets the bucket in front. Refused are another scheme, credentials, a port that is not a
    // number and a missing host.
    struct Case {
        const char* endpoint;
        const char* url;  // nullptr: refused
    } cases[] = {
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000/bkt/abc"},
        {"http://localhost:80/", "http://localhost:80/bkt/abc"},
        {"http://[::1]:8080", "http://[::1]:8080/bkt/abc"},
        {"https://oss-cn-shanghai.aliyuncs.com", "https://bkt.oss-cn-shanghai.aliyuncs.com/abc"},
        {"oss-cn-beijing.aliyuncs.com", "https://bkt.oss-cn-beijing.aliyuncs.com/abc"},
        {"http://10.0.0.7.example.com", "http://bkt.10.0.0.7.example.com/abc"},
        {"ftp://127.0.0.1", nullptr},
        {"http://user:pw@127.0.0.1", nullptr},
        {"http://127.0.0.1:9x", nullptr},
        {"https://", nullptr},
    };
    for (const auto& c : cases) {
        // Adds the endpoint to failure messages, which would otherwise not tell which case of the
        // table failed.
        SCOPED_TRACE(c.endpoint);
        const auto e = parseOssEndpoint(c.endpoint);
        if (!c.url) {
            EXPECT_FALSE(e);
            continue;
        }
        ASSERT_TRUE(e);
        EXPECT_EQ(ossObjectURL(*e, "bkt", "abc"), c.url);
    }
}

TEST(OssRequest, HttpDateIsRfc1123InGmt) {
    // 1,700,000,000 seconds are 19,675 days and 80,000 seconds, that is 22:13:20. The remainder of
    // 19,675 by 7 is 5, and five days after Thursday, the weekday of day 0, comes Tuesday.
    EXPECT_EQ(httpDate(1'700'000'000), "Tue, 14 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace zq
