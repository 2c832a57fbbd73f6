// Upload-Metadata: any header must be readable, and what was read must come back the
// same after being written the way HEAD answers write it and read again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "internal/text/base64.hpp"
#include "tus/headers.hpp"

using namespace vandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto meta = tus::ParseMetadata(input);
    for (const auto& [key, value] : meta) {
        FUZZ_CHECK(!key.empty());
        FUZZ_CHECK(key.find(',') == std::string_view::npos && key.find(' ') == std::string_view::npos);
    }
    FUZZ_CHECK(tus::ParseMetadata(tus::EncodeMetadata(meta)) == meta);

    const std::string encoded = text::Base64Encode(input);
    FUZZ_CHECK(encoded.size() % 4 == 0);
    const auto decoded = text::Base64Decode(encoded);
    FUZZ_CHECK(decoded && *decoded == input);
    // Text that decodes is canonical up to the unused low bits of its last group.
    if (const auto raw = text::Base64Decode(input)) FUZZ_CHECK(text::Base64Encode(*raw).size() == input.size());
    return 0;
}
