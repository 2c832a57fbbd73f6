/*
 * Pins down the info file's format from both sides: the exact text EncodeInfo writes, what
 * DecodeInfo accepts, and the message it gives for each kind of bad text. The round-trip suite
 * joins the two by encoding a set of sample uploads, decoding the text and comparing all members.
 * The samples come from small builder functions, one of which also serves the exact-text test.
 */
#include "tus/upload_info.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace vandrel::tus {

// Declared in UploadInfo's own namespace, where GoogleTest finds it by argument-dependent lookup,
// so a failed comparison prints both sides as JSON instead of raw bytes.
void PrintTo(const UploadInfo& info, std::ostream* os) { *os << EncodeInfo(info); }

namespace {

UploadInfo FinalUpload() {
    UploadInfo info;
    info.ID = "0123456789abcdef0123456789abcdef";
    info.Size = 12;
    info.Offset = 7;
    // Given out of key order, as Storage is below, while the expected text has desc before
    // filename and Path before Type.
    info.MetaData = {{"filename", "a.jpg"}, {"desc", "Trip"}};
    info.IsFinal = true;
    info.PartialUploads = std::vector<std::string>{"p1", "p2"};
    info.Storage = {{"Type", "filestore"}, {"Path", "/srv/tus/0123456789abcdef0123456789abcdef"}};
    info.Owner = "alice";
    return info;
}

TEST(EncodeInfoTest, WritesMembersInOrderWithSortedMaps) {
    EXPECT_EQ(EncodeInfo(FinalUpload()),
              R"({"ID":"0123456789abcdef0123456789abcdef","Size":12,"SizeIsDeferred":false,"Offset":7,)"
              R"("MetaData":{"desc":"Trip","filename":"a.jpg"},"IsPartial":false,"IsFinal":true,)"
              R"("PartialUploads":["p1","p2"],)"
              R"("Storage":{"Path":"/srv/tus/0123456789abcdef0123456789abcdef","Type":"filestore"},)"
              R"("Owner":"alice"})");
}

TEST(EncodeInfoTest, AbsentPartsAreNullAndEmptyPartsAnEmptyArray) {
    UploadInfo info;
    EXPECT_EQ(EncodeInfo(info),
              R"({"ID":"","Size":0,"SizeIsDeferred":false,"Offset":0,"MetaData":{},"IsPartial":false,)"
              R"("IsFinal":false,"PartialUploads":null,"Storage":{},"Owner":""})");
    // Now present but empty, which must give [] and not null.
    info.PartialUploads.emplace();
    EXPECT_NE(EncodeInfo(info).find(R"("PartialUploads":[],)"), std::string::npos);
}

TEST(EncodeInfoTest, EscapesMarkupAndInvalidUtf8) {
    UploadInfo info;
    info.MetaData = {{"desc", "<b>Tom & Jerry</b>"}, {"filename", "caf\xff.jpg"}, {"note", "line\n\"q\""}};
    EXPECT_NE(EncodeInfo(info).find(R"("MetaData":{"desc":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e",)"
                                    R"("filename":"caf\ufffd.jpg","note":"line\n\"q\""},)"),
              std::string::npos);
}

class RoundTripTest : public ::testing::TestWithParam<UploadInfo> {};

// Equality covers every member, so a field that only one side handles shows up here once a sample
// sets it. Metadata with invalid UTF-8 cannot be a sample, because encoding replaces the bad byte
// and the text comes back changed.
TEST_P(RoundTripTest, DecodesWhatItEncodes) {
    const Result<UploadInfo> got = DecodeInfo(EncodeInfo(GetParam()));
    // ASSERT rather than EXPECT: the test must stop here on an error, before *got is read.
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, GetParam());
}

