/*
 * Gives a Cairo surface's output an all-or-nothing file: construct, pass the new surface to
 * checkCreated, draw, then call finish. Failures go through fail, which discards the file and
 * throws.
 */
#include "zqecg/display/cairo/SurfaceFile.h"

#include <stdexcept>
#include <string>

namespace zq::ui {
namespace {

AtomicFileOptions surfaceOptions() {
    AtomicFileOptions o;
    o.tag = ".part-";
    o.writtenByName = true;
    o.writeNonRegularInPlace = true;  // a device or a pipe is written, never replaced
    return o;
}

}  // namespace

SurfaceFile::SurfaceFile(std::filesystem::path target) : target_(std::move(target)), file_(target_, surfaceOptions()) {
    if (const auto& f = file_.failure()) fail(f->reason());
}

void SurfaceFile::fail(const std::string& reason) {
    file_.discard();
    throw std::runtime_error("cannot write " + target_.string() + ": " + reason);
}

void SurfaceFile::checkCreated(cairo_surface_t* surface) {
    const cairo_status_t st = cairo_surface_status(surface);
    if (st == CAIRO_STATUS_SUCCESS) return;
    // Nothing is drawn on a surface that could not be made.
    cairo_surface_destroy(surface);
    fail(cairo_status_to_string(st));
}

void SurfaceFile::finish(cairo_surface_t* surface, cairo_status_t status) {
    cairo_surface_finish(surface);
    // Finishing flushes pending output, so a write error may show only in the status read after
    // it; an earlier drawing error passed in is kept instead.
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    // The surface is already destroyed here, so a throw from fail cannot leak it.
    if (status != CAIRO_STATUS_SUCCESS) fail(cairo_status_to_string(status));
    if (!file_.commit().ok()) fail(file_.failure()->reason());
}

}  // namespace zq::ui
