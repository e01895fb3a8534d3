// Writes the fuzz targets' seed inputs into DIR/<target>/ (fuzz/corpus/ in the repository),
// from the kit's own simulators and encoders, so every seed is ours and reproducible:
//
//   build/fuzz/fuzz/make_corpus fuzz/corpus
//
// Each seed is kept to a few kilobytes; the targets replay short inputs to reach deep states.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "zqecg/interop/wfdb/WfdbAnnotations.h"
#include "zqecg/pipeline/Conversions.h"
#include "zqecg/sim/EcgSynth.h"
#include "zqecg/pipeline/FrameEncoder.h"
#include "zqecg/sim/MotionSimulator.h"
#include "zqecg/sim/Scenario.h"
#include "zqecg/sim/SessionSimulator.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path gRoot;

void write(const std::string& target, const std::string& name, const Bytes& bytes) {
    const fs::path dir = gRoot / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
    std::printf("%-14s %-16s %5zu bytes\n", target.c_str(), name.c_str(), bytes.size());
}

void append(Bytes& b, const void* p, std::size_t n) {
    const auto* c = static_cast<const std::uint8_t*>(p);
    b.insert(b.end(), c, c + n);
}
template <class T>
void appendValue(Bytes& b, T v) {
    append(b, &v, sizeof v);  // little-endian host, as the targets read it
}
void appendText(Bytes& b, const std::string& s) { append(b, s.data(), s.size()); }

// A session's notifications, each behind its length byte (the decoder and pipeline format).
void appendNotifications(Bytes& b, zq::sim::SessionSimulator& session, int count) {
    for (int i = 0; i < count && !session.done(); ++i) {
        const auto n = session.nextNotification();
        b.push_back(static_cast<std::uint8_t>(n.size()));
        append(b, n.data(), n.size());
    }
}

zq::sim::SessionOptions session(const char* scenario, std::uint64_t seed) {
    zq::sim::SessionOptions o;
    o.motion.segments = zq::sim::parseScenario(scenario);
    o.motion.turnEveryMetres = 15;
    o.motion.seed = seed;
    o.pvcProbability = 0.1;
    o.shortNotificationEvery = 1;  // a 45-byte notification every second
    return o;
}

void decoderSeeds() {
    {
        zq::sim::SessionSimulator s(session("walk:10@100", 1));
        Bytes b;
        appendNotifications(b, s, 40);
        write("decoder_fuzz", "session", b);
    }
    {
        // Odd lengths among whole frames: empty, cut, absent, two frames at once.
        zq::sim::SessionSimulator s(session("stand:10", 2));
        Bytes b;
        appendNotifications(b, s, 8);
        b.push_back(0);
        b.push_back(255);
        const auto f = s.nextNotification();
        b.push_back(63);
        append(b, f.data(), 63);
        appendNotifications(b, s, 4);
        Bytes two = s.nextNotification();
        const auto g = s.nextNotification();
        two.insert(two.end(), g.begin(), g.end());
        b.push_back(static_cast<std::uint8_t>(two.size()));
        append(b, two.data(), two.size());
        appendNotifications(b, s, 8);
        write("decoder_fuzz", "odd_lengths", b);
    }
}

void pipelineSeeds() {
    {
        // 48 frames (2.9 s) replayed 16 times: past the start gate, several MET batches.
        zq::sim::SessionSimulator s(session("walk:10@110", 3));
        Bytes b{0x0f | 0x10};
        appendNotifications(b, s, 48);
        write("pipeline_fuzz", "walk", b);
    }
    {
        zq::sim::SessionSimulator s(session("lie:4,run:6@160", 4));
        Bytes b{0x07 | 0x20};
        appendNotifications(b, s, 20);
        for (int i = 0; i < 10; ++i) b.push_back(255);  // stream time without data
        b.push_back(45);
        for (int i = 0; i < 45; ++i) b.push_back(static_cast<std::uint8_t>(i * 37));
        appendNotifications(b, s, 20);
        write("pipeline_fuzz", "lie_run_gaps", b);
    }
}