UploadInfo Deferred() {
    UploadInfo info;
    info.ID = "d";
    info.SizeIsDeferred = true;
    info.IsPartial = true;
    // An empty value must survive, and so must a character of four UTF-8 bytes, which lies outside
    // the 16-bit range.
    info.MetaData = {{"k", ""}, {"emoji", "\xf0\x9f\x98\x80"}};
    return info;
}

UploadInfo Huge() {
    UploadInfo info;
    // INT64_MAX and the number below it have no exact double, so the round trip fails if either
    // passes through floating point on the way.
    info.Size = INT64_MAX;
    info.Offset = INT64_MAX - 1;
    info.PartialUploads.emplace();
    return info;
}

INSTANTIATE_TEST_SUITE_P(Uploads, RoundTripTest, ::testing::Values(UploadInfo{}, FinalUpload(), Deferred(), Huge()));

// Extra holds an array with an object in it, so an unknown member is skipped whatever its shape.
TEST(DecodeInfoTest, IgnoresUnknownMembersAndReadsFileWithoutOwner) {
    const Result<UploadInfo> got = DecodeInfo(
        R"({"ID":"x","Size":3,"SizeIsDeferred":false,"Offset":1,"MetaData":{"a":"b"},"IsPartial":false,)"
        R"("IsFinal":false,"PartialUploads":null,"Storage":{"Path":"/s/x","Type":"filestore"},"Extra":[1,{}]})");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->ID, "x");
    EXPECT_EQ(got->Size, 3);
    EXPECT_EQ(got->Offset, 1);
    EXPECT_EQ(got->MetaData, (std::map<std::string, std::string>{{"a", "b"}}));
    EXPECT_FALSE(got->PartialUploads.has_value());
    EXPECT_EQ(got->Storage.at("Path"), "/s/x");
    EXPECT_EQ(got->Owner, "");
}

// Without the null check in DecodeInfo, ID would already fail as not a string.
TEST(DecodeInfoTest, NullMembersKeepZeroValues) {
    const Result<UploadInfo> got =
        DecodeInfo(R"({"ID":null,"Size":null,"MetaData":null,"PartialUploads":null,"Owner":null})");
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, UploadInfo{});
}

// One bad text and the whole message expected for it, compared word for word.
struct BadInfoCase {
    std::string text;
    std::string want;
};

void PrintTo(const BadInfoCase& c, std::ostream* os) { *os << c.text; }

class DecodeInfoErrorTest : public ::testing::TestWithParam<BadInfoCase> {};

TEST_P(DecodeInfoErrorTest, Fails) {
    const Result<UploadInfo> got = DecodeInfo(GetParam().text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, Code::Invalid);
    EXPECT_EQ(got.error().message, GetParam().want);
}

// The cases follow DecodeInfo's steps: text that ends too early, valid JSON that is not an object,
// then members of the wrong type. Null is refused inside a list, though a null member is skipped,
// because only the top level is checked for it.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeInfoErrorTest,
    ::testing::Values(BadInfoCase{R"({"ID":"x")", "incomplete JSON"}, BadInfoCase{"", "incomplete JSON"},
                      BadInfoCase{"[]", "not a JSON object"}, BadInfoCase{"null", "not a JSON object"},
                      BadInfoCase{R"({"ID":1})", "ID is not a string"},
                      BadInfoCase{R"({"Size":"10"})", "Size is not a 64-bit integer"},
                      BadInfoCase{R"({"Size":1.5})", "Size is not a 64-bit integer"},
                      BadInfoCase{R"({"Offset":18446744073709551615})", "Offset is not a 64-bit integer"},
                      BadInfoCase{R"({"IsFinal":1})", "IsFinal is not a boolean"},
                      BadInfoCase{R"({"MetaData":{"a":1}})", "MetaData is not an object of strings"},
                      BadInfoCase{R"({"PartialUploads":"p"})", "PartialUploads is not an array of strings"},
                      BadInfoCase{R"({"PartialUploads":[null]})", "PartialUploads is not an array of strings"}));

}  // namespace
}  // namespace vandrel::tus
