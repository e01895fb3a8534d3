#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cairo.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <chrono>

#include "tests/support/TestSupport.h"
#include "zqecg/display/EcgStrip.h"
#include "zqecg/display/cairo/CairoCanvas.h"
#include "zqecg/display/toolkit/Image.h"

namespace zq {
namespace {

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// ARGB32 pixels of a PNG file.
struct Png {
    SurfacePtr surface{nullptr, &cairo_surface_destroy};
    explicit Png(const std::filesystem::path& path) : surface(cairo_image_surface_create_from_png(path.c_str()), &cairo_surface_destroy) {}
    int width() const { return cairo_image_surface_get_width(surface.get()); }
    int height() const { return cairo_image_surface_get_height(surface.get()); }
    // r, g, b of pixel (x, y), 0..255 (the picture is opaque, so premultiplied = plain).
    std::array<int, 3> at(int x, int y) const {
        const unsigned char* row = cairo_image_surface_get_data(surface.get()) + y * cairo_image_surface_get_stride(surface.get());
        std::uint32_t p;
        std::memcpy(&p, row + 4 * x, 4);
        return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
    }
};

// Rows (fractional: the darkness-weighted centre) where column x is drawn in near-black.
double traceRow(const Png& png, int x) {
    double sum = 0, weight = 0;
    for (int y = 0; y < png.height(); ++y) {
        const auto c = png.at(x, y);
        const double dark = 255 - std::max({c[0], c[1], c[2]});
        if (dark > 120) {
            sum += y * dark;
            weight += dark;
        }
    }
    return weight > 0 ? sum / weight : -1;
}

std::vector<FrameEcg> stepFrames() {
    // 1.2 s at 0 mV, then 1.2 s at 621 converter units (raw 226: 1.0006 mV).
    std::vector<FrameEcg> frames(40);
    for (std::size_t f = 20; f < 40; ++f) frames[f].fill(226);
    return frames;
}

TEST(CairoRendering, AMillivoltStepIsTenMillimetresTallInPixels) {
    test::ScratchDir dir;
    auto screen = std::make_shared<FixedScreen>(desktopScreenDescription(254, {1000, 1000}));  // 10 px/mm
    StripOptions o;
    o.seconds = 2.4;
    o.heightMM = 40;
    o.timeAxis = false;
    Strip strip = makeStrip(stepFrames(), o, screen);
    strip.view->speedLab().hidden = strip.view->gainLab().hidden = true;
    ASSERT_FLOAT_EQ(strip.pointsPerMM, 10);
    ASSERT_EQ(pixelsPerPoint(*screen), 1);
    ui::renderViewToFile(*strip.view, dir / "step.png", ui::ImageFormat::Png, 1);
    Png png(dir / "step.png");
    ASSERT_EQ(png.width(), 600);  // 2.4 s at 25 mm/s = 60 mm
    ASSERT_EQ(png.height(), 400);
    const double before = traceRow(png, 150), after = traceRow(png, 450);
    ASSERT_GT(before, 0);
    ASSERT_GT(after, 0);
    EXPECT_NEAR(before, 200, 1);  // the zero line: 4 big squares down
    EXPECT_NEAR(before - after, 100, 1);
    // The calibration mark: red, 10 mm tall, on the left edge.
    int top = -1, bottom = -1;
    for (int y = 0; y < png.height(); ++y) {
        const auto c = png.at(0, y);
        if (c[0] > 200 && c[1] < 60 && c[2] < 60) {
            if (top < 0) top = y;
            bottom = y;
        }
    }
    EXPECT_NEAR(bottom - top + 1, 100, 1);
    EXPECT_NEAR((top + bottom + 1) / 2.0, 200, 1);

    // Twice the gain, twice the step.
    o.gain = 20;
    Strip tall = makeStrip(stepFrames(), o, screen);
    ui::renderViewToFile(*tall.view, dir / "tall.png", ui::ImageFormat::Png, 1);
    Png tallPng(dir / "tall.png");
    EXPECT_NEAR(traceRow(tallPng, 150) - traceRow(tallPng, 450), 200, 1);
}

// The paper's lines along one row (horizontal: columns of row y) or one column: for each
// position, how far it is from white (255 - the darkest channel), 0 where nothing is drawn.
std::vector<int> darknessAlong(const Png& png, int fixed, bool alongRow) {
    std::vector<int> d(static_cast<std::size_t>(alongRow ? png.width() : png.height()));
    for (std::size_t i = 0; i < d.size(); ++i) {
        const auto c = alongRow ? png.at(static_cast<int>(i), fixed) : png.at(fixed, static_cast<int>(i));
        d[i] = 255 - std::min({c[0], c[1], c[2]});
    }
    return d;
}

// Checks ECG paper along a line of pixels: every line found is either light (minor) or clearly
// darker (major); the major lines come every 5 mm and four minor lines lie between two of them
// (at least minMinors where a millimetre is only a few pixels and a rasteriser may merge or
// drop a hairline).
void expectPaper(const std::vector<int>& d, double pxPerMM, const std::string& what, int minMinors = 4) {
    SCOPED_TRACE(what);
    // Each drawn line is a run of non-white pixels; its weight is its darkest pixel times its width.
    struct Line {
        double centre;
        int weight;
    };
    std::vector<Line> lines;
    for (std::size_t i = 0; i < d.size();) {
        if (d[i] < 12) {
            ++i;
            continue;
        }
        std::size_t j = i;
        int peak = 0, sum = 0;
        double centre = 0;
        while (j < d.size() && d[j] >= 12) {
            peak = std::max(peak, d[j]);
            sum += d[j];
            centre += static_cast<double>(j) * d[j];
            ++j;
        }
        if (i > 0 && j < d.size()) lines.push_back({centre / sum, sum});  // not cut by an edge
        i = j;
    }
    ASSERT_GT(lines.size(), 12u);
    int lightest = INT_MAX, darkest = 0;
    for (const auto& l : lines) lightest = std::min(lightest, l.weight), darkest = std::max(darkest, l.weight);
    // Two weights, the major at least twice the minor's.
    ASSERT_GE(darkest, 2 * lightest);
    const int cut = (lightest + darkest) / 2;
    std::vector<double> majors;
    int minorsBetween = 0, minorRuns = 0;
    for (const auto& l : lines) {
        if (l.weight >= cut) {
            if (!majors.empty()) {
                EXPECT_NEAR(l.centre - majors.back(), 5 * pxPerMM, 1.01) << "at pixel " << l.centre;
                EXPECT_LE(minorsBetween, 4) << "at pixel " << l.centre;
                EXPECT_GE(minorsBetween, minMinors) << "at pixel " << l.centre;
                ++minorRuns;
            }
            majors.push_back(l.centre);
            minorsBetween = 0;
        } else {
            ++minorsBetween;
        }
    }
    EXPECT_GE(minorRuns, 2);
    if (::testing::Test::HasFailure()) {
        std::string weights;
        for (const auto& l : lines) weights += std::to_string(static_cast<int>(l.centre)) + ":" + std::to_string(l.weight) + " ";
        ADD_FAILURE() << "lines (pixel:weight): " << weights;
    }
}

// A strip of flat ECG at the zero line (the paper elsewhere is bare), 4 s long.
std::vector<FrameEcg> flatFrames() { return std::vector<FrameEcg>(67); }

TEST(CairoRendering, PaperHasLightMillimetreAndDarkFiveMillimetreLinesAtEveryDpi) {
    test::ScratchDir dir;
    for (const double dpi : {72.0, 96.0, 150.0, 300.0}) {
        auto screen = std::make_shared<FixedScreen>(desktopScreenDescription(dpi, {2000, 2000}));
        StripOptions o;
        o.seconds = 4;
        o.heightMM = 50;
        o.timeAxis = false;
        o.labels = false;
        o.pixelsPerPoint = pixelsPerPoint(*screen);
        Strip strip = makeStrip(flatFrames(), o, screen);
        const auto file = dir / ("paper-" + std::to_string(static_cast<int>(dpi)) + ".png");
        ui::renderViewToFile(*strip.picture, file, ui::ImageFormat::Png, o.pixelsPerPoint);
        Png png(file);
        const double pxPerMM = strip.pointsPerMM * o.pixelsPerPoint;
        // A row and a column away from the trace (the zero line lies 25 mm down), the edges
        // and the red marker on the left.
        const int row = static_cast<int>(std::lround(42.5 * pxPerMM));
        const int column = static_cast<int>(std::lround(52.5 * pxPerMM));
        auto along = darknessAlong(png, row, true);
        along.erase(along.begin(), along.begin() + static_cast<std::ptrdiff_t>(std::lround(2 * pxPerMM)));
        expectPaper(along, pxPerMM, "along a row at " + std::to_string(dpi) + " dpi");
        auto down = darknessAlong(png, column, false);
        down.erase(down.begin(), down.begin() + static_cast<std::ptrdiff_t>(std::lround(29.5 * pxPerMM)));
        expectPaper(down, pxPerMM, "down a column at " + std::to_string(dpi) + " dpi");
        // The trace is black and above the paper.
        ASSERT_TRUE(strip.view->contentView());
        const double zero = strip.view->contentView()->centerCount() * 5 * pxPerMM;
        ASSERT_GT(zero, 15 * pxPerMM);
        const auto c = png.at(column, static_cast<int>(std::lround(zero)));
        EXPECT_LT(std::max({c[0], c[1], c[2]}), 80) << dpi;
    }
}

TEST(CairoRendering, PdfPaperRasterisesAsPaperToo) {
    if (std::system("command -v pdftoppm >/dev/null 2>&1") != 0) GTEST_SKIP() << "pdftoppm is not installed";
    test::ScratchDir dir;
    auto screen = std::make_shared<FixedScreen>(desktopScreenDescription(96, {2000, 2000}));
    StripOptions o;
    o.seconds = 8;
    o.heightMM = 50;
    o.timeAxis = false;
    o.labels = false;
    Strip strip = makeStrip(flatFrames(), o, screen);
    ui::renderViewToFile(*strip.picture, dir / "paper.pdf", ui::ImageFormat::Pdf, printPointsPerPoint(*screen));
    ui::renderViewToFile(*strip.picture, dir / "paper.svg", ui::ImageFormat::Svg, printPointsPerPoint(*screen));
    for (const int dpi : {80, 200}) {
        const std::string base = (dir / ("r" + std::to_string(dpi))).string();
        const std::string cmd =
            "pdftoppm -png -singlefile -r " + std::to_string(dpi) + " " + (dir / "paper.pdf").string() + " " + base;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        Png png(base + ".png");
        const double pxPerMM = dpi / 25.4;
        auto along = darknessAlong(png, static_cast<int>(std::lround(42.5 * pxPerMM)), true);
        along.erase(along.begin(), along.begin() + static_cast<std::ptrdiff_t>(std::lround(2 * pxPerMM)));
        const int minMinors = dpi < 100 ? 2 : 4;
        expectPaper(along, pxPerMM, "PDF at " + std::to_string(dpi) + " dpi", minMinors);
        auto down = darknessAlong(png, static_cast<int>(std::lround(52.5 * pxPerMM)), false);
        down.erase(down.begin(), down.begin() + static_cast<std::ptrdiff_t>(std::lround(29.5 * pxPerMM)));
        expectPaper(down, pxPerMM, "PDF down a column at " + std::to_string(dpi) + " dpi", minMinors);
    }
    // The SVG strokes the same two colours.
    std::ifstream in(dir / "paper.svg");
    const std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(svg.find("rgb(98.039216%,78.431373%,74.509804%)"), std::string::npos);
    EXPECT_NE(svg.find("rgb(89.411765%,43.137255%,36.078431%)"), std::string::npos);
}

TEST(CairoRendering, PdfAndSvgAreTrueSizeAndFailuresLeaveNothingBehind) {
    test::ScratchDir dir;
    auto screen = std::make_shared<FixedScreen>(desktopScreenDescription(96, {1000, 1000}));
    StripOptions o;
    o.seconds = 2;
    Strip strip = makeStrip(stepFrames(), o, screen);
    const double scale = printPointsPerPoint(*screen);
    EXPECT_NEAR(scale, 72.0 / 96, 1e-6);
    ui::renderViewToFile(*strip.view, dir / "a.pdf", ui::ImageFormat::Pdf, scale);
    ui::renderViewToFile(*strip.view, dir / "a.svg", ui::ImageFormat::Svg, scale);
    auto head = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::string s(64, '\0');
        in.read(s.data(), 64);
        return s;
    };
    EXPECT_EQ(head(dir / "a.pdf").substr(0, 5), "%PDF-");
    EXPECT_NE(head(dir / "a.svg").find("<svg"), std::string::npos);
    // 2 s at 25 mm/s = 50 mm = 141.7 points (the view is a whole number of screen points wide).
    std::ifstream svg(dir / "a.svg");
    std::string text((std::istreambuf_iterator<char>(svg)), std::istreambuf_iterator<char>());
    const auto w = text.find("width=\"");
    ASSERT_NE(w, std::string::npos);
    EXPECT_NEAR(std::stod(text.substr(w + 7)), 50 * 72 / 25.4, 0.5);

