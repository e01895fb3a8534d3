// Frees Cairo's and fontconfig's process-wide caches after the tests, so the leak checker of the
// sanitizer build sees only what the kit itself leaves behind.
#include <gtest/gtest.h>

#include "zqecg/display/cairo/CairoCanvas.h"

namespace {

struct CairoCaches : ::testing::Environment {
    void TearDown() override { zq::ui::releaseCairoCaches(); }
};

const auto* const kCairoCaches = ::testing::AddGlobalTestEnvironment(new CairoCaches);

}  // namespace
