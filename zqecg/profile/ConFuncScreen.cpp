// Screen metrics of ConFunc: points per millimetre and the phone-model name.
#include "zqecg/profile/ConFunc.h"

#include <cmath>
#include <string_view>
#include <utility>

#include "zqecg/platform/Platform.h"

namespace zq {
namespace {

// Both views point at string literals, so the table is a compile-time constant and copies no text;
// a name becomes an owned string when it is returned.
struct ModelName {
    std::string_view identifier;
    std::string_view name;
};

// Compared for equality in this order; the first match wins.
constexpr ModelName kModels[] = {
    {"iPhone1,1", "iPhone 2G"},      {"iPhone1,2", "iPhone 3G"},      {"iPhone2,1", "iPhone 3GS"},
    {"iPhone3,1", "iPhone 4"},       {"iPhone3,2", "iPhone 4"},       {"iPhone3,3", "iPhone 4"},
    {"iPhone4,1", "iPhone 4S"},      {"iPhone5,1", "iPhone 5"},       {"iPhone5,2", "iPhone 5"},
    {"iPhone5,3", "iPhone 5c"},      {"iPhone5,4", "iPhone 5c"},      {"iPhone6,1", "iPhone 5s"},
    {"iPhone6,2", "iPhone 5s"},      {"iPhone7,1", "iPhone 6 Plus"},  {"iPhone7,2", "iPhone 6"},
    {"iPhone8,1", "iPhone 6s"},      {"iPhone8,2", "iPhone 6s Plus"}, {"iPhone8,4", "iPhone SE"},
    {"iPhone9,1", "iPhone 7"},       {"iPhone9,2", "iPhone 7 Plus"},  {"iPod1,1", "iPod Touch 1G"},
    {"iPod2,1", "iPod Touch 2G"},    {"iPod3,1", "iPod Touch 3G"},    {"iPod4,1", "iPod Touch 4G"},
    {"iPod5,1", "iPod Touch 5G"},    {"iPad1,1", "iPad 1G"},          {"iPad2,1", "iPad 2"},
    {"iPad2,2", "iPad 2"},           {"iPad2,3", "iPad 2"},           {"iPad2,4", "iPad 2"},
    {"iPad2,5", "iPad Mini 1G"},     {"iPad2,6", "iPad Mini 1G"},     {"iPad2,7", "iPad Mini 1G"},
    {"iPad3,1", "iPad 3"},           {"iPad3,2", "iPad 3"},           {"iPad3,3", "iPad 3"},
    {"iPad3,4", "iPad 4"},           {"iPad3,5", "iPad 4"},           {"iPad3,6", "iPad 4"},
    {"iPad4,1", "iPad Air"},         {"iPad4,2", "iPad Air"},         {"iPad4,3", "iPad Air"},
    {"iPad4,4", "iPad Mini 2G"},     {"iPad4,5", "iPad Mini 2G"},     {"iPad4,7", "iPad Mini 3G"},
    {"iPad4,8", "iPad Mini 3G"},     {"iPad4,9", "iPad Mini 2G"},     {"iPad5,1", "iPad Mini 4G"},
    {"iPad5,2", "iPad Mini 4G"},     {"i386", "iPhone Simulator"},    {"x86_64", "iPhone Simulator"},
};

// Diagonal in millimetres of the known screens by native pixel height; 0 when unknown.
double tableDiagonalMM(double nativeHeight, const Screen& screen) {
    // Heights are whole pixel counts, so exact comparison of doubles is enough. The results are
    // inches times 25.4: 5.5 × 25.4 = 139.7.
    if (nativeHeight == 1136) return 101.6;
    if (nativeHeight == 1334) return 119.38;
    if (nativeHeight == 1920) return 139.7;
    if (nativeHeight == 2436) return 147.32;
    if (nativeHeight == 1792) return 154.94;
    if (nativeHeight == 2688) return 165.1;
    // Two tablet sizes share these heights, so the model name decides. "iPad4,4" maps to "iPad
    // Mini 2G" and gives 200.66; "iPad6,11" has no row, comes back as it is, lacks "Mini" and
    // gives 246.38. A small tablet is therefore recognised only through its row in kModels.
    if (nativeHeight == 1024 || nativeHeight == 2048)
        return ConFunc::iphoneType(screen).find("Mini") != std::string::npos ? 200.66 : 246.38;
    if (nativeHeight == 2224) return 266.7;
    if (nativeHeight == 2732) return 327.66;
    return 0;
}

// Case-sensitive prefixes. The simulator identifiers "i386" and "x86_64" match none, so a
// simulator that reports its density is measured by that density, like a desktop.
bool isHandheld(std::string_view machine) {
    return machine.starts_with("iPhone") || machine.starts_with("iPad") || machine.starts_with("iPod");
}

}  // namespace

std::string ConFunc::iphoneType(const std::string& machineIdentifier) {
    for (const auto& m : kModels)
        if (m.identifier == machineIdentifier) return std::string(m.name);
    return machineIdentifier;
}

std::string ConFunc::iphoneType(const Screen& screen) { return iphoneType(screen.machineIdentifier()); }

std::string ConFunc::iphoneType() { return iphoneType(*Platform::installed().screen); }

float ConFunc::getPtEveryMM(const Screen& screen) {
    const ScreenSize size = screen.boundsSize();
    const double native = screen.nativeHeightPixels();
    const double diagonalPoints = std::sqrt(size.width * size.width + size.height * size.height);
    const double ppi = screen.pixelsPerInch();
    // Taking the longer side makes the result the same when width and height are swapped.
    const double longSide = size.width > size.height ? size.width : size.height;
    // All three must be positive, which also keeps both divisions of the density branch away from
    // zero.
    const bool densityKnown = ppi > 0 && native > 0 && longSide > 0;

    double diagonal = 0;
    // The table comes first for handhelds, and serves other machines only when no density is
    // known. For 375 x 667 points and 1334 pixels the diagonal is about 765.19 points, and 765.19
    // / 119.38 gives about 6.41.
    if (!densityKnown || isHandheld(screen.machineIdentifier())) diagonal = tableDiagonalMM(native, screen);
    if (diagonal > 0) return static_cast<float>(diagonalPoints / diagonal);
    if (densityKnown) {
        // Points per inch = pixels per inch / pixels per point.
        const double pixelsPerPoint = native / longSide;
        // With 2532 pixels over 844 points there are 3 pixels per point, so 460 ppi gives 460 / 3
        // / 25.4, about 6.04 points per millimetre.
        return static_cast<float>(ppi / pixelsPerPoint / 25.4);
    }
    // Reached only when the height is not in the table and the density is unknown.
    return static_cast<float>(diagonalPoints / 88.9);
}

float ConFunc::getPtEveryMM() { return getPtEveryMM(*Platform::installed().screen); }

}  // namespace zq
