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

}  // namespace zq
