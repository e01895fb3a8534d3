// Helpers shared by the kit's tests: where the reference records are, and a scratch directory
// of each test's own.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "tests/support/ReferenceData.h"

namespace zq::test {

// A fresh directory of its own under the temporary directory, removed with everything in it when
// the value goes. Tests write only there, so two builds testing at once never meet.
class ScratchDir {
public:
    ScratchDir() {
        std::string name = "zq-test-";
        if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
            name += std::string(info->test_suite_name()) + "." + info->name();
            for (char& c : name)
                if (c == '/') c = '_';
        }
        std::string templ = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
        if (!::mkdtemp(templ.data())) throw std::filesystem::filesystem_error(
            "mkdtemp", templ, std::error_code(errno, std::generic_category()));
        path_ = templ;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The whole content of a file (empty when it cannot be read).
inline std::vector<std::uint8_t> fileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace zq::test

// In a test body: binds DIR to the reference data directory, or skips the test with the reason
// (fails it where the data is required).
#define ZQ_REFERENCE_DATA_OR_SKIP(DIR)                                       \
    const auto zq_reference_data_ = ::zq::test::referenceDataDir();          \
    if (!zq_reference_data_) {                                               \
        if (::zq::test::referenceDataRequired()) {                           \
            FAIL() << ::zq::test::kReferenceDataMissing << " (ZQ_REQUIRE_DATA=1)"; \
        } else {                                                             \
            GTEST_SKIP() << ::zq::test::kReferenceDataMissing;               \
        }                                                                    \
    }                                                                        \
    const std::filesystem::path DIR = *zq_reference_data_
