// What a store reader has produced of a streamed answer and its client has not yet taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "server/server.h"

namespace netcheck::collector::edge {

// What a store reader has produced and the client not yet taken. `pieces`, `produced`
// and `writing` belong to the session's thread; the rest is shared with the reader.
struct Pipe {
    std::deque<std::string> pieces;
    bool produced = false, writing = false;
    std::mutex lock;
    std::condition_variable room;
    std::size_t bytes = 0;  // queued, not yet written
    bool cut = false;

    bool waitForRoom(const std::atomic<bool>& ioStopped) {
        std::unique_lock<std::mutex> guard(lock);
        while (!cut && bytes >= streamAhead)
            if (room.wait_for(guard, std::chrono::milliseconds(100)) == std::cv_status::timeout &&
                ioStopped)
                return false;  // nothing will ever write it
        return !cut;
    }
    void add(std::size_t n) {
        const std::lock_guard<std::mutex> guard(lock);
        bytes += n;
    }
    void taken(std::size_t n) {
        {
            const std::lock_guard<std::mutex> guard(lock);
            bytes -= n;
        }
        room.notify_all();
    }
    void cutOff() {
        {
            const std::lock_guard<std::mutex> guard(lock);
            cut = true;
        }
        room.notify_all();
    }

    bool isCut() {
        const std::lock_guard<std::mutex> guard(lock);
        return cut;
    }
};

}  // namespace netcheck::collector::edge
