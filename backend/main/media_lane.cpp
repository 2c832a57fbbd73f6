/*
 * Owns the process-wide lane and sends library refreshes through it.
 */
#include "main/media_lane.hpp"

#include "internal/metrics/counter.hpp"

namespace vandrel::app {

MediaLane& MediaServerLane() {
    static MediaLane lane(64, 512, std::chrono::seconds{10});
    return lane;
}

httpd::Task<void> RefreshOnLane(const App& app, std::string token, std::vector<Change> changes) {
    const auto ran = co_await MediaServerLane().Run([&] {
        RefreshLibrary(app, token, changes);
        // Run wraps the result in an optional, which cannot hold void, hence a value to return.
        return true;
    });
    if (!ran) jellyfin::MediaServerCalls().Inc("refresh", "failed");
}

}  // namespace vandrel::app
