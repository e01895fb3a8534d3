#pragma once
// CairoCanvas: the toolkit's canvas on a Cairo context, and the renderer that draws a view
// tree into a PNG, PDF or SVG file at a scale (pixels or PDF/SVG points per view point).
//
// Text is drawn with the system's sans-serif font through fontconfig (WenQuanYi Micro Hei for
// the Chinese labels where it is installed, else DejaVu Sans).
#include <cairo.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "zqecg/display/toolkit/Canvas.h"
#include "zqecg/display/toolkit/View.h"

namespace zq::ui {

class CairoCanvas final : public Canvas {
public:
    // Draws on cr (not owned; the caller keeps it alive).
    explicit CairoCanvas(cairo_t* cr);

    void save() override;
    void restore() override;
    void translate(double dx, double dy) override;
    void clipRect(const Rect& rect, double radius) override;
    void setColor(const Color& color) override;
    void setLineWidth(double width) override;
    void setLineCap(LineCap cap) override;
    void moveTo(Point p) override;
    void lineTo(Point p) override;
    void closePath() override;
    void stroke() override;
    void fill() override;
    void drawText(std::string_view text, const Rect& rect, const Font& font, TextAlignment alignment) override;
    double textWidth(std::string_view text, const Font& font) override;
    void drawImage(const Image& image, const Rect& rect) override;
    void fillLinearGradient(const Rect& rect, Point start, Point end, const std::vector<GradientStop>& stops) override;

private:
    void selectFont(const Font& font);
    cairo_t* cr_;
    Color color_ = Color::black();
};

enum class ImageFormat { Png, Pdf, Svg };

// The format named by the file's extension (.png, .pdf, .svg, any case); throws
// std::invalid_argument for any other.
ImageFormat imageFormatForPath(const std::filesystem::path& path);

// Draws view (as the root of its tree) into a file of the view's size times scale. The file is
// written whole or not at all: it is drawn into a temporary beside it and renamed. Throws
// std::runtime_error with Cairo's reason on failure.
void renderViewToFile(View& view, const std::filesystem::path& path, ImageFormat format, double scale);

// The one-line text width the Cairo canvas draws with, for labels measured outside drawing.
double cairoTextWidth(std::string_view text, const Font& font);
// Installs cairoTextWidth as the toolkit's text measure.
void useCairoTextMetrics();

// Frees Cairo's and fontconfig's process-wide caches (fonts, patterns), for a program that is
// done drawing, so a leak checker sees only real leaks. No Cairo object may be alive; drawing
// afterwards builds the caches again.
void releaseCairoCaches();

// Calls releaseCairoCaches when it goes out of scope (also when an exception leaves it).
struct CairoCachesRelease {
    CairoCachesRelease() = default;
    CairoCachesRelease(const CairoCachesRelease&) = delete;
    CairoCachesRelease& operator=(const CairoCachesRelease&) = delete;
    ~CairoCachesRelease() { releaseCairoCaches(); }
};

}  // namespace zq::ui
