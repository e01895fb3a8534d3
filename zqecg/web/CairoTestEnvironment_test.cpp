// The monitor draws reports through Cairo: its process-wide caches (and fontconfig's) are freed
// after the tests, so the leak checker of the sanitizer build sees only what the kit leaves.
#include <gtest/gtest.h>

#include "zqecg/display/cairo/CairoCanvas.h"

namespace {

struct WebCairoCaches : ::testing::Environment {
    void TearDown() override { zq::ui::releaseCairoCaches(); }
};

const auto* const kWebCairoCaches = ::testing::AddGlobalTestEnvironment(new WebCairoCaches);

}  // namespace
