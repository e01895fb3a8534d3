/*
 * Keeps a tree of layers and draws it depth first. Each layer paints its background, its own
 * content, its sublayers in order and then its border, so the border lies over the children. Shape
 * and gradient layers supply only the content step.
 */
#include "zqecg/display/toolkit/Layer.h"

#include <algorithm>

namespace zq::ui {

void Layer::addSublayer(std::shared_ptr<Layer> layer) {
    if (!layer) return;
    // Leaving the old parent first keeps a layer in one list at a time; adding it again to the
    // same parent moves it to the top.
    layer->removeFromSuperlayer();
    layer->superlayer_ = this;
    sublayers_.push_back(std::move(layer));
}

void Layer::removeFromSuperlayer() {
    if (!superlayer_) return;
    auto& siblings = superlayer_->sublayers_;
    // Cleared before the erase, since dropping the parent's pointer may destroy this layer.
    superlayer_ = nullptr;
    std::erase_if(siblings, [this](const std::shared_ptr<Layer>& l) { return l.get() == this; });
}

void Layer::render(Canvas& c) const {
    c.save();
    c.translate(frame.x, frame.y);
    const Rect local{0, 0, frame.width, frame.height};
    // Set before anything is painted, so it also clips the sublayers and the border; restore() at
    // the end lifts it.
    if (masksToBounds) c.clipRect(local, cornerRadius);
    if (backgroundColor) {
        c.setColor(*backgroundColor);
        c.addRect(local, cornerRadius);
        c.fill();
    }
    drawContent(c);
    for (const auto& l : sublayers_) l->render(c);
    if (borderColor && borderWidth > 0) {
        c.setColor(*borderColor);
        c.setLineWidth(borderWidth);
        const double h = borderWidth / 2;  // the border lies inside the bounds
        // A stroke is centred on its path: with width 2 on a 100 wide layer the path runs from 1
        // to 99 and the line covers 0 to 2 at the left.
        c.addRect({h, h, frame.width - borderWidth, frame.height - borderWidth}, cornerRadius);
        c.stroke();
    }
    c.restore();
}

void ShapeLayer::drawContent(Canvas& c) const {
    if (path_.empty()) return;
    if (fillColor) {
        c.setColor(*fillColor);
        path_.addTo(c);
        c.fill();
    }
    if (strokeColor) {
        c.setColor(*strokeColor);
        c.setLineWidth(lineWidth);
        c.setLineCap(lineCap);
        // Added a second time because fill() consumed the path.
        path_.addTo(c);
        c.stroke();
    }
}

void GradientLayer::drawContent(Canvas& c) const {
    if (colors_.empty()) return;
    std::vector<GradientStop> stops;
    for (std::size_t i = 0; i < colors_.size(); ++i) {
        // Colours without a location are spread evenly by index: three colours and no locations
        // give 0, 0.5 and 1, and a single colour gets 0, which avoids a division by zero.
        double loc = i < locations_.size() ? locations_[i]
                                           : (colors_.size() == 1 ? 0.0 : double(i) / double(colors_.size() - 1));
        // Locations run forward: one below its predecessor is taken as equal to it, a hard edge
        // between the two colours (the slider's fill up to its thumb is made that way).
        if (!stops.empty() && loc < stops.back().location) loc = stops.back().location;
        stops.push_back({loc, colors_[i]});
    }
    c.fillLinearGradient({0, 0, frame.width, frame.height}, startPoint, endPoint, stops);
}

}  // namespace zq::ui
