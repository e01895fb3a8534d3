#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cairo.h>

#include <array>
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
