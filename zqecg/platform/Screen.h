#pragma once
// Screen: what the ECG views need to know about the display to draw true millimetres — the
// logical size in points, the native (portrait) height in pixels and the machine identifier
// (a phone-model code such as "iPhone10,3", or the processor name on a desktop), and, where the
// platform knows it, the pixel density.
//
// Every query reads the screen anew, so a host whose screen changes implements Screen itself.
// FixedScreen reports a description given to it (tests, and hosts that know their display);
// its default for the desktop is the 375 x 667 point, 1334-pixel phone screen the views were
// drawn for, with the host's uname(2) machine name.
//
// Threading: safe for concurrent use from several threads. Not copyable.
#include <mutex>
#include <string>

namespace zq {

struct ScreenSize {
    double width = 0;   // points
    double height = 0;  // points
};

struct ScreenDescription {
    ScreenSize bounds{375, 667};
    double nativeHeightPixels = 1334;
    std::string machineIdentifier;
    double pixelsPerInch = 0;  // 0: the platform does not report it
};

// A desktop display (or a printer) of dpi pixels per inch showing size points at one pixel per
// point: a millimetre drawn on it is dpi / 25.4 pixels, a true millimetre.
ScreenDescription desktopScreenDescription(double dpi, ScreenSize size);

class Screen {
public:
    Screen() = default;
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    virtual ~Screen() = default;

    // Logical size of the main screen, in points.
    virtual ScreenSize boundsSize() const = 0;
    // Height of the main screen in pixels, portrait, independent of orientation.
    virtual double nativeHeightPixels() const = 0;
    // The hardware machine identifier ("iPhone10,3", "x86_64", ...).
    virtual std::string machineIdentifier() const = 0;
    // Physical pixels per inch of the screen, or 0 when the platform does not report it.
    virtual double pixelsPerInch() const { return 0; }
};

// The machine field of uname(2); "" if it cannot be read.
std::string hostMachineIdentifier();

class FixedScreen final : public Screen {
public:
    // The desktop default: ScreenDescription{} with hostMachineIdentifier().
    static ScreenDescription desktopDescription();

    explicit FixedScreen(ScreenDescription description = desktopDescription())
        : description_(std::move(description)) {}

    ScreenSize boundsSize() const override {
        std::lock_guard lock(mutex_);
        return description_.bounds;
    }
    double nativeHeightPixels() const override {
        std::lock_guard lock(mutex_);
        return description_.nativeHeightPixels;
    }
    std::string machineIdentifier() const override {
        std::lock_guard lock(mutex_);
        return description_.machineIdentifier;
    }
    double pixelsPerInch() const override {
        std::lock_guard lock(mutex_);
        return description_.pixelsPerInch;
    }
    // Replaces the description (a test switching devices).
    void set(ScreenDescription description) {
        std::lock_guard lock(mutex_);
        description_ = std::move(description);
    }

private:
    mutable std::mutex mutex_;
    ScreenDescription description_;
};

}  // namespace zq
