/*
 * Checks the Base64 encoder and decoder against two tables of fixed texts. The first runs each row
 * in both directions and both alphabets. The second pins the exact error, or expects success where
 * the error text is empty.
 */
#include "internal/text/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vandrel::text {
namespace {

using A = Base64Alphabet;

TEST(Base64, EncodesBothAlphabets) {
    struct Case {
        std::string in;
        std::string standard;
        std::string url;
    };
    // Inputs of zero to four bytes meet each padding length. The last row's bits split into 62,
    // 63, 62, 63, the two values where the alphabets differ.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Base64Encode(c.in), c.standard) << c.in;
        EXPECT_EQ(Base64Encode(c.in, A::Url), c.url) << c.in;
        EXPECT_EQ(Base64Decode(c.standard).value(), c.in) << c.standard;
        EXPECT_EQ(Base64Decode(c.url, A::Url).value(), c.in) << c.url;
    }
}

TEST(Base64, RefusesWhatIsNotItsAlphabetOrPadding) {
    struct Case {
        std::string in;
        A alphabet;
        std::string error;  // empty: decodes
    };
    // A missing pad is reported at the text's length, a bad character at its own index. "Zh" is
    // 011001 100001: the first eight bits give 'f' and the last four are dropped.
    const Case cases[] = {
        {"Zm8", A::Standard, "illegal base64 data at input byte 3"},  // padding missing
        {"Z=8=", A::Standard, "illegal base64 data at input byte 1"},
        {"Zm-_", A::Standard, "illegal base64 data at input byte 2"},
        {"====", A::Standard, "illegal base64 data at input byte 0"},
        {"Z===", A::Standard, "illegal base64 data at input byte 1"},
        {"Zm8=", A::Url, "illegal base64 data at input byte 3"},
        {"Zm+/", A::Url, "illegal base64 data at input byte 2"},
        {"Zm9vY", A::Url, "illegal base64 data at input byte 4"},  // a lone last character
        {"Zh", A::Url, ""},                                        // low bits dropped
        {"Zh==", A::Standard, ""},
    };
    for (const Case& c : cases) {
        const auto got = Base64Decode(c.in, c.alphabet);
        if (c.error.empty()) {
            EXPECT_TRUE(got.ok()) << c.in;
        } else {
            // ASSERT, not EXPECT: the lines below read error(), so a wrongly accepted row must end
            // the test first.
            ASSERT_FALSE(got.ok()) << c.in;
            EXPECT_EQ(got.error().message, c.error) << c.in;
            EXPECT_EQ(got.error().code, Code::Invalid) << c.in;
        }
    }
}

}  // namespace
}  // namespace vandrel::text
