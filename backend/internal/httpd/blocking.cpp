#include "internal/httpd/blocking.hpp"

#include <algorithm>
#include <thread>

namespace vandrel::httpd {

boost::asio::thread_pool& BlockingPool() {
    // Sized for waits on the media server (up to its time limit) beside file work, so a
    // few slow logins never hold up file operations.
    static boost::asio::thread_pool pool(std::max(32u, 4 * std::thread::hardware_concurrency()));
    return pool;
}

}  // namespace vandrel::httpd