    EXPECT_EQ(ui::imageFormatForPath("x.PNG"), ui::ImageFormat::Png);
    EXPECT_THROW(ui::imageFormatForPath("x.jpg"), std::invalid_argument);
    EXPECT_THROW(ui::renderViewToFile(*strip.view, dir / "missing" / "a.png", ui::ImageFormat::Png, 1), std::runtime_error);
    EXPECT_THROW(ui::renderViewToFile(*strip.view, dir / "missing" / "a.pdf", ui::ImageFormat::Pdf, 1), std::runtime_error);
    EXPECT_THROW(ui::renderViewToFile(*strip.view, dir / "z.png", ui::ImageFormat::Png, 0), std::invalid_argument);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2u);  // a.pdf and a.svg, no leftovers
}

TEST(CairoRendering, PipeTargetIsWrittenNotReplaced) {
    // A pipe (like a device) is written where it is; renaming a picture over it would replace it.
    test::ScratchDir dir;
    auto screen = std::make_shared<FixedScreen>(desktopScreenDescription(96, {1000, 1000}));
    StripOptions o;
    o.seconds = 2;
    Strip strip = makeStrip(stepFrames(), o, screen);
    const auto fifo = dir / "out.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] {
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char buf[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, 50);
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) received.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 && !received.empty()) break;  // the writer has closed
        }
        ::close(fd);
    });
    ui::renderViewToFile(*strip.view, fifo, ui::ImageFormat::Png, 1);
    reader.join();
    struct stat st{};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(received.substr(0, 4), "\x89PNG");
}

