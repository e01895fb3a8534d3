#pragma once
// ScrollView: shows a window of its content, contentSize big, at contentOffset (the origin of
// its bounds). Every change of the offset, by the user or by code, is reported to didScroll at
// once, before setContentOffset returns; setting the offset it already has reports nothing.
// The user's scrolling stops at the content's edges (no bounce); no indicators are drawn.
#include <functional>

#include "zqecg/display/toolkit/View.h"

namespace zq::ui {

class ScrollView : public View {
public:
    using View::View;

    Size contentSize() const { return contentSize_; }
    void setContentSize(Size s) { contentSize_ = s; }
    Point contentOffset() const { return bounds().origin(); }
    void setContentOffset(Point offset);
    // A drag by the user to offset, held inside the content (no bounce).
    void userScrollTo(Point offset);

    bool bounces = false;
    bool showsHorizontalScrollIndicator = false;
    bool showsVerticalScrollIndicator = false;

    // scrollViewDidScroll: the delegate's one operation the views use.
    std::function<void(ScrollView&)> didScroll;

private:
    Size contentSize_;
};

}  // namespace zq::ui
