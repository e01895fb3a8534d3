// Fuzzes the motion engines: arbitrary batches (sizes, indexes, huge but NaN-free doubles,
// equipment types, walks) into the MET analyser, and arbitrary blocks and counts into Main.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "zqecg/motion/Main.h"
#include "zqecg/motion/MotionAnalyser.h"

namespace {

// Cursor over the fuzz input. Reading past the end is allowed and yields zeros, so the op handlers
// need no length checks of their own; the bytes must outlive the reader, which only points at
// them.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    template <class T>
    T take() {
        // The value starts zeroed and memcpy fills what is left, so a short tail gives a partly
        // filled value and an exhausted input gives 0. With 3 bytes left, an int32 takes those 3,
        // its fourth byte stays 0, and pos_ lands exactly on size_. Since n never exceeds the
        // remainder, the subtraction cannot wrap.
        T v{};
        std::size_t n = std::min(sizeof(T), size_ - pos_);
        if (n) std::memcpy(&v, data_ + pos_, n);
        pos_ += n;
        return v;
    }
    double takeDouble() {
        double v = take<double>();
        // Infinities pass through; only NaN is replaced.
        return std::isnan(v) ? 0.0 : v;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    // The analyser state outlives a call, so it is put back to its defaults first; otherwise a
    // result would depend on the inputs run before.
    zq::motionAnalyserState() = zq::MotionAnalyserState{};
    zq::motionAnalyserState().boundedHistory = (in.take<std::uint8_t>() & 1) == 0;
    zq::MotionAnalyser analyser(in.take<std::uint8_t>() & 1, 20, 50, 0);
    analyser.SetPersonInfo(in.take<std::uint8_t>(), in.take<std::uint8_t>());
    analyser.Reset();
    analyser.SetAge(in.take<std::uint8_t>());
    // One Main serves the whole input, so later blocks meet the state left by earlier ones.
    auto main = std::make_unique<zq::Main>();
    std::vector<int> index, ints;
    std::vector<double> ax, ay, az, gx, gy, gz;
    double out[6];
    // Carries on from batch to batch, so ramped batches number their samples without a gap or
    // restart.
    int nextIndex = 0;
    // Ends for any input, because each pass takes at least the op byte.
    while (!in.empty()) {
        const auto op = in.take<std::uint8_t>();
        // The low two bits pick the operation and the higher bits are its flags. Op 0x70 is a MET
        // batch (112 % 4 = 0) with ramp and wild set and equipment type 1.
        switch (op % 4) {
            case 0: {  // a MET batch
                int n = in.take<std::uint16_t>() % 3000;
                const bool ramp = op & 0x10;
                const bool wild = op & 0x20;
                for (auto* v : {&ax, &ay, &az, &gx, &gy, &gz}) v->assign(static_cast<std::size_t>(n), 0.0);
                index.assign(static_cast<std::size_t>(n), 0);
                // When the input runs out the remaining entries keep their zeros, yet the engine
                // still gets all n samples, so a few bytes can drive a long batch.
                for (int i = 0; i < n && !in.empty(); ++i) {
                    index[static_cast<std::size_t>(i)] = ramp ? nextIndex++ : in.take<std::int32_t>();
                    auto value = [&] { return wild ? in.takeDouble() : static_cast<double>(in.take<std::int16_t>()); };
                    ax[i] = value();
                    ay[i] = value();
                    az[i] = value();
                    gx[i] = value();
                    gy[i] = value();
                    gz[i] = value();
                }
                analyser.SetEquipInfo(op >> 6);
                analyser.CalcMETs(index.data(), ax.data(), ay.data(), az.data(), gx.data(), gy.data(), gz.data(), n);
                break;
            }
            case 1: {  // a Main block of any count
                // 0 to 3999, so an empty block is tried too.
                int count = in.take<std::uint16_t>() % 4000;
                ints.assign(static_cast<std::size_t>(count), 0);
                for (int i = 0; i < count && !in.empty(); ++i) ints[static_cast<std::size_t>(i)] = in.take<std::int32_t>();
                main->GetAccProcessing(ints.data(), count, out, 175, 60, 60);
                break;
            }
            case 2: {  // a gyroscope block and a heart rate
                int g[3][16];
                for (auto& axis : g)
                    for (int& v : axis) v = in.take<std::int32_t>();
                main->GetgayProcessing(g[0], g[1], g[2], 16);
                main->Getmotionhr(nullptr, 0, in.take<std::int32_t>(), in.take<std::int8_t>());
                break;
            }
            default: {  // walk control and accessors
                // Nothing pairs the calls: a walk may be ended before it starts, or started twice.
                if (op & 0x10) analyser.StartWalk(); else analyser.EndWalk();
                double d[6], s[6], m[6];
                int t[6], st[6];
                zq::MotionAnalyser::getMinuteResult(d, t, st, s, m, 6);
                (void)zq::MotionAnalyser::getAvgStepDistance();
                break;
            }
        }
    }
    return 0;
}
