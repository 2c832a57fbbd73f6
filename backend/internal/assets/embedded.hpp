#pragma once
// The files of the web page, as the build embeds them (see embed_bundle.cmake).

#include <span>

#include "internal/assets/bundle.hpp"

namespace vandrel::assets {

// Defined by the generated source of the web bundle.
std::span<const File> EmbeddedWebFiles();

}  // namespace vandrel::assets
