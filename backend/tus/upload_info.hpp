#pragma once
// The state of one upload, and its info file: one compact JSON object.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/result/result.hpp"

namespace vandrel::tus {

struct UploadInfo {
    std::string ID;
    std::int64_t Size = 0;  // 0 while the length is deferred
    bool SizeIsDeferred = false;
    // Bytes received so far. The value in the info file is stale by design: loading
    // replaces it with the data file's size.
    std::int64_t Offset = 0;
    std::map<std::string, std::string> MetaData;
    bool IsPartial = false;
    bool IsFinal = false;
    // For a final upload, the IDs concatenated into it, in order; absent otherwise.
    std::optional<std::vector<std::string>> PartialUploads;
    std::map<std::string, std::string> Storage;  // "Path" and "Type"
    // The user name of the session that created the upload. It comes after the other
    // members in the file, so readers that ignore unknown members still read it.
    std::string Owner;

    bool operator==(const UploadInfo&) const = default;
};

// The info file's text: keys in the member order above, maps with sorted keys,
// PartialUploads null when absent, strings in the service's JSON escaping.
std::string EncodeInfo(const UploadInfo& info);

// Parses an info file. Unknown members are ignored, and missing or null members keep
// their zero values, so a file written before Owner existed loads with an empty Owner.
Result<UploadInfo> DecodeInfo(std::string_view text);

}  // namespace vandrel::tus
