#pragma once
// The MET analyser: batches of combined accelerometer/gyroscope samples in, step count, step
// frequency, step length, speed, MET, accumulated energy and a posture/motion state out; during
// a timed walk also a gyroscope heading, turns, per-minute results and step lengths measured
// between turns.
//
// Inputs: accelerometer in signed 11-bit counts (512 per g), gyroscope in the recorder's
// signed 16-bit counts (equipment type 1: 0.0175 degrees per second per count), sample indexes
// that increase along the stream. The sample rate is ECGSample (50 per second).
//
// State: the analyser object holds the figures of the last batch; everything else is process-
// wide (MotionAnalyserState, one instance behind motionAnalyserState()), shared by every
// analyser object and cleared only by Reset. Not thread-safe: one analyser, one context.
//
// Cost and memory per batch do not grow with the recording, whatever the wearer does: only the
// last 500+ headings and the last turn are kept, confirmed steps and valleys that no later
// batch can reach are let go (their counts are kept), and lookups search sorted index
// positions. Letting steps and valleys go relies on indexes increasing along the stream, as
// the pipeline's do; a stream that goes back in its indexes is still analysed safely (they are
// kept until a batch lies wholly above every index seen, or until Reset). What does grow is
// the timed walk's own output: one minute result per minute and one step length per turn.
//
// Diagnostics go to the EngineLog the analyser is given (the pipeline gives the kit's log,
// logger "zq.motion", zqecg/pipeline/EngineLogSinks.h), never to standard output: "长度过短" for
// a batch shorter than one second and the LogResult line at info level, a warning for missing
// arrays or an unusable sample rate. The analyser reads no clock: the caller gives each batch
// its time stamp.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zqecg/ecg/EngineLog.h"

namespace zq {

// One accelerometer sample, counts.
struct AccData {
    double x = 0;
    double y = 0;
    double z = 0;
    std::int64_t timestamp = 0;  // seconds since the epoch at creation; not used by the analysis

    double GetTValue() const;                   // magnitude, counts
    double GetGravity() const;                  // magnitude / 512, g
    static double GetZGravity(double counts);   // counts / 512, g
};

// One combined sample.
struct RealTimeAccGryData {
    int indexPos = 0;
    AccData acc;
    double gryX = 0;
    double gryY = 0;
    double gryZ = 0;
};

// A candidate extreme of the acceleration magnitude.
struct AccPeakAndValleyPoint {
    int indexPos = 0;
    double tValue = 0;
    AccData data;
    int type = 0;  // 0 peak, 1 valley
};

// One minute of a timed walk.
struct MinuteResult {
    std::string label;  // "1分钟", "2分钟", ...
    double distance = 0;
    int turnCount = 0;
    int step = 0;
    double speed = 0;  // metres per minute (equal to distance)
    double mets = 0;
};

struct TurnResult {
    int indexPos = 0;  // last sample of the batch in which the turn was detected
};

// Module-level state of the MET analyser. The lists and settings are named as the analyser
// names them; the bookkeeping below them belongs to the bounded form.
struct MotionAnalyserState {
    int ECGSample = 50;
    double _turnDistance = 20.0;
    double _stepGravityUpperLimit = 1.2;
    double _stepGravityLowerLimit = 0.88;
    int _age = 0;
    int _ecgEquipType = 0;
    std::optional<std::pair<double, double>> _ZeroPointOffset;  // (X, Y); nothing sets it
    std::vector<AccPeakAndValleyPoint> _cacheAccPeakPoints;      // confirmed steps (reachable part)
    std::vector<AccPeakAndValleyPoint> _cacheAccValleyPoints;    // accepted valleys (reachable part)
    std::vector<RealTimeAccGryData> _cacheRealTimeAccGryData;    // the previous batch
    std::vector<double> _directionList;                          // heading per sample (500 to 1000 kept)
    std::vector<TurnResult> _turnResults;                        // detected turns (last one kept)
    std::vector<MinuteResult> _minuteResults;
    // Of the current minute's samples only their number and largest index are ever used.
    int _minuteCacheCount = 0;
    int _minuteCacheMaxIndex = 0;
    bool _enableStepReCal = false;
    bool _walkInProgress = false;
    double _fixStepDistance = 0;
    double _stepDistance = 0;
    std::vector<double> StepDistance_Calc;

    // Bounded form. Test-only switch: false keeps every point and scans the lists exactly as
    // the straightforward form does, to prove both give the same figures.
    bool boundedHistory = true;
    bool trimmingAllowed = true;          // false while indexes go back (see CalcMETs)
    bool anyIndexSeen = false;
    int lastIndexSeen = 0;
    std::int64_t stepsTotal = 0;          // confirmed steps, including those let go
    std::int64_t stepsDropped = 0;
    std::int64_t stepsDroppedAfterLastTurn = 0;  // let go with an index above the last turn's
    std::int64_t valleysDropped = 0;      // positions of _cacheAccValleyPoints let go at the front
    std::int64_t turnsTotal = 0;
    int lastStepIndexes[3] = {0, 0, 0};   // indexes of the last three confirmed steps, oldest first
    std::vector<int> stepIndexSorted;     // indexes of the retained steps, ascending

