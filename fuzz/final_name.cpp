// Final names from an upload's date, description and file name, all from outside.
// A name that is composed always matches the final-name pattern and is made of the
// date, the sanitized description and the extension.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "internal/naming/naming.hpp"

using namespace vandrel;

namespace {

constexpr naming::Date kToday{2024, 3, 9};

bool DescChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

void CheckDesc(const std::string& desc) {
    const std::string s = naming::SanitizeDesc(desc);
    FUZZ_CHECK(!s.empty() && s.size() <= naming::descMax);
    for (char c : s) FUZZ_CHECK(DescChar(c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider p(data, size);
    const std::string date = p.ConsumeRandomLengthString(16);
    const std::string desc = p.ConsumeRandomLengthString(128);
    const std::string filename = p.ConsumeRemainingBytesAsString();
    CheckDesc(desc);

    const auto name = naming::ComposeFinalName(date, desc, filename, [] { return kToday; });
    if (!name) {
        const Error& why = name.error();
        FUZZ_CHECK((why.code == Code::Invalid && why.message == "invalid final name") ||
                   (why.code == Code::BadDate && why.message == "bad date" && naming::MatchesDateOnly(date)));
        return 0;
    }
    FUZZ_CHECK(naming::MatchesFinalName(*name));
    std::string prefix = "2024.03.09.";
    if (naming::MatchesDateOnly(date)) {
        prefix = date.substr(0, 4) + "." + date.substr(5, 2) + "." + date.substr(8, 2) + ".";
    }
    FUZZ_CHECK(name->starts_with(prefix + naming::SanitizeDesc(desc) + "."));
    FUZZ_CHECK(!naming::MatchesFinalName(*name + "\n"));
    return 0;
}
