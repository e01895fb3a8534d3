#include "zqecg/motion/MotionAnalyser.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <numeric>
#include <ranges>
#include <sstream>

#include "zqecg/ecg/EngineSlot.h"

namespace zq {

namespace {

constexpr int kPeak = 0;
constexpr int kValley = 1;
constexpr std::size_t kTurnWindow = 500;    // heading samples searched for a turn
constexpr std::size_t kSteadyWindow = 50;   // heading samples that must be steady after it

std::string minuteLabel(std::size_t number) { return std::to_string(number) + "分钟"; }

// max - min of the last `count` entries (all when fewer).
double spanOfLast(const std::vector<double>& values, std::size_t count) {
    std::size_t take = std::min(count, values.size());
    auto [lo, hi] = std::minmax_element(values.end() - static_cast<std::ptrdiff_t>(take), values.end());
    return *hi - *lo;
}

}  // namespace

// ---- records ----

double AccData::GetTValue() const { return std::sqrt(x * x + y * y + z * z); }
double AccData::GetGravity() const { return GetTValue() / 512; }
double AccData::GetZGravity(double counts) { return counts / 512; }

// ---- module state ----

namespace {
using MotionAnalyserStateSlot = EngineSlot<MotionAnalyserState>;
inline MotionAnalyserState& current() { return MotionAnalyserStateSlot::current(); }
}  // namespace

MotionAnalyserState& motionAnalyserState() { return current(); }

MotionAnalyserState* useMotionAnalyserState(MotionAnalyserState* state) { return MotionAnalyserStateSlot::use(state); }

void MotionAnalyserState::clearLists() {
    _cacheAccPeakPoints.clear();
    _cacheAccValleyPoints.clear();
    _cacheRealTimeAccGryData.clear();
    _directionList.clear();
    _turnResults.clear();
    _minuteResults.clear();
    _minuteCacheCount = 0;
    _minuteCacheMaxIndex = 0;
    StepDistance_Calc.clear();
    trimmingAllowed = true;
    anyIndexSeen = false;
    lastIndexSeen = 0;
    stepsTotal = 0;
    stepsDropped = 0;
    stepsDroppedAfterLastTurn = 0;
    valleysDropped = 0;
    turnsTotal = 0;
    std::fill(std::begin(lastStepIndexes), std::end(lastStepIndexes), 0);
    stepIndexSorted.clear();
}

std::size_t MotionAnalyserState::heldBytes() const {
    return _cacheAccPeakPoints.capacity() * sizeof(AccPeakAndValleyPoint) +
           _cacheAccValleyPoints.capacity() * sizeof(AccPeakAndValleyPoint) +
           _cacheRealTimeAccGryData.capacity() * sizeof(RealTimeAccGryData) +
           _directionList.capacity() * sizeof(double) + _turnResults.capacity() * sizeof(TurnResult) +
           _minuteResults.capacity() * sizeof(MinuteResult) + StepDistance_Calc.capacity() * sizeof(double) +
           stepIndexSorted.capacity() * sizeof(int) + batch.capacity() * sizeof(RealTimeAccGryData) +
           points.capacity() * sizeof(AccPeakAndValleyPoint) + kept.capacity() * sizeof(AccPeakAndValleyPoint) +
           peaks.capacity() * sizeof(AccPeakAndValleyPoint) + inside.capacity() * sizeof(AccPeakAndValleyPoint) +
           selection.capacity() * sizeof(AccPeakAndValleyPoint);
}

// ---- the analyser object ----

MotionAnalyser::MotionAnalyser(bool enableStepReCal, double turnDistance, int sampleRate,
                               double fixStepDistance, EngineLog log)
    : log_(std::move(log)) {
    auto& s = current();
    s._enableStepReCal = enableStepReCal;
    s._turnDistance = turnDistance;
    if (sampleRate >= 1) {
        s.ECGSample = sampleRate;
    } else {
        log_.warning("MotionAnalyser: 采样率无效 (sample rate below 1), keeping the previous rate");
    }
    s._fixStepDistance = fixStepDistance;
}

void MotionAnalyser::SetPersonInfo(int h, int w) {
    height = h;
    weight = w;
}

void MotionAnalyser::SetAge(int age) {
    auto& s = current();
    s._age = age;
    if (age > 50) {
        s._stepGravityUpperLimit = 1.09;
        s._stepGravityLowerLimit = 0.94;
    }
}

void MotionAnalyser::SetEquipInfo(int equipType) { current()._ecgEquipType = equipType; }

void MotionAnalyser::Reset() {
    auto& s = current();
    s.clearLists();
    heading = 0;
    stepFrequency = 0;
    speed = 0;
    totalStep = 0;
    energy = 0;
    s._stepDistance = 0;
    mets = 1.0;
}

void MotionAnalyser::StartWalk() {
    auto& s = current();
    s._walkInProgress = true;
    heading = 0;
    s._directionList.clear();
}

void MotionAnalyser::EndWalk() { current()._walkInProgress = false; }

double MotionAnalyser::getStepDistance() {
    const auto& s = current();
    return s._fixStepDistance > 0 ? s._fixStepDistance : s._stepDistance;
}

void MotionAnalyser::setStepDistance(double stepDistance) { current()._stepDistance = stepDistance; }

void MotionAnalyser::setTurnDistance(double turnDistance) { current()._turnDistance = turnDistance; }

double MotionAnalyser::getAvgStepDistance() {
    const auto& list = current().StepDistance_Calc;
    if (list.empty()) return getStepDistance();
    return std::accumulate(list.begin(), list.end(), 0.0) / static_cast<double>(list.size());
}

std::vector<double> MotionAnalyser::GetStepDistance_Calc() { return current().StepDistance_Calc; }

int MotionAnalyser::turnResultCount() {
    const auto& s = current();
    return static_cast<int>(std::min<std::int64_t>(s.turnsTotal, INT32_MAX));
}

int MotionAnalyser::getMinuteResult(double* distance, int* turnCount, int* step, double* speed, double* mets,
                                    int capacity) {
    const auto& list = current()._minuteResults;
    if (distance == nullptr || turnCount == nullptr || step == nullptr || speed == nullptr || mets == nullptr ||
        capacity <= 0) {
        return 0;
    }
    int written = static_cast<int>(std::min<std::size_t>(list.size(), static_cast<std::size_t>(capacity)));
    for (int i = 0; i < written; ++i) {
        distance[i] = list[i].distance;
        turnCount[i] = list[i].turnCount;
        step[i] = list[i].step;
        speed[i] = list[i].speed;
        mets[i] = list[i].mets;
    }
    return written;
}

int MotionAnalyser::minuteResultCount() { return static_cast<int>(current()._minuteResults.size()); }

const std::vector<MinuteResult>& MotionAnalyser::minuteResults() { return current()._minuteResults; }

double MotionAnalyser::GetMets(double v, double g) {
    const double S = 60 * v;  // metres per minute
    double vo2;
    if (S > 134) {
        vo2 = 0.2 * S + 0.9 * S * g + 3.5;
    } else if (S > 90) {
        vo2 = -0.3593 * S + 21.11 + 0.003 * (S * S) + 0.018 * S * g;
    } else {
        vo2 = 0.1 * S + 1.8 * S * g + 3.5;
    }
    return vo2 / 3.5;
}

double MotionAnalyser::GetCalorie(double met, double mass, double durationMs) {
    return met * 3.5 * mass / 1000 * 5 * (durationMs / 1000 / 60);
}

int MotionAnalyser::GetMilliSecondsOfPoint(int index) {
    std::int64_t ms = static_cast<std::int64_t>(index) * 1000 / current().ECGSample;
    return static_cast<int>(std::clamp<std::int64_t>(ms, INT32_MIN, INT32_MAX));
}

std::string MotionAnalyser::MotionStateToString(int state) {
    switch (state) {
        case 1: return "步行";
        case 2: return "站/坐";
        case 3: return "跑步";
        case 4: return "躺";
        default: return "其他";
    }
}

std::string MotionAnalyser::resultLine() const {
    std::ostringstream line;
    line.imbue(std::locale::classic());  // the same digits whatever locale the host made global
    line << "步频:" << stepFrequency << ", 步长:" << getStepDistance() << ", 步速:" << speed << ", 总步数:"
         << totalStep << ", 代谢当量:" << mets << ", 总能量：" << energy << ", 转身次数:" << turnResultCount()
         << ", 姿态：" << MotionStateToString(motionState);
    return line.str();
}

void MotionAnalyser::LogResult() const {
    log_.info(resultLine());
    log_.flushNow();
}

// ---- the batch analysis ----

namespace {

// The open minute: distance, speed and MET from its steps and the average step length.
void closeMinute(MinuteResult& minute) {
    const double d = MotionAnalyser::getAvgStepDistance() * minute.step;
    minute.distance = d;
    minute.speed = d;
    minute.mets = MotionAnalyser::GetMets(d / 60, 0);
}

void addMinuteSamples(MotionAnalyserState& s, const std::vector<RealTimeAccGryData>& batch, bool onlyNewer) {
    const int m = s._minuteCacheCount > 0 ? s._minuteCacheMaxIndex : 0;
    for (const auto& sample : batch) {
        if (onlyNewer && sample.indexPos <= m) continue;
        s._minuteCacheMaxIndex = s._minuteCacheCount > 0 ? std::max(s._minuteCacheMaxIndex, sample.indexPos)
                                                         : sample.indexPos;
        ++s._minuteCacheCount;
    }
}

// Steps counted between turns, by either form.
std::int64_t countStepsBelow(const MotionAnalyserState& s, int turnIndex) {
    if (!s.boundedHistory) {
        return std::ranges::count_if(s._cacheAccPeakPoints,
                                     [&](const AccPeakAndValleyPoint& p) { return p.indexPos < turnIndex; });
    }
    auto it = std::ranges::lower_bound(s.stepIndexSorted, turnIndex);
    return s.stepsDropped + (it - s.stepIndexSorted.begin());
}

std::int64_t countStepsBetween(const MotionAnalyserState& s, int low, int high) {
    if (!s.boundedHistory) {
        return std::ranges::count_if(s._cacheAccPeakPoints, [&](const AccPeakAndValleyPoint& p) {
            return p.indexPos > low && p.indexPos < high;
        });
    }
    if (high <= low) return 0;
    auto first = std::ranges::upper_bound(s.stepIndexSorted, low);
    auto last = std::lower_bound(first, s.stepIndexSorted.end(), high);
    return s.stepsDroppedAfterLastTurn + (last - first);
}

bool stepInside(const MotionAnalyserState& s, int low, int high) {
    if (!s.boundedHistory) {
        return std::ranges::any_of(s._cacheAccPeakPoints,
                                   [&](const AccPeakAndValleyPoint& p) { return p.indexPos > low && p.indexPos < high; });
    }
    if (high <= low) return false;
    auto first = std::ranges::upper_bound(s.stepIndexSorted, low);
    return first != s.stepIndexSorted.end() && *first < high;
}

bool stepExists(const MotionAnalyserState& s, int index) {
    if (!s.boundedHistory) {
        return std::ranges::any_of(s._cacheAccPeakPoints,
                                   [&](const AccPeakAndValleyPoint& p) { return p.indexPos == index; });
    }
    return std::ranges::binary_search(s.stepIndexSorted, index);
}

void appendStep(MotionAnalyserState& s, const AccPeakAndValleyPoint& p) {
    s._cacheAccPeakPoints.push_back(p);
    if (s.boundedHistory) {
        s.stepIndexSorted.insert(std::ranges::upper_bound(s.stepIndexSorted, p.indexPos), p.indexPos);
    }
    ++s.stepsTotal;
    s.lastStepIndexes[0] = s.lastStepIndexes[1];
    s.lastStepIndexes[1] = s.lastStepIndexes[2];
    s.lastStepIndexes[2] = p.indexPos;
}

// Headings and turns: only the last 500 headings and the last turn's index are ever read again,
// whatever the indexes do, so these are bounded in every state (standing, sitting and lying
// add a heading per sample and no valleys at all).
void trimHeadingsAndTurns(MotionAnalyserState& s) {
    if (s._directionList.size() > 2 * kTurnWindow) {
        s._directionList.erase(s._directionList.begin(),
                               s._directionList.end() - static_cast<std::ptrdiff_t>(kTurnWindow));
    }
    if (s._turnResults.size() > 1) s._turnResults.erase(s._turnResults.begin(), s._turnResults.end() - 1);
}

// Lets go of the valleys and steps that no later batch can reach. With indexes increasing along
// the stream, every later batch's peaks lie at or above this batch's first index (cutoff), so
// the valley search of step 11 starts at or after q, the last valley below the cutoff, and
// reads back to q - 1. Valleys before q - 1 and steps at or below the lowest retained valley
// are out of reach of every later interval; their numbers are kept for the positions, counts
// and turn lengths.
void trimValleysAndSteps(MotionAnalyserState& s, int cutoff) {
    auto& valleys = s._cacheAccValleyPoints;
    std::ptrdiff_t q = -1;
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(valleys.size()) - 1; i >= 0; --i) {
        if (valleys[static_cast<std::size_t>(i)].indexPos < cutoff) {
            q = i;
            break;
        }
    }
    if (q >= 2) {
        valleys.erase(valleys.begin(), valleys.begin() + (q - 1));
        s.valleysDropped += q - 1;
    }
    if (valleys.empty()) return;  // then no step was ever confirmed either
    const int lowest = std::ranges::min_element(valleys, {}, &AccPeakAndValleyPoint::indexPos)->indexPos;
    const bool turnSeen = s.turnsTotal > 0;
    const int lastTurn = turnSeen ? s._turnResults.back().indexPos : 0;
    std::int64_t dropped = 0;
    std::erase_if(s._cacheAccPeakPoints, [&](const AccPeakAndValleyPoint& p) {
        if (p.indexPos > lowest) return false;
        ++dropped;
        if (!turnSeen || p.indexPos > lastTurn) ++s.stepsDroppedAfterLastTurn;
        return true;
    });
    if (dropped > 0) {
        s.stepsDropped += dropped;
        auto keepFrom = std::ranges::upper_bound(s.stepIndexSorted, lowest);
        s.stepIndexSorted.erase(s.stepIndexSorted.begin(), keepFrom);
    }
}

// The steps of CalcMETs, in the order it runs them. Each works on the module state; the figures
// of the analyser object go in and come out as values.

// 2. Length check, before anything is built, so that a refused batch changes nothing.
bool batchAccepted(const MotionAnalyserState& s, const EngineLog& log, const int* index, const double* accX,
                   const double* accY, const double* accZ, const double* gryX, const double* gryY,
                   const double* gryZ, int n) {
    if (n < s.ECGSample) {
        log.info("长度过短");
        return false;
    }
    if (index == nullptr || accX == nullptr || accY == nullptr || accZ == nullptr || gryX == nullptr ||
        gryY == nullptr || gryZ == nullptr) {
        log.warning("CalcMETs: 数据为空 (missing sample arrays), batch ignored");
        return false;
    }
    return true;
}

// 1. Batch: one record per sample, each stamped with the batch's time.
void buildBatch(MotionAnalyserState& s, const int* index, const double* accX, const double* accY,
                const double* accZ, const double* gryX, const double* gryY, const double* gryZ, int n,
                std::int64_t timestamp) {
    auto& batch = s.batch;
    batch.clear();
    for (int i = 0; i < n; ++i) {
        batch.push_back({index[i], AccData{accX[i], accY[i], accZ[i], timestamp}, gryX[i], gryY[i], gryZ[i]});
    }
    // Trimming valleys and steps relies on indexes that increase along the stream: it stops while
    // they do not, and resumes with a batch that lies wholly above every index seen before, as
    // everything kept then lies below it, as it would in a stream that never went back.
    const bool increasing =
        std::ranges::adjacent_find(batch, std::ranges::greater_equal{}, &RealTimeAccGryData::indexPos) ==
            batch.end() &&
        (!s.anyIndexSeen || batch.front().indexPos > s.lastIndexSeen);
    s.trimmingAllowed = increasing;
    const int batchMax = std::ranges::max_element(batch, {}, &RealTimeAccGryData::indexPos)->indexPos;
    s.lastIndexSeen = s.anyIndexSeen ? std::max(s.lastIndexSeen, batchMax) : batchMax;
    s.anyIndexSeen = true;
}

// 3. Minute bookkeeping while walking.
void keepWalkMinutes(MotionAnalyserState& s) {
    if (!s._walkInProgress) return;
    const auto& batch = s.batch;
    if (s._minuteResults.empty()) {
        s._minuteResults.push_back({minuteLabel(1)});
        addMinuteSamples(s, batch, false);
    }
    if (s._minuteCacheCount >= 60 * static_cast<std::int64_t>(s.ECGSample)) {
        closeMinute(s._minuteResults.back());
        s._minuteResults.push_back({minuteLabel(s._minuteResults.size() + 1)});
        s._minuteCacheCount = 0;
        s._minuteCacheMaxIndex = 0;
        addMinuteSamples(s, batch, false);
    }
    addMinuteSamples(s, batch, true);
}

// 4. Closing a minute after a walk.
void closeMinuteAfterWalk(MotionAnalyserState& s) {
    if (s._walkInProgress || s._minuteCacheCount <= 0) return;
    if (!s._minuteResults.empty()) closeMinute(s._minuteResults.back());
    s._minuteCacheCount = 0;
    s._minuteCacheMaxIndex = 0;
}

// 5. Heading: one entry per sample after the first; returns the heading after the batch.
// (1/1024) is a real division; the products run left to right.
double integrateHeading(MotionAnalyserState& s, const double* gryX, const double* gryY, int n, double heading) {
    const int dt = 1000 / s.ECGSample;
    const double offX = s._ZeroPointOffset ? s._ZeroPointOffset->first : 0.0;
    const double offY = s._ZeroPointOffset ? s._ZeroPointOffset->second : 0.0;
    for (int i = 1; i < n; ++i) {
        if (s._ecgEquipType == 0) {
            heading += ((gryY[i - 1] - offY) + (gryY[i] - offY)) * 0.5 * dt * (1.0 / 1024) * 2;
        } else if (s._ecgEquipType == 1) {
            heading += ((gryX[i - 1] - offX) * 0.0175 + (gryX[i] - offX) * 0.0175) * 0.5 * dt * (1.0 / 1024);
        }
        s._directionList.push_back(heading);
    }
    return heading;
}

// 6. Turns: more than 120 degrees within the last 500 headings, steady within 20 over 50.
void detectTurn(MotionAnalyserState& s) {
    if (s._directionList.size() < 2 || !(spanOfLast(s._directionList, kTurnWindow) > 120) ||
        !(spanOfLast(s._directionList, kSteadyWindow) < 20)) {
        return;
    }
    const int turnIndex = s.batch.back().indexPos;
    const int previousTurn = s.turnsTotal > 0 ? s._turnResults.back().indexPos : 0;
    s._turnResults.push_back({turnIndex});
    ++s.turnsTotal;
    s._directionList.clear();
    if (!s._minuteResults.empty()) ++s._minuteResults.back().turnCount;
    if (s._enableStepReCal && s._walkInProgress && s.stepsTotal > 0) {
        const std::int64_t d =
            s.turnsTotal == 1 ? countStepsBelow(s, turnIndex) : countStepsBetween(s, previousTurn, turnIndex);
        if (d > 0) s.StepDistance_Calc.push_back(s._turnDistance / static_cast<double>(d));
    }
    // Steps let go so far all lie below this turn.
    s.stepsDroppedAfterLastTurn = 0;
}

// 7. Point list over the previous and the current batch; this batch becomes the previous one.
void buildPointList(MotionAnalyserState& s) {
    auto toPoint = [](const RealTimeAccGryData& d) {
        return AccPeakAndValleyPoint{d.indexPos, d.acc.GetTValue(), d.acc, kPeak};
    };
    auto& points = s.points;
    points.clear();
    std::ranges::transform(s._cacheRealTimeAccGryData, std::back_inserter(points), toPoint);
    std::ranges::transform(s.batch, std::back_inserter(points), toPoint);
    s._cacheRealTimeAccGryData.assign(s.batch.begin(), s.batch.end());
}

// 8. and 9. Candidate extremes beyond the gravity thresholds, into s.kept.
void keepExtremes(MotionAnalyserState& s) {
    double upper = 1.1;
    double lower = 0.9;
    if (s._ecgEquipType == 1) {
        upper = s._stepGravityUpperLimit;
        lower = s._stepGravityLowerLimit;
    }
    if (s._directionList.size() >= kSteadyWindow && spanOfLast(s._directionList, kSteadyWindow) > 45) {
        upper *= 0.9;
        lower *= 1.02;
    }
    const auto& points = s.points;
    auto& kept = s.kept;
    kept.clear();
    const std::size_t M = points.size();
    if (M < 4) return;
    for (std::size_t k = 2; k + 2 <= M; ++k) {
        const double t = points[k].tValue;
        const double before = points[k - 1].tValue;
        const double after = points[k + 1].tValue;
        AccPeakAndValleyPoint p = points[k];
        if (before < t && after < t) {
            p.type = kPeak;
            if (p.data.GetGravity() > upper) kept.push_back(p);
        } else if (t < before && t < after) {
            p.type = kValley;
            if (p.data.GetGravity() < lower) kept.push_back(p);
        }
    }
}

// 10. Valleys: appended unless the list's last entry has the same index.
void acceptValleys(MotionAnalyserState& s) {
    auto& valleys = s._cacheAccValleyPoints;
    for (const auto& p : s.kept) {
        if (p.type != kValley) continue;
        if (valleys.empty() || valleys.back().indexPos != p.indexPos) valleys.push_back(p);
    }
}

// 11.1 to 11.4. One peak per valley-to-valley interval that has no step yet, into s.selection.
void selectSteps(MotionAnalyserState& s) {
    auto& peaks = s.peaks;
    peaks.clear();
    std::ranges::copy_if(s.kept, std::back_inserter(peaks), [](const auto& p) { return p.type == kPeak; });
    auto& selection = s.selection;
    selection.clear();
    if (peaks.empty()) return;
    const auto& valleys = s._cacheAccValleyPoints;
    const auto [minPeak, maxPeak] = std::ranges::minmax_element(peaks, {}, &AccPeakAndValleyPoint::indexPos);
    const int minP = minPeak->indexPos;
    const int maxP = maxPeak->indexPos;
    // Positions are those of the whole valley list since Reset; `offset` of them were let go.
    const std::int64_t offset = s.valleysDropped;
    const std::int64_t count = static_cast<std::int64_t>(valleys.size());
    std::int64_t start = -1;
    {
        auto it = std::find_if(valleys.rbegin(), valleys.rend(), [&](const auto& v) { return v.indexPos < minP; });
        if (it != valleys.rend()) start = offset + (valleys.rend() - it - 1);
    }
    if (start < 0) start = offset > 0 ? offset : 1;  // "1 if there is none"
    std::int64_t end = offset + count - 1;
    {
        auto it = std::ranges::find_if(valleys, [&](const auto& v) { return v.indexPos > maxP; });
        if (it != valleys.end()) end = offset + (it - valleys.begin());
    }
    for (std::int64_t u = std::max<std::int64_t>(start, 1); u <= end; ++u) {
        if (u - 1 < offset) continue;  // let go: only reachable when indexes went back
        const int low = valleys[static_cast<std::size_t>(u - 1 - offset)].indexPos;
        const int high = valleys[static_cast<std::size_t>(u - offset)].indexPos;
        if (stepInside(s, low, high)) continue;  // the interval already has its step
        // Largest magnitude inside; of equal magnitudes the later peak (in list order) wins:
        // the first maximum of the reversed list.
        auto& inside = s.inside;
        inside.clear();
        std::ranges::copy_if(peaks, std::back_inserter(inside),
                             [&](const auto& p) { return p.indexPos > low && p.indexPos < high; });
        if (inside.empty()) continue;
        auto best = std::max_element(inside.rbegin(), inside.rend(),
                                     [](const auto& l, const auto& r) { return l.tValue < r.tValue; });
        selection.push_back(*best);
    }
}

// 11.5. The selected peaks become steps, counted in the open minute during a walk.
void confirmSteps(MotionAnalyserState& s) {
    for (const auto& p : s.selection) {
        if (stepExists(s, p.indexPos)) continue;
        appendStep(s, p);
        if (!s._minuteResults.empty() && s._walkInProgress) ++s._minuteResults.back().step;
    }
}

// 11.6. Step frequency (steps per second) from the last three steps; returns stepFrequency
// unchanged when there are fewer than four steps.
double nextStepFrequency(const MotionAnalyserState& s, double stepFrequency) {
    if (s.selection.empty()) return 0;
    if (s.stepsTotal < 4) return stepFrequency;
    std::int64_t last = s.lastStepIndexes[2];
    std::int64_t secondLast = s.lastStepIndexes[1];
    std::int64_t thirdLast = s.lastStepIndexes[0];
    if (!s.boundedHistory) {
        const auto& steps = s._cacheAccPeakPoints;
        const std::size_t c = steps.size();
        last = steps[c - 1].indexPos;
        secondLast = steps[c - 2].indexPos;
        thirdLast = steps[c - 3].indexPos;
    }
    if (secondLast - thirdLast > 2 * static_cast<std::int64_t>(s.ECGSample)) return 0;  // a pause of more than two seconds
    const std::int64_t ms = (last - thirdLast) * 1000 / s.ECGSample;  // integer division
    const std::int64_t half = ms / 2;
    // half is 0 only for sample rates above 1000 per second; no division by zero then.
    return half != 0 ? 1000.0 / static_cast<double>(half) : 0.0;
}

// 12.4. Running or walking by speed; at rest, lying or upright from the batch's last sample.
int motionStateOf(const MotionAnalyserState& s, double speed, int motionState) {
    if (speed * 60 > 0) return speed * 60 > 134 ? 3 : 1;
    const AccData& last = s.batch.back().acc;
    if (s._ecgEquipType == 1) return std::fabs(last.z) > std::fabs(last.x) ? 4 : 2;
    if (s._ecgEquipType == 0) return std::fabs(last.z) > std::fabs(last.y) ? 4 : 2;
    return motionState;
}

// Lets go of what no later batch can reach (the bounded form).
void trimHistory(MotionAnalyserState& s) {
    if (!s.boundedHistory) return;
    trimHeadingsAndTurns(s);
    if (s.trimmingAllowed) trimValleysAndSteps(s, s.batch.front().indexPos);
}

}  // namespace

