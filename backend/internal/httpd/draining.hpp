#pragma once
// The server's stop, as its connections see it: whether it is stopping, and the
// connections waiting for their next request, so that a stop ends their wait.

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vandrel::httpd {

// Thread-safe.
struct Draining {
    std::atomic<bool> stopping{false};
    std::mutex mu;
    // The connections waiting for their next request, on their executors.
    std::unordered_map<boost::asio::ip::tcp::socket*, boost::asio::any_io_executor> idle;

    void Enter(boost::asio::ip::tcp::socket& sock);
    void Leave(boost::asio::ip::tcp::socket& sock);
    // Ends every idle connection's wait. Each is cancelled on its own executor, where it
    // is still idle (and so still there) if it is still in the set.
    void CloseIdle();
};

}  // namespace vandrel::httpd
