#pragma once
// The bound on the connections one client holds at once.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>

namespace vandrel::httpd {

// The connections open per client: an IPv4 address, or an IPv6 one by its /64, which is
// what one client may hold of addresses. Thread-safe.
class ClientCounts {
public:
    // A bound of 0 counts nothing and lets every connection in.
    explicit ClientCounts(std::size_t bound) : bound_(bound) {}

    // The client of a connected socket; "" when its peer is gone.
    template <class Socket>
    static std::string Key(const Socket& sock) {
        boost::system::error_code ec;
        const boost::asio::ip::tcp::endpoint ep = sock.remote_endpoint(ec);
        if (ec) return {};
        auto addr = ep.address();
        if (addr.is_v6() && addr.to_v6().is_v4_mapped())
            addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
        if (addr.is_v4()) {
            const auto b = addr.to_v4().to_bytes();
            return std::string(reinterpret_cast<const char*>(b.data()), b.size());
        }
        const auto b = addr.to_v6().to_bytes();
        return std::string(reinterpret_cast<const char*>(b.data()), 8);
    }

    // Counts one more connection of key, unless it has as many as it may.
    bool Take(const std::string& key);
    void Give(const std::string& key);

private:
    std::size_t bound_;
    std::mutex mu_;
    std::unordered_map<std::string, std::size_t> open_;
};

}  // namespace vandrel::httpd