// Samples at MIT-BIH's scale (200 units per mV, zero 1024, 11 bits) from the ECG synthesiser.
std::vector<int> adcSamples(int n, std::uint64_t seed, double scale) {
    zq::sim::EcgSynthOptions o;
    o.seed = seed;
    o.heartRate = 75;
    o.pvcProbability = 0.2;
    zq::sim::EcgSynth synth(o);
    std::vector<int> x(static_cast<std::size_t>(n));
    for (int& v : x) v = 1024 + static_cast<int>(std::lround(synth.next() * scale * 200.0 / zq::kRawUnitsPerMillivolt));
    return x;
}

int checksum(const std::vector<int>& x) {
    std::int16_t sum = 0;
    for (int v : x) sum = static_cast<std::int16_t>(sum + v);
    return sum;
}

void wfdbSeeds() {
    constexpr int n = 240;
    {
        // Two signals in format 212: pairs of 12-bit samples in three bytes.
        const auto a = adcSamples(n, 5, 1.0), b = adcSamples(n, 6, 0.5);
        Bytes out;
        appendText(out, "# made by make_corpus\r\nr1 2 360 " + std::to_string(n) + " 10:30:00 18/12/2026\r\n");
        appendText(out, "r1.dat 212 200 11 1024 " + std::to_string(a[0]) + " " + std::to_string(checksum(a)) + " 0 MLII\r\n");
        appendText(out, "r1.dat 212 200 11 1024 " + std::to_string(b[0]) + " " + std::to_string(checksum(b)) + " 0 V5\r\n");
        out.push_back(0);
        for (int i = 0; i < n; ++i) {
            const int s0 = a[i] & 0xfff, s1 = b[i] & 0xfff;
            out.push_back(static_cast<std::uint8_t>(s0 & 0xff));
            out.push_back(static_cast<std::uint8_t>(((s0 >> 8) & 0x0f) | (((s1 >> 8) & 0x0f) << 4)));
            out.push_back(static_cast<std::uint8_t>(s1 & 0xff));
        }
        write("wfdb_fuzz", "format212", out);
    }
    {
        // One signal in format 16 with a baseline, units and a byte offset.
        auto a = adcSamples(n, 7, 1.0);
        for (int& v : a) v -= 1024;
        Bytes out;
        appendText(out, "r2 1 250 " + std::to_string(n) + "\nr2.dat 16+4 200(-12)/mV 16 0 " + std::to_string(a[0]) + " " +
                            std::to_string(checksum(a)) + " 0 ECG\n#end\n");
        out.push_back(0);
        for (int i = 0; i < 4; ++i) out.push_back(0xee);
        for (int v : a) appendValue(out, static_cast<std::int16_t>(v));
        write("wfdb_fuzz", "format16", out);
    }
    {
        // An annotation file (the body is also read as one): rhythm, beats, a skip, aux text.
        std::vector<zq::interop::WfdbAnnotation> anns;
        anns.push_back({.sample = 18, .code = 28, .aux = "(N"});
        for (int i = 0; i < 40; ++i) anns.push_back({.sample = 100 + i * 288, .code = i % 9 == 4 ? 5 : 1});
        anns.push_back({.sample = 100 + 40 * 288 + 70000, .code = 32});  // VF onset after a long gap
        anns.push_back({.sample = 100 + 40 * 288 + 70500, .code = 31, .subtype = 1, .channel = 1, .num = 2});
        anns.push_back({.sample = 100 + 40 * 288 + 71000, .code = 33});
        Bytes out;
        appendText(out, "r3 1 360 100000\nr3.dat 212 200 11 1024 0 0 0 x\n");
        out.push_back(0);
        const auto enc = zq::interop::encodeWfdbAnnotations(anns);
        out.insert(out.end(), enc.begin(), enc.end());
        write("wfdb_fuzz", "annotations", out);
    }
}