TEST(CairoRendering, TheThumbImageIsShippedAndDrawn) {
    auto image = ui::Image::imageNamed("ZQEcgResource.bundle/circle");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 36);
    EXPECT_EQ(image->pixelHeight(), 36);
    EXPECT_FALSE(ui::Image::imageNamed("ZQEcgResource.bundle/none"));

    test::ScratchDir dir;
    auto view = std::make_shared<ui::ImageView>(ui::Rect{0, 0, 12, 12});
    view->backgroundColor = ui::Color::black();
    view->setImage(image);
    ui::renderViewToFile(*view, dir / "thumb.png", ui::ImageFormat::Png, 3);
    Png png(dir / "thumb.png");
    const auto centre = png.at(18, 18), ring = png.at(18, 3), disc = png.at(18, 9);
    EXPECT_GT(centre[1], 150);  // the green dot
    EXPECT_LT(centre[0], 120);
    EXPECT_GT(ring[1], 120);  // the green ring
    EXPECT_GT(disc[0], 200);  // white between them
    EXPECT_GT(disc[2], 200);
}

TEST(CairoRendering, TextIsMeasuredWithTheFontItIsDrawnWith) {
    const ui::Font f = ui::Font::systemFontOfSize(14);
    // A Chinese character is one em wide, a digit about half of one.
    EXPECT_NEAR(ui::cairoTextWidth("走", f), 14, 1);
    EXPECT_NEAR(ui::cairoTextWidth("1", f), 7, 2);
    EXPECT_DOUBLE_EQ(ui::cairoTextWidth("走速", f), 2 * ui::cairoTextWidth("走", f));
    EXPECT_DOUBLE_EQ(ui::cairoTextWidth("", f), 0);
}

}  // namespace
}  // namespace zq