    // Per-batch scratch, kept to reuse its storage.
    std::vector<RealTimeAccGryData> batch;
    std::vector<AccPeakAndValleyPoint> points;
    std::vector<AccPeakAndValleyPoint> kept;
    std::vector<AccPeakAndValleyPoint> peaks;
    std::vector<AccPeakAndValleyPoint> inside;
    std::vector<AccPeakAndValleyPoint> selection;

    // Empties the lists and the bounded-form bookkeeping (the part of Reset that is module state).
    void clearLists();
    // Bytes held by the lists (capacity), for the memory benchmark.
    std::size_t heldBytes() const;
};

// The calling thread's current engine context's instance (see EngineContext).
MotionAnalyserState& motionAnalyserState();
// Makes state the calling thread's current instance (nullptr: the default context's) and
// returns the previous one. Only EngineScope calls it.
MotionAnalyserState* useMotionAnalyserState(MotionAnalyserState* state);

class MotionAnalyser {
public:
    // Sets _enableStepReCal, _turnDistance, ECGSample and _fixStepDistance. Reset must run
    // before the first batch. A sample rate below 1 is refused (50 is kept, with a message).
    // log receives the analyser's diagnostics (empty: they are dropped).
    MotionAnalyser(bool enableStepReCal, double turnDistance, int sampleRate, double fixStepDistance,
                   EngineLog log = {});

    void SetPersonInfo(int height, int weight);
    // Above 50 years the gravity thresholds become 1.09 / 0.94 (never set back).
    void SetAge(int age);
    void SetEquipInfo(int equipType);
    // Clears the lists and StepDistance_Calc; heading, stepFrequency, speed, totalStep, energy
    // and the step length to 0, mets to 1.0. Keeps motionState, the walk flag and the settings.
    void Reset();
    void StartWalk();
    void EndWalk();

    // Analyses one batch of n samples; entry i of every array is one sample. A batch shorter
    // than ECGSample is refused ("长度过短") and changes nothing. timestamp is the batch's time
    // (seconds since 1970), kept in each sample's AccData; the analysis does not use it.
    void CalcMETs(const int* index, const double* accX, const double* accY, const double* accZ,
                  const double* gryX, const double* gryY, const double* gryZ, int n,
                  std::int64_t timestamp = 0);

    // Step length in use: _fixStepDistance when > 0, else _stepDistance (metres).
    static double getStepDistance();
    static void setStepDistance(double stepDistance);
    static void setTurnDistance(double turnDistance);
    // Mean of the step lengths measured between turns, or getStepDistance when none.
    static double getAvgStepDistance();
    static std::vector<double> GetStepDistance_Calc();
    static int turnResultCount();

    // Writes minute i into entry i of each array for the first min(stored, capacity) minutes
    // and returns how many it wrote; never writes past capacity. minuteResultCount() tells
    // how many minutes are stored.
    static int getMinuteResult(double* distance, int* turnCount, int* step, double* speed, double* mets,
                               int capacity);
    static int minuteResultCount();
    static const std::vector<MinuteResult>& minuteResults();

    // MET from speed (m/s) and grade (fraction), ACSM walking/running equations with a
    // quadratic between them.
    static double GetMets(double speed, double grade);
    // kcal for a MET, a body mass (kg) and a duration (ms).
    static double GetCalorie(double met, double mass, double durationMs);
    // index * 1000 / ECGSample, integer division.
    static int GetMilliSecondsOfPoint(int index);
    static std::string MotionStateToString(int state);
    // The summary line (resultLine) to the analyser's log at info level, flushed.
    void LogResult() const;
    // The same line without the newline.
    std::string resultLine() const;

    double getHeading() const { return heading; }
    void setHeading(double v) { heading = v; }
    double getStepFrequency() const { return stepFrequency; }  // steps per second
    void setStepFrequency(double v) { stepFrequency = v; }
    int getHeight() const { return height; }
    void setHeight(int v) { height = v; }
    int getWeight() const { return weight; }
    void setWeight(int v) { weight = v; }
    double getSpeed() const { return speed; }  // m/s
    void setSpeed(double v) { speed = v; }
    int getTotalStep() const { return totalStep; }
    void setTotalStep(int v) { totalStep = v; }
    double getMets() const { return mets; }
    void setMets(double v) { mets = v; }
    double getEnergy() const { return energy; }  // kcal since Reset
    void setEnergy(double v) { energy = v; }
    int getMotionState() const { return motionState; }
    void setMotionState(int v) { motionState = v; }

private:
    // Step 12 of CalcMETs: step length, speed, steps, motion state, MET and energy.
    void deriveFigures(MotionAnalyserState& s, int n);

    EngineLog log_;
    double heading = 0;
    double stepFrequency = 0;
    int height = 0;
    int weight = 0;
    double speed = 0;
    int totalStep = 0;
    double mets = 1.0;
    double energy = 0;
    int motionState = 0;
};

}  // namespace zq
