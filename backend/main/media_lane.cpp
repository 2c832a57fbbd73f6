/*
 * Builds the process-wide lane once, even when first calls race.
 */
#include "main/media_lane.hpp"

namespace vandrel::app {

MediaLane& MediaServerLane() {
    static MediaLane lane(64, 512, std::chrono::seconds{10});
    return lane;
}

}  // namespace vandrel::app
