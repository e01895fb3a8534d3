#pragma once
// OutboundQueue: what waits to be sent to one viewer, bounded in bytes. A viewer that takes
// less than the stream brings (a slow network, a sleeping tab, a client that reads nothing)
// costs at most the bound: past it the oldest droppable messages (ECG samples) go first, then
// the oldest of any kind, so the newest data always gets through and the lag stays bounded.
//
// Messages are shared between the viewers' queues (one copy per message for all of them).
// Threading: one thread (the monitor's).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace zq::web {

class OutboundQueue {
public:
    explicit OutboundQueue(std::size_t maxBytes) : maxBytes_(maxBytes) {}

    void push(std::shared_ptr<const std::string> message, bool droppable);
    // The oldest message, taken out; null when none waits.
    std::shared_ptr<const std::string> pop();
    void clear();

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    std::size_t bytes() const { return bytes_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    struct Item {
        std::shared_ptr<const std::string> message;
        bool droppable;
    };
    std::size_t maxBytes_;
    std::deque<Item> items_;
    std::size_t bytes_ = 0;
    std::size_t droppableCount_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace zq::web
