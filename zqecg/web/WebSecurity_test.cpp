/*
 * Table-driven and single-call tests of the request checks, run without a server or network. One
 * test covers comparing and generating tokens, the other the host, origin and decoding functions.
 * Rejected inputs are mostly near misses of accepted ones, so a looser comparison would show up as
 * a failure.
 */
#include "zqecg/web/WebSecurity.h"

#include <gtest/gtest.h>

#include <set>

namespace zq::web {
namespace {

TEST(WebSecurity, TokensMatchOnlyExactlyAndNewOnesAreRandomHex) {
    struct Case {
        const char* given;
        const char* expected;
        bool match;
    };
    const Case cases[] = {
        {"s3cret", "s3cret", true}, {"s3cre", "s3cret", false},   {"s3cret ", "s3cret", false},
        {"S3cret", "s3cret", false}, {"", "s3cret", false},       {"", "", false},  // no token never matches
    };
    // The streamed pair tells which row failed, since all rows share this line.
    for (const auto& c : cases) EXPECT_EQ(tokenMatches(c.given, c.expected), c.match) << c.given << " / " << c.expected;
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string t = generateToken();
        EXPECT_EQ(t.size(), 32u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(t);
    }
    // The set drops duplicates, so 20 entries mean that no token was repeated.
    EXPECT_EQ(seen.size(), 20u);
}

TEST(WebSecurity, LoopbackHostsOriginsAndDecoding) {
    EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
    EXPECT_TRUE(isLoopbackHost("127.8.0.1"));
    EXPECT_TRUE(isLoopbackHost("::1"));
    EXPECT_TRUE(isLoopbackHost("localhost"));
    EXPECT_FALSE(isLoopbackHost("0.0.0.0"));
    EXPECT_FALSE(isLoopbackHost("192.168.1.20"));
    EXPECT_FALSE(isLoopbackHost("example.org"));

    struct HostCase {
        const char* header;
        unsigned short port;
        bool ok;
    };
    const HostCase hosts[] = {
        {"127.0.0.1:8080", 8080, true}, {"localhost:8080", 8080, true}, {"[::1]:8080", 8080, true},
        {"127.0.0.1:8081", 8080, false}, {"127.0.0.1", 8080, false},    {"127.0.0.1", 80, true},
        {"evil.example:8080", 8080, false}, {"127.0.0.1.evil.example:8080", 8080, false}, {"", 8080, false},
        {"[::1", 8080, false},
    };
    for (const auto& h : hosts) EXPECT_EQ(isLoopbackHostHeader(h.header, h.port), h.ok) << h.header;

    EXPECT_TRUE(originAllowed("", "127.0.0.1:8080"));
    EXPECT_TRUE(originAllowed("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(originAllowed("http://evil.example", "127.0.0.1:8080"));
    EXPECT_FALSE(originAllowed("https://127.0.0.1:8080", "127.0.0.1:8080"));
    // Starts with the allowed origin but has 26 characters instead of 7 + 14 = 21, so the size
    // test rejects it.
    EXPECT_FALSE(originAllowed("http://127.0.0.1:8080.evil", "127.0.0.1:8080"));

    EXPECT_EQ(percentDecode("a%2Fb"), "a/b");
    EXPECT_EQ(percentDecode("a+b"), "a+b");
    EXPECT_EQ(percentDecode("%41%62"), "Ab");
    EXPECT_EQ(percentDecode("%4"), std::nullopt);
    EXPECT_EQ(percentDecode("%zz"), std::nullopt);
    EXPECT_EQ(percentDecode("a%00"), std::nullopt);
    // Here '+' becomes a space because queryValue asks for it; percentDecode alone keeps it by
    // default.
    EXPECT_EQ(queryValue("from=1&token=a+b%21", "token"), "a b!");
    EXPECT_EQ(queryValue("from=1&tokens=x", "token"), std::nullopt);
    // A key without '=' is present with an empty value, which differs from the nullopt of an
    // absent key.
    EXPECT_EQ(queryValue("token", "token"), "");
}

}  // namespace
}  // namespace zq::web
