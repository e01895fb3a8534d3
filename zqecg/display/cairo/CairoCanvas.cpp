/*
 * Draws the toolkit's views with Cairo, to PNG, PDF or SVG files, and measures text with the same
 * fonts. The canvas passes each drawing call to a Cairo context that its creator keeps alive and
 * destroys. renderViewToFile makes a surface for the format, renders the view through a canvas,
 * then passes the surface and the final status to SurfaceFile. Path, colour and font are state of
 * the context, so several methods clear or save it around their own work.
 */
#include "zqecg/display/cairo/CairoCanvas.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "zqecg/display/cairo/SurfaceFile.h"
#include "zqecg/display/toolkit/Image.h"
#include "zqecg/display/toolkit/TextMetrics.h"

namespace zq::ui {
namespace {

// A family that has both Latin and Chinese glyphs when installed; fontconfig falls back to the
// default sans-serif otherwise.
constexpr const char* kFontFamily = "WenQuanYi Micro Hei";

struct PngReader {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
};

// Cairo asks for exact amounts, so a short remainder is an error and nothing is copied: 16 bytes
// wanted with 10 left fails. pos never passes the end, which keeps the unsigned subtraction from
// wrapping.
cairo_status_t readPng(void* closure, unsigned char* data, unsigned int length) {
    auto* r = static_cast<PngReader*>(closure);
    if (r->bytes.size() - r->pos < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, r->bytes.data() + r->pos, length);
    r->pos += length;
    return CAIRO_STATUS_SUCCESS;
}

void applyFont(cairo_t* cr, const Font& font) {
    cairo_select_font_face(cr, kFontFamily, CAIRO_FONT_SLANT_NORMAL,
                           font.bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, font.size);
}

}  // namespace

CairoCanvas::CairoCanvas(cairo_t* cr) : cr_(cr) {}

void CairoCanvas::save() { cairo_save(cr_); }
void CairoCanvas::restore() {
    cairo_restore(cr_);
}
void CairoCanvas::translate(double dx, double dy) { cairo_translate(cr_, dx, dy); }

// Starts a new path so that leftover segments do not become part of the clip. Cairo intersects the
// new clip with the current one, so only restore() can widen it again.
void CairoCanvas::clipRect(const Rect& r, double radius) {
    cairo_new_path(cr_);
    addRect(r, radius);
    cairo_clip(cr_);
}

void CairoCanvas::setColor(const Color& c) {
    color_ = c;
    cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a);
}

void CairoCanvas::setLineWidth(double w) { cairo_set_line_width(cr_, w); }

void CairoCanvas::setLineCap(LineCap cap) {
    cairo_set_line_cap(cr_, cap == LineCap::Round    ? CAIRO_LINE_CAP_ROUND
                            : cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                     : CAIRO_LINE_CAP_BUTT);
}

void CairoCanvas::moveTo(Point p) { cairo_move_to(cr_, p.x, p.y); }
void CairoCanvas::lineTo(Point p) {
    if (cairo_has_current_point(cr_)) cairo_line_to(cr_, p.x, p.y);
    else cairo_move_to(cr_, p.x, p.y);
}
void CairoCanvas::closePath() { cairo_close_path(cr_); }
// Stroking and filling both consume the path; to fill and outline a shape, build it twice.
void CairoCanvas::stroke() { cairo_stroke(cr_); }
void CairoCanvas::fill() { cairo_fill(cr_); }

void CairoCanvas::selectFont(const Font& font) { applyFont(cr_, font); }

void CairoCanvas::drawText(std::string_view text, const Rect& rect, const Font& font, TextAlignment alignment) {
    // Cairo needs a terminated string, which a string_view does not guarantee.
    const std::string s(text);
    selectFont(font);
    cairo_text_extents_t ext;
    cairo_text_extents(cr_, s.c_str(), &ext);
    cairo_font_extents_t fext;
    cairo_font_extents(cr_, &fext);
    double x = rect.x;
    if (alignment == TextAlignment::Center) x = rect.x + (rect.width - ext.x_advance) / 2;
    else if (alignment == TextAlignment::Right) x = rect.maxX() - ext.x_advance;
    // Centres the line by font height, not by the glyphs, so different texts share a baseline. In
    // a 25-point rect, ascent 12 and descent 3 put it 5 + 12 = 17 below the top.
    const double y = rect.y + (rect.height - (fext.ascent + fext.descent)) / 2 + fext.ascent;
    cairo_new_path(cr_);
    cairo_move_to(cr_, x, y);
    cairo_show_text(cr_, s.c_str());
    // Showing text leaves a current point at its end; without this, a following lineTo would draw
    // from there.
    cairo_new_path(cr_);
}

double CairoCanvas::textWidth(std::string_view text, const Font& font) {
    const std::string s(text);
    // The save keeps the measuring font from replacing the caller's selected font.
    cairo_save(cr_);
    selectFont(font);
    cairo_text_extents_t ext;
    cairo_text_extents(cr_, s.c_str(), &ext);
    cairo_restore(cr_);
    return ext.x_advance;
}

