#pragma once
// Fixed-capacity FIFO of int samples for Main's accelerometer queues.
//
// The pipeline adds 16 samples per axis per call and every analysed window removes 50, so the
// queues stay near 100 entries. A caller that pushes far more at once would otherwise grow them
// without bound; here the oldest samples give way (push reports how many were dropped).

#include <cstdint>

namespace zq {

class SampleQueue {
public:
    static constexpr int kCapacity = 4096;

    // Appends v; returns 1 if the oldest sample had to be dropped to make room, else 0.
    int push(int v) {
        int dropped = 0;
        if (count == kCapacity) {
            head = (head + 1) % kCapacity;
            --count;
            dropped = 1;
        }
        buf[(head + count) % kCapacity] = v;
        ++count;
        return dropped;
    }
    // Removes up to n values from the front.
    void popFront(int n) {
        if (n > count) n = count;
        if (n <= 0) return;
        head = (head + n) % kCapacity;
        count -= n;
    }
    // Entry i from the front; requires 0 <= i < size().
    int at(int i) const { return buf[(head + i) % kCapacity]; }
    int size() const { return count; }

private:
    int buf[kCapacity] = {};
    int head = 0;
    int count = 0;
};

}  // namespace zq
