/*
 * Keeps the waiting sockets under one mutex and, on CloseIdle, posts a cancel to each socket's own
 * executor.
 */
#include "internal/httpd/draining.hpp"

#include <boost/asio/post.hpp>

namespace vandrel::httpd {

namespace net = boost::asio;
using tcp = net::ip::tcp;

void Draining::Enter(tcp::socket& sock) {
    std::lock_guard lock(mu);
    idle.emplace(&sock, sock.get_executor());
}

void Draining::Leave(tcp::socket& sock) {
    std::lock_guard lock(mu);
    idle.erase(&sock);
}

void Draining::CloseIdle() {
    std::lock_guard lock(mu);
    for (const auto& [sock, ex] : idle) {
        // post never runs the handler inline, so locking mu inside it cannot deadlock with the
        // lock held here.
        net::post(ex, [this, s = sock] {
            std::lock_guard inner(mu);
            if (!idle.contains(s)) return;
            boost::system::error_code ignored;
            s->cancel(ignored);
        });
    }
}

}  // namespace vandrel::httpd