void MotionAnalyser::CalcMETs(const int* index, const double* accX, const double* accY, const double* accZ,
                              const double* gryX, const double* gryY, const double* gryZ, int n,
                              std::int64_t timestamp) {
    auto& s = current();
    if (!batchAccepted(s, log_, index, accX, accY, accZ, gryX, gryY, gryZ, n)) return;  // 2
    buildBatch(s, index, accX, accY, accZ, gryX, gryY, gryZ, n, timestamp);              // 1
    keepWalkMinutes(s);                                                                  // 3
    closeMinuteAfterWalk(s);                                                             // 4
    heading = integrateHeading(s, gryX, gryY, n, heading);                               // 5
    detectTurn(s);                                                                       // 6
    buildPointList(s);                                                                   // 7
    keepExtremes(s);                                                                     // 8, 9
    acceptValleys(s);                                                                    // 10
    selectSteps(s);                                                                      // 11.1 to 11.4
    confirmSteps(s);                                                                     // 11.5
    stepFrequency = nextStepFrequency(s, stepFrequency);                                 // 11.6
    deriveFigures(s, n);                                                                 // 12
    trimHistory(s);
}

void MotionAnalyser::deriveFigures(MotionAnalyserState& s, int n) {
    const double f = stepFrequency;
    s._stepDistance = 0.004292 * height + 0.000641 * weight + 0.000334 * f + 0.000182;
    speed = f * getStepDistance();
    totalStep = static_cast<int>(std::min<std::int64_t>(s.stepsTotal, INT32_MAX));
    motionState = motionStateOf(s, speed, motionState);
    mets = GetMets(speed, 0);
    // Energy follows the batch's own duration: n / ECGSample seconds.
    energy += mets * 3.5 * weight / 1000 * 5 * (static_cast<double>(n) / s.ECGSample / 60);
}

}  // namespace zq