void ecgSeeds() {
    // mode byte, repeat byte, 16-bit words the target reads as 2048 + v / 8.
    auto seed = [](std::uint8_t mode, std::uint8_t repeat, std::uint64_t s, int n, double heartRate) {
        zq::sim::EcgSynthOptions o;
        o.seed = s;
        o.heartRate = heartRate;
        o.pvcProbability = 0.15;
        zq::sim::EcgSynth synth(o);
        Bytes b{mode, repeat};
        for (int i = 0; i < n; ++i)
            appendValue(b, static_cast<std::int16_t>((zq::converterValue(synth.next()) - 2048) * 8));
        return b;
    };
    write("ecg_fuzz", "sinus", seed(0x00, 7, 8, 800, 70));      // 4 s, replayed 8 times
    write("ecg_fuzz", "walking_fast", seed(0x02, 7, 9, 800, 140));
    write("ecg_fuzz", "filters_facade", seed(0x08 | 0x10 | 0x40, 3, 10, 600, 90));
}

void motionSeeds() {
    zq::sim::MotionScenario sc;
    sc.segments = zq::sim::parseScenario("walk:8@110");
    sc.turnEveryMetres = 5;
    sc.seed = 11;
    const auto sim = zq::sim::simulateMotion(sc);
    {
        // Header (history bounded, equipment 1, 175 cm, 70 kg, 35 years), then MET batches of
        // 64 samples with ramped indexes, each value an int16.
        Bytes b{0, 1, 175, 70, 35};
        for (int batch = 0; batch < 4; ++batch) {
            b.push_back(0x10 | 0x40);  // op 0, ramp, equipment type 1
            appendValue(b, static_cast<std::uint16_t>(64));
            for (int i = 0; i < 64; ++i) {
                const auto& m = sim.samples[static_cast<std::size_t>(batch * 64 + i)];
                for (int v : {zq::motionCount(m.accY), zq::motionCount(m.accX), zq::motionCount(m.accZ),
                              static_cast<int>(m.gyroY), static_cast<int>(m.gyroX), static_cast<int>(m.gyroZ)})
                    appendValue(b, static_cast<std::int16_t>(v));
            }
        }
        b.push_back(0x03 | 0x10);  // start a walk
        write("motion_fuzz", "walk_batches", b);
    }
    {
        // Main: blocks of 48 acceleration values, gyroscope blocks and heart rates.
        Bytes b{1, 0, 160, 60, 20};
        for (int block = 0; block < 6; ++block) {
            b.push_back(0x01);
            appendValue(b, static_cast<std::uint16_t>(48));
            for (int axis = 0; axis < 3; ++axis)
                for (int i = 0; i < 16; ++i) {
                    const auto& m = sim.samples[static_cast<std::size_t>(block * 16 + i)];
                    const std::int16_t w = axis == 0 ? m.accY : axis == 1 ? m.accX : m.accZ;
                    appendValue(b, static_cast<std::int32_t>(zq::motionCount(w)));
                }
            b.push_back(0x02);
            for (int axis = 0; axis < 3; ++axis)
                for (int i = 0; i < 16; ++i) {
                    const auto& m = sim.samples[static_cast<std::size_t>(block * 16 + i)];
                    appendValue(b, static_cast<std::int32_t>(axis == 0 ? m.gyroX : axis == 1 ? m.gyroY : m.gyroZ));
                }
            appendValue(b, static_cast<std::int32_t>(95));
            appendValue(b, static_cast<std::int8_t>(1));
        }
        b.push_back(0x03);  // end the walk, read the minute results
        write("motion_fuzz", "main_blocks", b);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_corpus DIR   (writes DIR/<target>/<seed>)\n";
        return 2;
    }
    gRoot = argv[1];
    try {
        decoderSeeds();
        pipelineSeeds();
        wfdbSeeds();
        ecgSeeds();
        motionSeeds();
    } catch (const std::exception& e) {
        std::cerr << "make_corpus: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
