// Frees Cairo's and fontconfig's process-wide caches after the tests, so the leak checker of the
// sanitizer build sees only what the kit itself leaves behind.
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

namespace {

struct CairoCaches : ::testing::Environment {
    void TearDown() override {
        cairo_debug_reset_static_data();
        FcFini();
    }
};

const auto* const kCairoCaches = ::testing::AddGlobalTestEnvironment(new CairoCaches);

}  // namespace
