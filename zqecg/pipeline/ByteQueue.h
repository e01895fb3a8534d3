#pragma once
// ByteQueue: a growable byte buffer consumed from the front. Reading advances an offset; the
// storage is compacted only when the consumed part outweighs the live part, so appending and
// taking are amortised O(1) per byte and a queue in steady state never allocates.
// Not thread-safe: a queue belongs to the thread that feeds the decoder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace zq {

class ByteQueue {
public:
    std::size_t size() const { return data_.size() - head_; }
    bool empty() const { return size() == 0; }
    const std::uint8_t* data() const { return data_.data() + head_; }
    std::uint8_t front() const { return data_[head_]; }

    void append(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return;
        compactIfWorthIt(bytes.size());
        data_.insert(data_.end(), bytes.begin(), bytes.end());
    }

    // Moves up to n bytes from the front into out (which must have room for them); returns
    // how many were moved.
    std::size_t take(std::size_t n, std::uint8_t* out) {
        n = n < size() ? n : size();
        if (n) std::memcpy(out, data(), n);
        drop(n);
        return n;
    }

    // Moves up to n bytes from the front to the end of other.
    void moveTo(ByteQueue& other, std::size_t n) {
        n = n < size() ? n : size();
        other.append(std::span<const std::uint8_t>(data(), n));
        drop(n);
    }

    // Discards up to n bytes from the front.
    void drop(std::size_t n) {
        head_ += n < size() ? n : size();
        if (head_ == data_.size()) {
            data_.clear();
            head_ = 0;
        }
    }

    void clear() {
        data_.clear();
        head_ = 0;
    }

private:
    void compactIfWorthIt(std::size_t incoming) {
        if (head_ == 0) return;
        // Compact before the vector would have to grow, or once most of it is consumed.
        if (data_.size() + incoming > data_.capacity() || head_ >= size()) {
            std::size_t live = size();
            std::memmove(data_.data(), data_.data() + head_, live);
            data_.resize(live);
            head_ = 0;
        }
    }

    std::vector<std::uint8_t> data_;
    std::size_t head_ = 0;
};

}  // namespace zq
