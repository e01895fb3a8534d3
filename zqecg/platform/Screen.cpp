/*
 * Builds screen descriptions for a desktop, taking the machine name from the system.
 */
#include "zqecg/platform/Screen.h"

#include <sys/utsname.h>

namespace zq {

std::string hostMachineIdentifier() {
    struct utsname info {};
    if (::uname(&info) != 0) return {};
    return info.machine;
}

ScreenDescription FixedScreen::desktopDescription() {
    ScreenDescription d;
    d.machineIdentifier = hostMachineIdentifier();
    return d;
}

ScreenDescription desktopScreenDescription(double dpi, ScreenSize size) {
    ScreenDescription d;
    d.bounds = size;
    // The longer side counts as the portrait height: 1920 x 1080 points give 1920 pixels, at one
    // pixel per point.
    d.nativeHeightPixels = size.width > size.height ? size.width : size.height;
    d.machineIdentifier = hostMachineIdentifier();
    d.pixelsPerInch = dpi;
    return d;
}

}  // namespace zq
