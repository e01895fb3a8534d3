#pragma once
// RecordingCanvas: a canvas that keeps what is drawn on it, as operations it can replay on
// another canvas and as a summary of strokes, fills, texts and images with their points in its
// own coordinates (translations applied). Views keep their drawRect output in one (their
// backing store), and tests read geometry from one.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zqecg/display/toolkit/Canvas.h"
#include "zqecg/display/toolkit/TextMetrics.h"

namespace zq::ui {

class RecordingCanvas final : public Canvas {
public:
    // A stroked or filled path: its subpaths (each a polyline) in this canvas's coordinates.
    struct PathRecord {
        std::vector<std::vector<Point>> subpaths;
        Color color;
        double lineWidth = 1;
        LineCap cap = LineCap::Butt;
        bool filled = false;
    };
    struct TextRecord {
        std::string text;
        Rect rect;
        Font font;
        TextAlignment alignment = TextAlignment::Left;
        Color color;
    };
    struct ImageRecord {
        std::string name;
        Rect rect;
    };
    struct GradientRecord {
        Rect rect;
        Point start, end;
        std::vector<GradientStop> stops;
    };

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
    double textWidth(std::string_view text, const Font& font) override { return measureTextWidth(text, font); }
    void drawImage(const Image& image, const Rect& rect) override;
    void fillLinearGradient(const Rect& rect, Point start, Point end, const std::vector<GradientStop>& stops) override;

    // Draws everything recorded on target, in order.
    void replay(Canvas& target) const;
    bool empty() const { return ops_.empty(); }
    void clear();

    const std::vector<PathRecord>& paths() const { return paths_; }
    std::vector<PathRecord> strokes() const;
    const std::vector<TextRecord>& texts() const { return texts_; }
    const std::vector<ImageRecord>& images() const { return images_; }
    const std::vector<GradientRecord>& gradients() const { return gradients_; }

private:
    struct Op {
        enum Kind { Save, Restore, Translate, Clip, SetColor, SetWidth, SetCap, Move, Line, Close, Stroke, Fill, Text,
                    DrawImage, Gradient } kind = Save;
        Point p;
        Rect rect;
        double value = 0;
        Color color;
        LineCap cap = LineCap::Butt;
        std::string text;
        Font font;
        TextAlignment alignment = TextAlignment::Left;
        std::shared_ptr<const Image> image;
        Point end;
        std::vector<GradientStop> stops;
    };
    struct State {
        Point offset;
        Color color = Color::black();
        double lineWidth = 1;
        LineCap cap = LineCap::Butt;
    };
    void finishPath(bool filled);

    std::vector<Op> ops_;
    State state_;
    std::vector<State> stack_;
    std::vector<std::vector<Point>> current_;
    std::vector<PathRecord> paths_;
    std::vector<TextRecord> texts_;
    std::vector<ImageRecord> images_;
    std::vector<GradientRecord> gradients_;
};

}  // namespace zq::ui
