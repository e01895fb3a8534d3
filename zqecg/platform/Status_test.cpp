/*
 * Checks that a Status keeps what it was made with, and that a Result gives out its value or its
 * failure and throws when the wrong one is asked for.
 */
#include "zqecg/platform/Status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace zq {
namespace {

// Both returns convert implicitly to Result: half(4) holds 2, half(3) holds the failure "3 is
// odd". A negative odd n is refused too, as its remainder is -1, not 0.
Result<int> half(int n) {
    if (n % 2) return Status::invalidArgument(std::to_string(n) + " is odd");
    return n / 2;
}

TEST(Status, OkAndFailuresCarryTheirCodeMessageAndErrno) {
    const Status ok;
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.code(), StatusCode::Ok);
    EXPECT_TRUE(ok.message().empty());

    const Status io = Status::ioError("f: write error: No space left on device", ENOSPC);
    EXPECT_FALSE(io.ok());
    EXPECT_EQ(io.code(), StatusCode::Io);
    EXPECT_EQ(io.message(), "f: write error: No space left on device");
    EXPECT_EQ(io.sysError(), ENOSPC);
    // Code and message are the same here, so only the errno can make the two unequal.
    EXPECT_NE(io, Status::ioError("f: write error: No space left on device", EIO));
    EXPECT_EQ(Status::busy("b").code(), StatusCode::Busy);
    EXPECT_EQ(Status::invalidData("d").code(), StatusCode::InvalidData);
}

TEST(Result, HoldsTheValueOrTheFailure) {
    const Result<int> two = half(4);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(*two, 2);
    EXPECT_TRUE(two.status().ok());

    const Result<int> odd = half(3);
    EXPECT_FALSE(odd.ok());
    EXPECT_FALSE(static_cast<bool>(odd));
    EXPECT_EQ(odd.status(), Status::invalidArgument("3 is odd"));
    // Asking a failure for its value is a programming error, and says what the failure was.
    try {
        (void)odd.value();
        // Reached only if value() returned instead of throwing.
        ADD_FAILURE() << "no exception";
    } catch (const BadResultAccess& e) {
        EXPECT_NE(std::string(e.what()).find("3 is odd"), std::string::npos) << e.what();
    }
    // A failed result needs a failure.
    EXPECT_THROW((void)Result<int>{Status{}}, BadResultAccess);
}

TEST(Result, MovesAValueThatCannotBeCopiedOut) {
    Result<std::unique_ptr<int>> r(std::make_unique<int>(7));
    // std::move selects the overload that moves the value out; on a plain r, value() gives an
    // lvalue, and a unique_ptr cannot be copied from it.
    std::unique_ptr<int> p = std::move(r).value();
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, 7);
}

}  // namespace
}  // namespace zq
