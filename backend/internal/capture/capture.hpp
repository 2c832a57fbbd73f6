#pragma once
// The day a photo or a video was taken, read from the file's own bytes by ExifTool.
//
// ExifTool runs as a process of its own, kept running between files (-stay_open), with
// an address-space limit and a time limit per file: a hostile file can make it slow,
// large or dead, never the service. A reader that fails, stalls or answers nonsense is
// killed and started again for the next file; the caller gets an error and names the
// file by another date.
//
// Which date counts, first found first (ChooseCaptureDate):
//   1. EXIF DateTimeOriginal: the camera's wall clock where the picture was taken.
//   2. The camera's local-time tags of QuickTime/MP4 (Keys and UserData CreationDate,
//      the ones phones write with their offset), then DateTimeOriginal of the other
//      formats ExifTool knows: AVCHD (H264), AVI (RIFF), XMP, a content creation date.
//   3. EXIF CreateDate (digitized), XMP CreateDate, IPTC/XMP DateCreated.
//   4. UTC-only stamps: QuickTime CreateDate and Matroska's DateTimeOriginal. These are
//      moved to local time with the file's own EXIF offset when it has one, else with
//      the server's time zone (the one that "today" is reckoned in as well).
// A date-time that carries its own offset is taken as written: the date is the one on
// the camera's clock, which is the day the person taking it would name.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/naming/naming.hpp"
#include "internal/result/result.hpp"

namespace vandrel::capture {

struct Capture {
    naming::Date date;
    std::string tag;  // the ExifTool tag it came from, "ExifIFD:DateTimeOriginal"; for the log
};

// The local calendar day of a UTC instant (seconds since the epoch).
using LocalDay = std::function<naming::Date(std::int64_t utcSeconds)>;

// The day in the server's time zone.
naming::Date ServerLocalDay(std::int64_t utcSeconds);

// Picks the capture date from ExifTool's JSON answer for one file (-j -n -a -G1, as the
// Reader asks); nullopt when it holds none that is a real calendar day. Never fails:
// anything it cannot read counts as no date.
std::optional<Capture> ChooseCaptureDate(std::string_view json, const LocalDay& localDay = ServerLocalDay);

struct ReaderConfig {
    std::string exiftool = "/usr/bin/exiftool";
    std::chrono::milliseconds timeout{5000};  // per file, starting the reader included
    std::int64_t memoryLimit = 256 << 20;     // the reader's address space (RLIMIT_AS)
    std::size_t maxAnswer = 256 << 10;        // more output than this for one file is nonsense
    LocalDay localDay = ServerLocalDay;       // for the UTC-only stamps of a file without an offset
};

// One ExifTool process, started on the first read. Thread-safe: reads are taken one at a
// time. Each read blocks up to the time limit, so it belongs on a thread of its own (the
// completion processor's), never an I/O thread. The process is killed with the object;
// it is also killed should the thread that started it end (PR_SET_PDEATHSIG), so start
// it from a thread that lives as long as the reader. The process must ignore SIGPIPE (the
// service does), so that a write to a reader that died fails instead.
class Reader {
public:
    explicit Reader(ReaderConfig config = {});
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The capture date of the file at path (absolute, the service's own: no line breaks,
    // no surrounding blanks), nullopt when the file holds none. An error when the reader
    // could not be started, timed out, died or answered nonsense; it is then stopped and
    // the next read starts a new one.
    Result<std::optional<Capture>> ReadCaptureDate(const std::string& path);

    // The reader's process id, -1 when none runs; for tests.
    pid_t ProcessId();

private:
    Result<void> Start();
    void Stop();
    Result<std::string> Ask(const std::string& path);

    ReaderConfig config_;
    std::mutex mutex_;
    pid_t pid_ = -1;
    int toReader_ = -1;
    int fromReader_ = -1;
    unsigned long sequence_ = 0;
};

}  // namespace vandrel::capture
