/*
 * Counts open connections per key under one mutex, refusing those past the bound.
 */
#include "internal/httpd/client_counts.hpp"

namespace vandrel::httpd {

bool ClientCounts::Take(const std::string& key) {
    if (bound_ == 0) return true;
    const std::lock_guard lock(mu_);
    std::size_t& n = open_[key];
    if (n >= bound_) return false;
    ++n;
    return true;
}

void ClientCounts::Give(const std::string& key) {
    if (bound_ == 0) return;
    const std::lock_guard lock(mu_);
    auto it = open_.find(key);
    // Dropping a key at zero keeps past clients from filling the map.
    if (it != open_.end() && --it->second == 0) open_.erase(it);
}

}  // namespace vandrel::httpd
