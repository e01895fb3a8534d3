#pragma once
// PointContainer: the live monitor's point buffers, one per process (sharedContainer).
//
// Three buffers of n + 1 points, n = floor(U / s), where U is the screen width minus 25 points
// and s = 1/8 mm in points (one sample at 25 mm/s). Refresh mode writes points left to right
// and then drops the oldest; translation mode keeps the newest value first and moves older
// values along one place per sample.
//
// The container is the one owner of its buffers: resetContainer clears them in place, so a view
// that draws from translationPointContainer() never reads freed memory. Used on the kit's main
// thread; sharedContainer itself is safe from any thread (created once).
#include <cstdint>
#include <memory>
#include <vector>

#include "zqecg/display/toolkit/Geometry.h"
#include "zqecg/platform/Screen.h"

namespace zq {

class PointContainer {
public:
    // The process's container, created on first use from the installed Platform's screen.
    static std::shared_ptr<PointContainer> sharedContainer();

    // A container for a screen of that width (points) and points per millimetre.
    PointContainer(double screenWidth, float pointsPerMM);
    explicit PointContainer(const Screen& screen);

    // Zeroes the three buffers and the counts; keeps xCoordinateInMoniter.
    void resetContainer();
    void addPointAsRefreshChangeform(ui::Point p);
    void addPointAsTranslationChangeform(ui::Point p);

    float xCoordinateInMoniter() const { return xCoordinateInMoniter_; }
    void setXCoordinateInMoniter(float x) { xCoordinateInMoniter_ = x; }
    int currentPointsCount() const { return currentPointsCount_; }
    std::int64_t numberOfRefreshElements() const { return numberOfRefreshElements_; }
    std::int64_t numberOfTranslationElements() const { return numberOfTranslationElements_; }
    const ui::Point* refreshPointContainer() const { return refresh_.data(); }
    const ui::Point* translationPointContainer() const { return translation_.data(); }
    const ui::Point* tempPointContainer() const { return temp_.data(); }

    // n: the points a full buffer draws (each buffer holds n + 1).
    std::int64_t fullCount() const { return n_; }
    float sampleStep() const { return s_; }

private:
    bool filling() const { return static_cast<double>(currentPointsCount_) * s_ < u_; }

    float s_;   // points per sample
    double u_;  // usable width, points
    std::int64_t n_;
    float xCoordinateInMoniter_ = 0;
    int currentPointsCount_ = 0;
    std::int64_t numberOfRefreshElements_ = 0;
    std::int64_t numberOfTranslationElements_ = 0;
    std::vector<ui::Point> refresh_, translation_, temp_;
};

}  // namespace zq
