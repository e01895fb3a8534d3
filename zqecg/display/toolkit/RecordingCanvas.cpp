/*
 * Each drawing call does two jobs: it appends an operation with its arguments as given, and it
 * updates a summary whose points have the current offset added. moveTo, lineTo and closePath
 * gather subpaths in current_, which stroke or fill turns into one record with the colour, width
 * and cap in force at that moment. save and restore keep that state in step with the operations.
 * replay reads the operations alone, so the target canvas applies the translations itself.
 */
#include "zqecg/display/toolkit/RecordingCanvas.h"

#include "zqecg/display/toolkit/Image.h"

namespace zq::ui {

void RecordingCanvas::save() {
    {
        Op& o = ops_.emplace_back();
        o.kind = Op::Save;
    }
    // The saved state is offset, colour, width and cap; the path being built is not part of it and
    // carries on across save and restore.
    stack_.push_back(state_);
}

void RecordingCanvas::restore() {
    {
        Op& o = ops_.emplace_back();
        o.kind = Op::Restore;
    }
    // A restore without a save leaves the state as it is, though the operation is still recorded
    // and replayed.
    if (!stack_.empty()) {
        state_ = stack_.back();
        stack_.pop_back();
    }
}

void RecordingCanvas::translate(double dx, double dy) {
    {
        Op& o = ops_.emplace_back();
        o.kind = Op::Translate;
        o.p = {dx, dy};
    }
    // Offsets add up: translations by 10 and then 5 put later points 15 further on, until a
    // restore brings back the saved offset.
    state_.offset.x += dx;
    state_.offset.y += dy;
}

// Goes into the operations only. The summary knows no clip, so its records include drawing that
// falls outside it.
void RecordingCanvas::clipRect(const Rect& rect, double radius) {
    {
        Op& o = ops_.emplace_back();
        o.kind = Op::Clip;
        o.rect = rect;
        o.value = radius;
    }
}

void RecordingCanvas::setColor(const Color& color) {
    {
        Op& o = ops_.emplace_back();
        o.kind = Op::SetColor;
        o.color = color;
    }
    state_.color = color;
}

void RecordingCanvas::setLineWidth(double width) {
    {
        Op& o = ops_.emplace_back();
        o.kind = Op::SetWidth;
        o.value = width;
    }
    state_.lineWidth = width;
}

void RecordingCanvas::setLineCap(LineCap cap) {
    {
        Op& o = ops_.emplace_back();
        o.kind = Op::SetCap;
        o.cap = cap;
    }
    state_.cap = cap;
}

void RecordingCanvas::moveTo(Point p) {
    {
        Op& o = ops_.emplace_back();
        o.kind = Op::Move;
        o.p = p;
    }
    // Opens a new subpath. With offset (10, 20), the point (1, 2) is kept here as (11, 22), while
    // the operation keeps (1, 2) because replay repeats the translation too; adding the offset
    // there would apply it twice.
    current_.push_back({{p.x + state_.offset.x, p.y + state_.offset.y}});
}

void RecordingCanvas::lineTo(Point p) {
    {
        Op& o = ops_.emplace_back();
        o.kind = Op::Line;
        o.p = p;
    }
    const Point q{p.x + state_.offset.x, p.y + state_.offset.y};
    // A line with no subpath before it starts one at its own end point.
    if (current_.empty()) current_.push_back({q});
    else current_.back().push_back(q);
}

void RecordingCanvas::closePath() {
    {
        Op& o = ops_.emplace_back();
        o.kind = Op::Close;
    }
    // Repeats the first point, so a closed rectangle is kept as five points and readers need no
    // separate closed flag.
    if (!current_.empty() && !current_.back().empty()) current_.back().push_back(current_.back().front());
}

void RecordingCanvas::finishPath(bool filled) {
    // Records a path even when current_ is empty, so each stroke or fill leaves exactly one entry.
    paths_.push_back({std::move(current_), state_.color, state_.lineWidth, state_.cap, filled});
    // A moved-from vector has no promised content; clearing it makes sure the next path starts
    // empty.
    current_.clear();
}

void RecordingCanvas::stroke() {
    {
        Op& o = ops_.emplace_back();
        o.kind = Op::Stroke;
    }
    finishPath(false);
}

void RecordingCanvas::fill() {
    {
        Op& o = ops_.emplace_back();
        o.kind = Op::Fill;
    }
    finishPath(true);
}

void RecordingCanvas::drawText(std::string_view text, const Rect& rect, const Font& font, TextAlignment alignment) {
    {
        Op& o = ops_.emplace_back();
        o.kind = Op::Text;
        o.rect = rect;
        o.text = std::string(text);
        o.font = font;
        o.alignment = alignment;
    }
    Rect r = rect;
    r.x += state_.offset.x;
    r.y += state_.offset.y;
    // The colour comes from the state, as the call itself carries none.
    texts_.push_back({std::string(text), r, font, alignment, state_.color});
}

void RecordingCanvas::drawImage(const Image& image, const Rect& rect) {
    // The image outlives the record only through a copy of its description.
    {
        Op& o = ops_.emplace_back();
        o.kind = Op::DrawImage;
        o.rect = rect;
        // Copies the name and the view of the PNG bytes, not the bytes, which must stay valid for
        // as long as this recording may be replayed.
        o.image = std::make_shared<const Image>(image);
    }
    Rect r = rect;
    r.x += state_.offset.x;
    r.y += state_.offset.y;
    images_.push_back({image.name(), r});
}

void RecordingCanvas::fillLinearGradient(const Rect& rect, Point start, Point end,
                                         const std::vector<GradientStop>& stops) {
    {
        Op& o = ops_.emplace_back();
        o.kind = Op::Gradient;
        // The start point shares the field p with moves, lines and translations; replay must read
        // it back from there.
        o.p = start;
        o.rect = rect;
        o.end = end;
        o.stops = stops;
    }
    Rect r = rect;
    r.x += state_.offset.x;
    r.y += state_.offset.y;
    gradients_.push_back({r, start, end, stops});
}

// Returns copies, so the result stays usable after clear().
std::vector<RecordingCanvas::PathRecord> RecordingCanvas::strokes() const {
    std::vector<PathRecord> out;
    for (const auto& p : paths_)
        if (!p.filled) out.push_back(p);
    return out;
}

void RecordingCanvas::clear() {
    ops_.clear();
    // Back to no offset, black, width 1 and a butt cap, so a new recording inherits nothing from
    // the last one.
    state_ = {};
    stack_.clear();
    current_.clear();
    paths_.clear();
    texts_.clear();
    images_.clear();
    gradients_.clear();
}

// The target must be another canvas: replaying onto itself would append to ops_ while the loop
// walks it. Colour, width, cap and offset set outside a save and restore pair stay in force on the
// target, so a caller that minds wraps the call in its own pair.
void RecordingCanvas::replay(Canvas& t) const {
    for (const auto& op : ops_) {
        switch (op.kind) {
            case Op::Save: t.save(); break;
            case Op::Restore: t.restore(); break;
            case Op::Translate: t.translate(op.p.x, op.p.y); break;
            case Op::Clip: t.clipRect(op.rect, op.value); break;
            case Op::SetColor: t.setColor(op.color); break;
            case Op::SetWidth: t.setLineWidth(op.value); break;
            case Op::SetCap: t.setLineCap(op.cap); break;
            case Op::Move: t.moveTo(op.p); break;
            case Op::Line: t.lineTo(op.p); break;
            case Op::Close: t.closePath(); break;
            case Op::Stroke: t.stroke(); break;
            case Op::Fill: t.fill(); break;
            case Op::Text: t.drawText(op.text, op.rect, op.font, op.alignment); break;
            case Op::DrawImage: t.drawImage(*op.image, op.rect); break;
            case Op::Gradient: t.fillLinearGradient(op.rect, op.p, op.end, op.stops); break;
        }
    }
}

}  // namespace zq::ui
