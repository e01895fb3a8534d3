/*
 * Holds messages in arrival order and keeps a byte total and a droppable count beside the deque,
 * changed together on each push, eviction, pop and clear, so the bound can be tested without
 * summing the queue.
 */
#include "zqecg/web/OutboundQueue.h"

#include <algorithm>

namespace zq::web {

void OutboundQueue::push(std::shared_ptr<const std::string> message, bool droppable) {
    if (!message) return;
    bytes_ += message->size();
    droppableCount_ += droppable;
    items_.push_back({std::move(message), droppable});
    // The new message is already queued here and can itself be the victim: an 11-byte droppable
    // one against a bound of 10, with only non-droppable ones before it, goes at once and they
    // stay.
    while (bytes_ > maxBytes_ && !items_.empty()) {
        auto victim = items_.begin();
        // The droppable ones usually sit at the front already; look further only when needed.
        if (droppableCount_ > 0) victim = std::find_if(items_.begin(), items_.end(), [](const Item& i) { return i.droppable; });
        bytes_ -= victim->message->size();
        droppableCount_ -= victim->droppable;
        items_.erase(victim);
        ++dropped_;
    }
}

std::shared_ptr<const std::string> OutboundQueue::pop() {
    if (items_.empty()) return nullptr;
    Item front = std::move(items_.front());
    items_.pop_front();
    bytes_ -= front.message->size();
    droppableCount_ -= front.droppable;
    return std::move(front.message);
}

void OutboundQueue::clear() {
    items_.clear();
    bytes_ = 0;
    droppableCount_ = 0;
}

}  // namespace zq::web
