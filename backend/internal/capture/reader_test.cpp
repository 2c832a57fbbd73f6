#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "internal/capture/capture.hpp"

namespace vandrel::capture {
namespace {

namespace stdfs = std::filesystem;

const std::string kFixtures = VANDREL_CAPTURE_FIXTURES;
const std::string kExiftool = "/usr/bin/exiftool";

// Athens in summer, so that a UTC stamp near midnight shows which zone was used.
naming::Date AthensDay(std::int64_t utcSeconds) {
    const std::time_t t = static_cast<std::time_t>(utcSeconds + 3 * 3600);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// The real reader, with a time limit no loaded test machine reaches for these small files.
ReaderConfig RealConfig() {
    ReaderConfig c;
    c.exiftool = kExiftool;
    c.timeout = std::chrono::seconds{60};
    c.localDay = AthensDay;
    return c;
}

std::string ReadFixture(const std::string& name) {
    std::ifstream in(kFixtures + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // As in the service: a reader that died makes a write to its pipe fail, not end the process.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(access(kExiftool.c_str(), X_OK), 0) << kExiftool << " is missing: scripts/install-deps installs it";
        char tmpl[] = "/tmp/capture_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    std::string Write(const std::string& name, const std::string& data, mode_t mode = 0644) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << data;
        chmod(path.c_str(), mode);
        return path;
    }
    static std::string Fixture(const std::string& name) { return ReadFixture(name); }
    // A fixture copied under a name without its extension, as the store keeps uploads.
    std::string AsStored(const std::string& name) { return Write("upload-" + std::to_string(n_++), Fixture(name)); }

    static void ExpectDate(Reader& reader, const std::string& path, naming::Date want) {
        const auto got = reader.ReadCaptureDate(path);
        ASSERT_TRUE(got) << got.error().message;
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->date, want) << (*got)->date.year << "-" << (*got)->date.month << "-" << (*got)->date.day;
    }

    std::string dir_;
    int n_ = 0;
};

struct FileCase {
    const char* fixture;
    std::optional<naming::Date> date;
    const char* tag;
};

// Camera and phone files (tests/fixtures/capture/README.md says where each comes from).
const FileCase kFiles[] = {
    {"iphone.jpg", naming::Date{2016, 9, 28}, "ExifIFD:DateTimeOriginal"},
    {"pixel.jpg", naming::Date{2023, 10, 6}, "ExifIFD:DateTimeOriginal"},
    {"canon.cr3", naming::Date{2018, 2, 21}, "ExifIFD:DateTimeOriginal"},
    {"fuji.raf", naming::Date{2007, 5, 22}, "ExifIFD:DateTimeOriginal"},
    {"panasonic.rw2", naming::Date{2008, 8, 6}, "ExifIFD:DateTimeOriginal"},
    {"nikon.nef", naming::Date{2004, 6, 9}, "ExifIFD:DateTimeOriginal"},
    {"adobe.dng", naming::Date{2005, 8, 3}, "ExifIFD:DateTimeOriginal"},
    {"phone.heic", naming::Date{2021, 6, 1}, "ExifIFD:DateTimeOriginal"},
    {"iptc-only.jpg", naming::Date{2004, 2, 26}, "IPTC:DateCreated"},
    // Shot at 00:30 at +03:00: the camera's day, not the UTC one before it.
    {"phone.mov", naming::Date{2024, 7, 15}, "Keys:CreationDate"},
    {"quicktime.mov", naming::Date{2005, 8, 11}, "QuickTime:CreateDate"},
    {"canon.mts", naming::Date{2008, 12, 31}, "H264:DateTimeOriginal"},
    {"pentax.avi", naming::Date{2009, 10, 27}, "RIFF:DateTimeOriginal"},
    // 21:17 UTC, without an offset of its own: the next day in the reader's zone.
    {"matroska.mkv", naming::Date{2010, 2, 4}, "Matroska:DateTimeOriginal"},
    {"nodate.heic", std::nullopt, ""},
};

TEST_F(ReaderTest, CameraAndPhoneFiles) {
    Reader reader(RealConfig());
    for (const FileCase& c : kFiles) {
        SCOPED_TRACE(c.fixture);
        const auto got = reader.ReadCaptureDate(AsStored(c.fixture));
        ASSERT_TRUE(got) << got.error().message;
        ASSERT_EQ(got->has_value(), c.date.has_value());
        if (!c.date) continue;
        EXPECT_EQ((*got)->date, *c.date);
        EXPECT_EQ((*got)->tag, c.tag);
    }
}

TEST_F(ReaderTest, OneProcessServesManyFiles) {
    Reader reader(RealConfig());
    EXPECT_EQ(reader.ProcessId(), -1);
    ExpectDate(reader, AsStored("iphone.jpg"), {2016, 9, 28});
    const pid_t pid = reader.ProcessId();
    ASSERT_GT(pid, 0);
    ExpectDate(reader, AsStored("canon.cr3"), {2018, 2, 21});
    EXPECT_EQ(reader.ProcessId(), pid);
}

TEST_F(ReaderTest, PathsTheArgumentFileWouldMisread) {
    Reader reader(RealConfig());
    for (const std::string path : {"relative.jpg", "-ver", "/tmp/a\nb", "/tmp/a ", "/tmp/a\r"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(reader.ReadCaptureDate(path));
    }
    EXPECT_EQ(reader.ProcessId(), -1);
}

// Files that are broken or made to hurt a reader. Whatever ExifTool makes of each, the
// answer comes within the limits, the service is untouched, and the next file is read.
struct HostileFile {
    const char* name;
    std::function<void(const std::string& path)> make;
};

void WriteBytes(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string Be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

void Sparse(const std::string& path, const std::string& head, off_t size) {
    WriteBytes(path, head);
    ASSERT_EQ(truncate(path.c_str(), size), 0) << std::strerror(errno);
}

const HostileFile kHostileFiles[] = {
    {"empty", [](const std::string& p) { WriteBytes(p, ""); }},
    {"not an image", [](const std::string& p) { WriteBytes(p, "just some text\n"); }},
    {"random bytes",
     [](const std::string& p) {
         std::mt19937 gen(25);
         std::string s(64 << 10, '\0');
         for (char& c : s) c = static_cast<char>(gen());
         WriteBytes(p, s);
     }},
    {"truncated JPEG", [](const std::string& p) { WriteBytes(p, ReadFixture("iphone.jpg").substr(0, 300)); }},
    {"truncated MOV", [](const std::string& p) { WriteBytes(p, ReadFixture("phone.mov").substr(0, 500)); }},
    {"TIFF whose IFD points to itself",
     [](const std::string& p) {
         std::string s("II*\0\x08\0\0\0", 8);
         s += std::string("\x01\0", 2) + std::string("\x0f\x01\x02\0\x04\0\0\0AAAA", 12) + std::string("\x08\0\0\0", 4);
         WriteBytes(p, s);
     }},
    {"twenty thousand nested atoms",
     [](const std::string& p) {
         std::string s;
         for (std::uint32_t i = 0; i < 20000; ++i) s += Be32(8 * (20000 - i)) + "moov";
         WriteBytes(p, s);
     }},
    // A JPEG segment that never ends: ExifTool reads it into memory, gigabytes of it,
    // unless the address-space limit stops it.
    {"huge JPEG segment",
     [](const std::string& p) { Sparse(p, std::string("\xff\xd8\xff\xe1\xff\xff", 6), 4LL << 30); }},
    {"huge MOV", [](const std::string& p) { Sparse(p, Be32(1) + "mdat" + Be32(1) + Be32(0), 4LL << 30); }},
};

TEST_F(ReaderTest, HostileFiles) {
    Reader reader(RealConfig());
    for (const HostileFile& c : kHostileFiles) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "/hostile";
        c.make(path);
        const auto got = reader.ReadCaptureDate(path);
        if (got) {
            EXPECT_FALSE(got->has_value());
        }
        ExpectDate(reader, AsStored("iphone.jpg"), {2016, 9, 28});
        stdfs::remove(path);
    }
}

TEST_F(ReaderTest, TheMemoryLimitStopsAReaderThatGrows) {
    Reader reader(RealConfig());
    const std::string path = dir_ + "/huge";
    Sparse(path, std::string("\xff\xd8\xff\xe1\xff\xff", 6), 4LL << 30);
    const auto got = reader.ReadCaptureDate(path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "exiftool ended");
    EXPECT_EQ(reader.ProcessId(), -1);
}

// Readers that misbehave on their own: each is a stand-in for ExifTool.
struct HostileReader {
    const char* name;
    const char* script;
    const char* error;  // nullptr: an answer without a date
    Code code = Code::Unknown;
};

const HostileReader kHostileReaders[] = {
    {"hangs", "#!/bin/sh\nexec sleep 600\n", "exiftool: no answer within 1000 ms", Code::Unavailable},
    {"reads and never answers", "#!/bin/sh\nwhile read -r line; do :; done\n", "exiftool: no answer within 1000 ms",
     Code::Unavailable},
    {"dies at once", "#!/bin/sh\nexit 3\n", nullptr},
    {"floods", "#!/bin/sh\nexec yes\n", "exiftool: an answer of more than 262144 bytes", Code::TooLarge},
    {"grows without end", "#!/usr/bin/perl\nmy $x = 'x' x (1 << 31);\nprint \"never\\n\";\nsleep 600;\n",
     "exiftool ended", Code::Unavailable},
    {"answers nonsense", "#!/bin/sh\nread a; read b\necho 'Out of memory!'\necho '{ready1}'\nexec sleep 600\n",
     nullptr},
};

TEST_F(ReaderTest, HostileReaders) {
    const std::string photo = AsStored("iphone.jpg");
    for (const HostileReader& c : kHostileReaders) {
        SCOPED_TRACE(c.name);
        ReaderConfig config;
        config.exiftool = Write("reader.sh", c.script, 0755);
        config.timeout = std::chrono::seconds{1};
        Reader reader(config);
        const auto got = reader.ReadCaptureDate(photo);
        if (c.error != nullptr) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message, c.error);
            EXPECT_EQ(got.error().code, c.code);
            EXPECT_EQ(reader.ProcessId(), -1);
        } else if (got) {
            EXPECT_FALSE(got->has_value());
        } else {
            EXPECT_EQ(reader.ProcessId(), -1);
        }
    }
}

TEST_F(ReaderTest, AMissingReaderIsAnError) {
    ReaderConfig config;
    config.exiftool = dir_ + "/no-such-exiftool";
    Reader reader(config);
    EXPECT_FALSE(reader.ReadCaptureDate(AsStored("iphone.jpg")));
    EXPECT_EQ(reader.ProcessId(), -1);
}

TEST_F(ReaderTest, AReaderThatTimedOutIsStartedAgain) {
    // The stand-in hangs the first time it runs, and is ExifTool from then on.
    const std::string mark = dir_ + "/hung-once";
    ReaderConfig config = RealConfig();
    config.exiftool = Write("reader.sh",
                            "#!/bin/sh\nif [ ! -e " + mark + " ]; then : >" + mark +
                                "; exec sleep 600; fi\nexec /usr/bin/exiftool \"$@\"\n",
                            0755);
    // Long enough for ExifTool to start on a loaded machine; the hang waits it out once.
    config.timeout = std::chrono::seconds{5};
    Reader reader(config);
    const auto first = reader.ReadCaptureDate(AsStored("iphone.jpg"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "exiftool: no answer within 5000 ms");
    EXPECT_EQ(reader.ProcessId(), -1);
    ExpectDate(reader, AsStored("iphone.jpg"), {2016, 9, 28});
}

}  // namespace
}  // namespace vandrel::capture
