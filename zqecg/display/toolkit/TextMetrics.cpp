/*
 * Measures text with the installed function, or with a rough estimate when none is set; one mutex
 * guards that shared function.
 */
#include "zqecg/display/toolkit/TextMetrics.h"

#include <mutex>

namespace zq::ui {
namespace {

std::mutex& measureMutex() {
    static std::mutex m;
    return m;
}
TextMeasure& installedMeasure() {
    static TextMeasure m;
    return m;
}

}  // namespace

double estimateTextWidth(std::string_view text, const Font& font) {
    double em = 0;
    for (unsigned char c : text) {
        // Two ASCII letters at size 10 give 11.2. In UTF-8, continuation bytes add nothing, so a
        // three-byte character counts as one em.
        if (c < 0x80) em += 0.56;
        else if ((c & 0xC0) == 0xC0) em += 1.0;  // lead byte of a multi-byte character
    }
    return em * font.size;
}

double measureTextWidth(std::string_view text, const Font& font) {
    TextMeasure m;
    {
        std::lock_guard lock(measureMutex());
        // Copied under the lock and called after it is released, so a measure may itself call
        // setTextMeasure without deadlock.
        m = installedMeasure();
    }
    return m ? m(text, font) : estimateTextWidth(text, font);
}

void setTextMeasure(TextMeasure measure) {
    std::lock_guard lock(measureMutex());
    installedMeasure() = std::move(measure);
}

}  // namespace zq::ui