void CairoCanvas::drawImage(const Image& image, const Rect& rect) {
    PngReader reader{image.png()};
    // Cairo returns a surface object even when decoding fails, so the status is tested before
    // painting and the surface is destroyed either way. A picture that cannot be decoded draws
    // nothing.
    cairo_surface_t* img = cairo_image_surface_create_from_png_stream(readPng, &reader);
    if (cairo_surface_status(img) == CAIRO_STATUS_SUCCESS && image.pixelWidth() > 0 && image.pixelHeight() > 0) {
        cairo_save(cr_);
        cairo_translate(cr_, rect.x, rect.y);
        // Scaling comes after the move, so the rect's origin is not scaled. A 24-pixel image in a
        // 12-point rect gets the factor 0.5.
        cairo_scale(cr_, rect.width / image.pixelWidth(), rect.height / image.pixelHeight());
        cairo_set_source_surface(cr_, img, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
        cairo_paint(cr_);
        cairo_restore(cr_);
    }
    cairo_surface_destroy(img);
}

void CairoCanvas::fillLinearGradient(const Rect& r, Point start, Point end, const std::vector<GradientStop>& stops) {
    // start and end are fractions of the rect: 0 and 1 across a rect at x = 10, 300 wide, run from
    // 10 to 310.
    cairo_pattern_t* p = cairo_pattern_create_linear(r.x + start.x * r.width, r.y + start.y * r.height,
                                                     r.x + end.x * r.width, r.y + end.y * r.height);
    for (const auto& s : stops)
        cairo_pattern_add_color_stop_rgba(p, std::clamp(s.location, 0.0, 1.0), s.color.r, s.color.g, s.color.b,
                                          s.color.a);
    cairo_save(cr_);
    // cairo_save does not cover the path, so a path the caller has begun is lost here.
    cairo_new_path(cr_);
    cairo_rectangle(cr_, r.x, r.y, r.width, r.height);
    cairo_set_source(cr_, p);
    cairo_fill(cr_);
    cairo_restore(cr_);
    cairo_pattern_destroy(p);
}

ImageFormat imageFormatForPath(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // The cast to unsigned char matters: tolower is undefined for negative values, which non-ASCII
    // bytes can be. A path with no extension ends in the exception below.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".png") return ImageFormat::Png;
    if (ext == ".pdf") return ImageFormat::Pdf;
    if (ext == ".svg") return ImageFormat::Svg;
    throw std::invalid_argument("unknown picture format '" + ext + "' (use .png, .pdf or .svg): " + path.string());
}

void renderViewToFile(View& view, const std::filesystem::path& path, ImageFormat format, double scale) {
    // Written as a negation so that NaN is rejected too.
    if (!(scale > 0)) throw std::invalid_argument("render scale must be above 0");
    const double w = view.frameWidth() * scale;
    const double h = view.frameHeight() * scale;
    SurfaceFile file(path);
    const std::filesystem::path& part = file.drawPath();
    cairo_surface_t* surface = nullptr;
    switch (format) {
        case ImageFormat::Png:
            // Rounds up so that a fractional edge is not cut off: 100.2 becomes 101 pixels. The
            // minimum of 1 keeps an empty view from asking for a zero-sized image.
            surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, static_cast<int>(std::ceil(w))),
                                                 std::max(1, static_cast<int>(std::ceil(h))));
            break;
        case ImageFormat::Pdf: surface = cairo_pdf_surface_create(part.c_str(), w, h); break;
        case ImageFormat::Svg: surface = cairo_svg_surface_create(part.c_str(), w, h); break;
    }
    file.checkCreated(surface);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    {
        CairoCanvas canvas(cr);
        canvas.save();
        // Shifts the view's own frame origin to the surface's corner, wherever the view sits in
        // its parent.
        canvas.translate(-view.frameX(), -view.frameY());
        view.render(canvas);
        canvas.restore();
    }
    // A Cairo context keeps its first error, so one check after rendering covers all the drawing,
    // but it must come before the context is destroyed.
    cairo_status_t st = cairo_status(cr);
    cairo_destroy(cr);
    // The PNG surface exists only in memory until this call, whereas the PDF and SVG surfaces were
    // created on the file itself.
    if (st == CAIRO_STATUS_SUCCESS && format == ImageFormat::Png) st = cairo_surface_write_to_png(surface, part.c_str());
    file.finish(surface, st);
}

double cairoTextWidth(std::string_view text, const Font& font) {
    // A 1 x 1 surface is enough to measure with (the fonts are cached by Cairo).
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    cairo_t* cr = cairo_create(surface);
    double width = 0;
    {
        CairoCanvas canvas(cr);
        width = canvas.textWidth(text, font);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return width;
}

void useCairoTextMetrics() { setTextMeasure(&cairoTextWidth); }

// Cairo's font caches hold fontconfig objects, so they go first. Call this once no Cairo objects
// are alive and no other thread is using Cairo.
void releaseCairoCaches() {
    cairo_debug_reset_static_data();
    FcFini();
}

}  // namespace zq::ui
