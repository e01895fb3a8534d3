#pragma once
// Layers: content that stays on screen until it is replaced. A shape layer keeps showing its
// path; a gradient layer its fill. Layers sit above their view's own drawing and below its
// subviews, in the order they were added.
#include <memory>
#include <optional>
#include <vector>

#include "zqecg/display/toolkit/BezierPath.h"

namespace zq::ui {

class Layer {
public:
    virtual ~Layer() = default;

    Rect frame;
    std::optional<Color> backgroundColor;
    double cornerRadius = 0;
    std::optional<Color> borderColor;
    double borderWidth = 0;
    bool masksToBounds = false;

    void addSublayer(std::shared_ptr<Layer> layer);
    void removeFromSuperlayer();
    const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
    Layer* superlayer() const { return superlayer_; }

    // Draws this layer and its sublayers, in its superlayer's coordinates.
    void render(Canvas& canvas) const;

protected:
    // The layer's own content, in its coordinates (origin at its frame's origin).
    virtual void drawContent(Canvas&) const {}

private:
    std::vector<std::shared_ptr<Layer>> sublayers_;
    Layer* superlayer_ = nullptr;
};

class ShapeLayer : public Layer {
public:
    void setPath(BezierPath path) { path_ = std::move(path); }
    const BezierPath& path() const { return path_; }

    std::optional<Color> strokeColor = Color::black();
    std::optional<Color> fillColor;  // none: not filled
    double lineWidth = 1;
    LineCap lineCap = LineCap::Butt;

protected:
    void drawContent(Canvas& canvas) const override;

private:
    BezierPath path_;
};

class GradientLayer : public Layer {
public:
    void setColors(std::vector<Color> colors) { colors_ = std::move(colors); }
    void setLocations(std::vector<double> locations) { locations_ = std::move(locations); }
    const std::vector<Color>& colors() const { return colors_; }
    const std::vector<double>& locations() const { return locations_; }
    Point startPoint{0.5, 0};
    Point endPoint{0.5, 1};

protected:
    void drawContent(Canvas& canvas) const override;

private:
    std::vector<Color> colors_;
    std::vector<double> locations_;
};

}  // namespace zq::ui
