#pragma once
// One-line text width, for labels and for layout outside drawing. The toolkit's own estimate
// (0.56 em per Latin character, 1 em per other character) serves until a renderer installs
// its real measure (the Cairo renderer does, with the fonts it draws with).
//
// Threading: install the measure before views are used from several threads.
#include <functional>
#include <string_view>

#include "zqecg/display/toolkit/Geometry.h"

namespace zq::ui {

using TextMeasure = std::function<double(std::string_view text, const Font& font)>;

double measureTextWidth(std::string_view text, const Font& font);
// An empty measure restores the estimate.
void setTextMeasure(TextMeasure measure);
// The estimate alone.
double estimateTextWidth(std::string_view text, const Font& font);

}  // namespace zq::ui
