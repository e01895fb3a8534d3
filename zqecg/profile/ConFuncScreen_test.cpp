#include <gtest/gtest.h>

#include <cmath>

#include "zqecg/platform/TestPlatform.h"
#include "zqecg/profile/ConFunc.h"

namespace zq {
namespace {

struct DiagonalCase {
    double nativeHeight;
    const char* machine;
    double diagonalMM;
};

TEST(ConFuncScreen, PointsPerMillimetreFollowTheDiagonalTable) {
    const DiagonalCase cases[] = {
        {1136, "iPhone6,1", 101.6},   {1334, "iPhone9,1", 119.38}, {1920, "iPhone9,2", 139.7},
        {2436, "iPhone10,3", 147.32}, {1792, "iPhone11,8", 154.94}, {2688, "iPhone11,6", 165.1},
        {2048, "iPad4,4", 200.66},    // "iPad Mini 2G"
        {1024, "iPad2,5", 200.66},    // "iPad Mini 1G"
        {2048, "iPad4,9", 200.66},    // also a Mini 2G
        {2048, "iPad6,11", 246.38},   // not in the model table: raw identifier, no "Mini"
        {1024, "iPad2,1", 246.38},    {2224, "iPad7,3", 266.7},    {2732, "iPad7,1", 327.66},
        {1624, "iPhone12,8", 88.9},   // heights the table does not know: 3.5 inches
        {2532, "iPhone13,2", 88.9},
    };
    for (const auto& c : cases) {
        FixedScreen screen({{375, 667}, c.nativeHeight, c.machine});
        const float expected = static_cast<float>(std::sqrt(375.0 * 375.0 + 667.0 * 667.0) / c.diagonalMM);
        EXPECT_EQ(ConFunc::getPtEveryMM(screen), expected) << c.nativeHeight << " " << c.machine;
    }
}

TEST(ConFuncScreen, AnUnknownScreenThatReportsItsDensityGetsATrueMillimetre) {
    // 1170 x 2532 pixels at 460 ppi, 390 x 844 points (3 pixels per point).
    FixedScreen phone({{390, 844}, 2532, "iPhone13,2", 460});
    EXPECT_FLOAT_EQ(ConFunc::getPtEveryMM(phone), static_cast<float>(460.0 / 3 / 25.4));
    // A known height keeps the table even when a density is reported.
    FixedScreen known({{375, 667}, 1334, "iPhone10,1", 326});
    EXPECT_FLOAT_EQ(ConFunc::getPtEveryMM(known), static_cast<float>(std::hypot(375.0, 667.0) / 119.38));
}

TEST(ConFuncScreen, ADesktopDescribedByItsDpiDrawsTrueMillimetres) {
    // 1920 pixels tall would be a 5.5-inch phone by the table; a desktop goes by its density.
    FixedScreen desktop(desktopScreenDescription(254, {1080, 1920}));
    EXPECT_FLOAT_EQ(ConFunc::getPtEveryMM(desktop), 10.0f);
    FixedScreen printer(desktopScreenDescription(72, {595, 842}));
    EXPECT_FLOAT_EQ(ConFunc::getPtEveryMM(printer), static_cast<float>(72 / 25.4));
}

TEST(ConFuncScreen, ModelNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"iPhone1,1", "iPhone 2G"},     {"iPhone3,3", "iPhone 4"},      {"iPhone5,4", "iPhone 5c"},
        {"iPhone7,1", "iPhone 6 Plus"}, {"iPhone8,4", "iPhone SE"},     {"iPhone9,2", "iPhone 7 Plus"},
        {"iPod5,1", "iPod Touch 5G"},   {"iPad2,4", "iPad 2"},          {"iPad2,7", "iPad Mini 1G"},
        {"iPad3,6", "iPad 4"},          {"iPad4,3", "iPad Air"},        {"iPad4,8", "iPad Mini 3G"},
        {"iPad4,9", "iPad Mini 2G"},    {"iPad5,2", "iPad Mini 4G"},    {"i386", "iPhone Simulator"},
        {"x86_64", "iPhone Simulator"}, {"iPhone10,3", "iPhone10,3"},   {"", ""},
        {"iphone9,1", "iphone9,1"},  // compared exactly
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(ConFunc::iphoneType(std::string(id)), name) << id;
}

TEST(ConFuncScreen, TheFormsWithoutArgumentsAskTheInstalledScreenEveryTime) {
    auto test = TestPlatform::make();
    ScopedPlatform scoped(test);
    test.fixedScreen->set({{375, 667}, 1334, "iPhone9,1"});
    EXPECT_EQ(ConFunc::iphoneType(), "iPhone 7");
    EXPECT_FLOAT_EQ(ConFunc::getPtEveryMM(), static_cast<float>(std::hypot(375.0, 667.0) / 119.38));
    test.fixedScreen->set({{768, 1024}, 2048, "iPad4,4"});
    EXPECT_EQ(ConFunc::iphoneType(), "iPad Mini 2G");
    EXPECT_FLOAT_EQ(ConFunc::getPtEveryMM(), static_cast<float>(1280.0 / 200.66));
}

}  // namespace
}  // namespace zq
