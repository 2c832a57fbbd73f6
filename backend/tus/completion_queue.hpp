#pragma once
// The zero-capacity hand-over of completed uploads: a completing request waits, without
// holding a thread, until the one consumer takes its event; waiting requests are served
// in the order they began to wait.

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "internal/httpd/exchange.hpp"
#include "tus/locker.hpp"
#include "tus/upload_info.hpp"

namespace vandrel::tus {

// What the completion processor is handed of the request that completed an upload: a
// copy that owns all it holds, since the request is gone by the time it is read.
struct RequestSnapshot {
    std::string RemoteAddr;  // peer address and port
    std::string Session;     // what EngineConfig::sessionOf took from it
    std::string Client;      // what EngineConfig::clientOf took from it
};

struct UploadEvent {
    UploadInfo Upload;
    RequestSnapshot Request;
    // The upload's lock, handed over by the request that completed it: nobody touches the
    // upload between its completion and the end of its filing. Empty in tests.
    LockGuard Lock;
};

class CompletionQueue {
public:
    // Waits until the consumer has taken the event.
    httpd::Task<void> Offer(UploadEvent event);

    // Blocks the calling thread until an event is offered. Empty once the queue is closed.
    std::optional<UploadEvent> Take();

    void Close();

private:
    struct Waiting {
        UploadEvent event;
        std::packaged_task<void()> resume;  // wakes the offering coroutine on its executor
    };
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<Waiting> offers_;  // in the order they began to wait
    bool closed_ = false;
};

}  // namespace vandrel::tus
