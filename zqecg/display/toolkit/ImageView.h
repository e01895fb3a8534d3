/*
 * Holds a shared image and hands it to the canvas with the view's full size as its rectangle,
 * whatever the image's proportions; a new image asks for a redraw, a null one draws nothing.
 */
#pragma once
// ImageView: shows an image scaled to its bounds.
#include <memory>

#include "zqecg/display/toolkit/Image.h"
#include "zqecg/display/toolkit/View.h"

namespace zq::ui {

class ImageView : public View {
public:
    using View::View;
    void setImage(std::shared_ptr<const Image> image) {
        image_ = std::move(image);
        setNeedsDisplay();
    }
    const std::shared_ptr<const Image>& image() const { return image_; }

protected:
    void drawRect(Canvas& c, Rect) override {
        if (image_) c.drawImage(*image_, {0, 0, frameWidth(), frameHeight()});
    }

private:
    std::shared_ptr<const Image> image_;
};

}  // namespace zq::ui
