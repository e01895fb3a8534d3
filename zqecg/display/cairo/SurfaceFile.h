#pragma once
// SurfaceFile: the file a Cairo surface writes, put in place whole or not at all. The surface
// writes drawPath(), a temporary beside the target (see AtomicFile); finish() checks every
// status Cairo reports and renames it over the target. A device or a pipe is written where it is.
// Any failure throws std::runtime_error "cannot write TARGET: reason" and leaves no temporary
// behind.
#include <cairo.h>

#include <filesystem>

#include "zqecg/platform/AtomicFile.h"

namespace zq::ui {

class SurfaceFile {
public:
    explicit SurfaceFile(std::filesystem::path target);

    const std::filesystem::path& drawPath() const { return file_.writePath(); }
    // A surface just made: destroyed, and thrown for, when Cairo could not make it.
    void checkCreated(cairo_surface_t* surface);
    // Finishes and destroys surface, then puts the file in place. status: how drawing went.
    void finish(cairo_surface_t* surface, cairo_status_t status);

private:
    [[noreturn]] void fail(const std::string& reason);
    std::filesystem::path target_;
    AtomicFile file_;
};

}  // namespace zq::ui
