#include "tus/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <utility>

#include "internal/fs/fs.hpp"
#include "internal/sys/nowait.hpp"
#include "internal/sys/sys.hpp"
#include "internal/syserr/syserr.hpp"
#include "tus/errors.hpp"

namespace vandrel::tus {

namespace {

using sys::Fd;
using sys::ReadFile;
using sys::SyncDir;
using sys::WriteAll;

constexpr char kStoreType[] = "filestore";
constexpr mode_t kFileMode = 0664;
constexpr std::size_t kCopyChunk = std::size_t{1} << 30;
constexpr std::size_t kCopyBuffer = 256 * 1024;
// Info files larger than this (very long metadata) are read the waiting way.
constexpr std::size_t kCachedInfoMax = 64 * 1024;
// No info file or record the service writes comes near this (a request's whole header is
// at most 64 KiB); a larger one was put there by something else, and is not read whole.
constexpr std::size_t kRecordMax = 4 * 1024 * 1024;

// Unknown whatever err is: the store says NotFound of an upload or a record it does not
// hold, and a file of an upload it holds that fails (gone, in the way, unreadable) is a
// failure, not an absence.
Error SysError(std::string_view op, std::string_view path, int err) {
    return UnknownError(syserr::Text(op, path, err));
}

Error NotFound() { return NotFoundError(std::string(ErrorText(ErrorCode::NotFound))); }

std::string Join(std::string_view dir, std::string_view name) {
    if (dir.empty()) return fs::Clean(name);
    std::string joined(dir);
    joined += '/';
    joined += name;
    return fs::Clean(joined);
}

// An ID names one file inside the store directory and nothing outside it.
bool IsFileName(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos;
}

Result<std::string> NewID(const RandomSource& random) {
    std::array<unsigned char, 16> raw;
    if (Result<void> r = random(raw); !r) return r.error();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(2 * raw.size());
    for (unsigned char b : raw) {
        id.push_back(kHex[b >> 4]);
        id.push_back(kHex[b & 0xF]);
    }
    return id;
}

Result<void> WriteFileSynced(const std::string& path, std::string_view data, bool sync = true) {
    Fd fd(sys::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, kFileMode));
    if (!fd.ok()) return SysError("open", path, errno);
    if (Result<void> r = WriteAll(fd.get(), data, path); !r) return r;
    if (sync && ::fsync(fd.get()) != 0) return SysError("sync", path, errno);
    return fd.Close(path);
}

Result<void> ReadWriteAll(int src, std::string_view srcPath, int dst, std::string_view dstPath) {
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
        const ssize_t n = ::read(src, buf.data(), buf.size());
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return SysError("read", srcPath, errno);
        }
        if (Result<void> r = WriteAll(dst, std::string_view(buf.data(), static_cast<std::size_t>(n)), dstPath); !r) {
            return r;
        }
    }
}

// Copies src from its file offset to its end into dst at dst's file offset. The kernel
// copies without a trip through user space where it can; a read/write loop does the
// rest where it cannot (another file system, an old kernel).
Result<void> CopyAll(int src, std::string_view srcPath, int dst, std::string_view dstPath) {
    for (;;) {
        const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, kCopyChunk, 0);
        if (n > 0) continue;
        if (n == 0) return {};
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        return SysError("write", dstPath, errno);
    }
    return ReadWriteAll(src, srcPath, dst, dstPath);
}

Result<int> OpenData(const std::string& path, int flags) {
    const int fd = sys::OpenFile(path, flags | O_NOFOLLOW);
    if (fd < 0) return SysError("open", path, errno);
    return fd;
}

}  // namespace

Result<void> SystemRandom(std::span<unsigned char> buf) {
    while (!buf.empty()) {
        const ssize_t n = ::getrandom(buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return UnknownError("getrandom: " + syserr::Reason(errno));
        }
        buf = buf.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Store::Store(std::string dir, std::vector<std::string> records, RandomSource random)
    : dir_(std::move(dir)),
      records_(std::move(records)),
      random_(std::move(random)),
      dirSync_(std::make_shared<GroupSync>()) {}

std::string Store::DataPath(std::string_view id) const { return Join(dir_, id); }

std::string Store::InfoPath(std::string_view id) const { return Join(dir_, std::string(id) + ".info"); }

std::string Store::RecordPath(std::string_view id, std::string_view suffix) const {
    return Join(dir_, std::string(id) + std::string(suffix));
}

Result<std::string> Store::CheckedRecordPath(std::string_view id, std::string_view suffix) const {
    if (id.find('\0') != std::string_view::npos || !IsFileName(id)) return NotFound();
    if (std::find(records_.begin(), records_.end(), suffix) == records_.end())
        return UnknownError("the store keeps no records named " + std::string(suffix));
    return RecordPath(id, suffix);
}

Result<UploadInfo> Store::Create(UploadInfo info) const {
    // Without a random source there is no ID that nobody could guess, so no upload.
    Result<std::string> id = NewID(random_);
    if (!id) return id.error();
    info.ID = std::move(*id);
    const std::string data = DataPath(info.ID);
    info.Storage = {{"Path", data}, {"Type", kStoreType}};

    Fd fd(sys::OpenFile(data, O_WRONLY | O_CREAT | O_NOFOLLOW, kFileMode));
    if (!fd.ok()) {
        if (errno == ENOENT) return MisconfiguredError("upload directory does not exist: " + dir_);
        return SysError("open", data, errno);
    }
    // The data file keeps its inode when it is filed, so that a filing a crash cut short
    // after the move is found again in its folder.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0) info.Storage.emplace(std::string(kInodeKey), std::to_string(st.st_ino));
    if (Result<void> r = fd.Close(data); !r) return r.error();
    if (Result<void> r = WriteInfo(info, Durability::Passing); !r) {
        ::unlink(data.c_str());  // no info file names it, so no one could ever load it
        return r.error();
    }
    return info;
}

Result<UploadInfo> Store::LoadInfo(std::string_view id) const {
    const std::string infoPath = InfoPath(id);
    // A NUL byte would cut the path short at the system call.
    if (id.find('\0') != std::string_view::npos) return SysError("open", infoPath, EINVAL);
    if (!IsFileName(id)) return NotFound();

    Result<std::string> text = ReadFile(infoPath, kRecordMax, O_NOFOLLOW);
    if (!text) return text.error().code == Code::NotFound ? NotFound() : text.error();
    // What a power cut soon after the creation can leave (the creation flushes nothing):
    // the upload is lost, and its client starts it again.
    if (text->empty()) return NotFound();
    Result<UploadInfo> info = DecodeInfo(*text);
    if (!info) return InvalidError("parse " + infoPath + ": " + info.error().message);
    // The files' names are authoritative, as the data file's size is for Offset.
    info->ID = std::string(id);
    return info;
}

Result<UploadInfo> Store::Load(std::string_view id) const {
    Result<UploadInfo> info = LoadInfo(id);
    if (!info) return info;
    const std::string dataPath = DataPath(id);
    struct stat st;
    if (::lstat(dataPath.c_str(), &st) != 0) {
        if (errno == ENOENT) return NotFound();  // also after the data file was filed away
        return SysError("stat", dataPath, errno);
    }
    if (S_ISLNK(st.st_mode)) return SysError("stat", dataPath, ELOOP);
    info->Offset = st.st_size;
    return info;
}

std::optional<UploadInfo> Store::LoadCached(std::string_view id) const {
    if (id.find('\0') != std::string_view::npos || !IsFileName(id)) return std::nullopt;
    const sys::nowait::FileText text = sys::nowait::ReadSmallFile(InfoPath(id), kCachedInfoMax);
    if (text.err) return std::nullopt;
    Result<UploadInfo> info = DecodeInfo(text.text);
    if (!info) return std::nullopt;
    const sys::nowait::FileSize size = sys::nowait::SizeOf(DataPath(id));
    if (size.err) return std::nullopt;
    info->ID = std::string(id);
    info->Offset = size.size;
    return std::move(info.value());
}

Result<void> Store::WriteRecord(std::string_view id, std::string_view suffix, std::string_view text,
                                Durability durability) const {
    Result<std::string> path = CheckedRecordPath(id, suffix);
    if (!path) return path.error();
    // A passing record is written in place: no copy made and renamed over it, no inode made
    // and another freed, for a record that nobody relies on after a crash. A reader may
    // find it empty for a moment.
    if (durability == Durability::Passing) return WriteFileSynced(*path, text, false);
    return WriteWhole(*path, text, durability);
}

Result<std::string> Store::ReadRecord(std::string_view id, std::string_view suffix) const {
    Result<std::string> path = CheckedRecordPath(id, suffix);
    if (!path) return path.error();
    return ReadFile(*path, kRecordMax, O_NOFOLLOW);
}

Result<int> Store::OpenForAppend(const UploadInfo& info) const {
    return OpenData(DataPath(info.ID), O_WRONLY | O_APPEND);
}

std::optional<int> Store::OpenForAppendCached(const UploadInfo& info) const {
    const int fd = sys::nowait::Open(DataPath(info.ID), O_WRONLY | O_APPEND | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    return fd;
}

Result<int> Store::OpenReader(const UploadInfo& info) const { return OpenData(DataPath(info.ID), O_RDONLY); }

Result<void> Store::DeclareLength(UploadInfo& info, std::int64_t length) const {
    info.Size = length;
    info.SizeIsDeferred = false;
    return WriteInfo(info);
}

Result<void> Store::Concatenate(const UploadInfo& target, const std::vector<UploadInfo>& parts) const {
    const std::string path = DataPath(target.ID);
    // Not O_APPEND, which copy_file_range refuses. Nothing else writes a final upload
    // while it is being made, so seeking to its end once does the same.
    Fd out(sys::OpenFile(path, O_WRONLY | O_NOFOLLOW));
    if (!out.ok()) return SysError("open", path, errno);
    if (::lseek(out.get(), 0, SEEK_END) < 0) return SysError("seek", path, errno);
    for (const UploadInfo& part : parts) {
        const std::string partPath = DataPath(part.ID);
        Fd in(sys::OpenFile(partPath, O_RDONLY | O_NOFOLLOW));
        if (!in.ok()) return SysError("open", partPath, errno);
        if (Result<void> r = CopyAll(in.get(), partPath, out.get(), path); !r) return r;
    }
    return out.Close(path);
}

Result<void> Store::Terminate(const UploadInfo& info) const {
    const std::string infoPath = InfoPath(info.ID);
    if (::unlink(infoPath.c_str()) != 0) return SysError("remove", infoPath, errno);
    // A filed upload's data file has left the store, and an upload has only the records
    // kept for it so far.
    std::vector<std::string> paths = {DataPath(info.ID)};
    for (const std::string& suffix : records_) paths.push_back(RecordPath(info.ID, suffix));
    for (const std::string& path : paths) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path, errno);
    }
    return {};
}

Result<void> Store::RemoveData(const UploadInfo& info) const {
    const std::string path = DataPath(info.ID);
    if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
    return {};
}

Result<std::int64_t> Store::FreeSpace() const {
    const std::string dir = dir_.empty() ? "." : dir_;
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return SysError("statfs", dir, errno);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t unit = st.f_frsize == 0 ? 1 : st.f_frsize;
    if (st.f_bavail > kMax / unit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(st.f_bavail * unit);
}

Result<void> Store::Finish(const UploadInfo& info, bool dataFlushed) const {
    std::vector<std::string> files = {InfoPath(info.ID)};
    if (!dataFlushed) files.push_back(DataPath(info.ID));
    for (const std::string& path : files) {
        Fd fd(sys::OpenFile(path, O_RDONLY | O_NOFOLLOW));
        if (!fd.ok()) return SysError("open", path, errno);
        if (::fsync(fd.get()) != 0) return SysError("sync", path, errno);
    }
    return dirSync_->Sync(dir_.empty() ? "." : fs::Clean(dir_));
}

Result<void> Store::GroupSync::Sync(const std::string& dir) {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = ++asked_;
    for (;;) {
        // A flush that began after this call asked covers it.
        if (done_ >= ticket) return doneOk_ ? Result<void>{} : Result<void>{doneError_};
        if (!running_) break;
        changed_.wait(lock);
    }
    running_ = true;
    const std::uint64_t covers = asked_;
    lock.unlock();
    Result<void> r = SyncDir(dir);
    lock.lock();
    running_ = false;
    done_ = covers;
    doneOk_ = r.ok();
    if (!r) doneError_ = r.error();
    changed_.notify_all();
    return r;
}

std::vector<std::string> Store::List() const {
    std::vector<std::string> ids;
    DIR* d = ::opendir(dir_.empty() ? "." : dir_.c_str());
    if (d == nullptr) return ids;
    constexpr std::string_view kSuffix = ".info";
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() > kSuffix.size() && name.ends_with(kSuffix) && name.find('.') == name.size() - kSuffix.size())
            ids.emplace_back(name.substr(0, name.size() - kSuffix.size()));
    }
    ::closedir(d);
    std::sort(ids.begin(), ids.end());
    return ids;
}

Result<StoreRoom> Store::FreeRoom() const {
    const std::string dir = dir_.empty() ? "." : dir_;
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return SysError("statfs", dir, errno);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t unit = st.f_frsize == 0 ? 1 : st.f_frsize;
    const auto clamp = [&](std::uint64_t v) { return static_cast<std::int64_t>(std::min(v, kMax)); };
    StoreRoom room;
    room.bytes = st.f_bavail > kMax / unit ? clamp(kMax) : clamp(st.f_bavail * unit);
    room.files = clamp(st.f_favail);
    room.filesTotal = clamp(st.f_files);
    return room;
}

std::vector<UploadInfo> Store::LoadAll() const {
    std::vector<UploadInfo> out;
    for (const std::string& id : List())
        if (auto info = Load(id)) out.push_back(std::move(info.value()));
    return out;
}

Result<void> Store::WriteInfo(const UploadInfo& info, Durability durability) const {
    return WriteWhole(InfoPath(info.ID), EncodeInfo(info), durability);
}

Result<void> Store::WriteWhole(const std::string& path, std::string_view data, Durability durability) const {
    // Written beside its place and renamed into it, so that a crash or a full disk
    // leaves the old file or the new one, never a torn one.
    const std::string tmp = path + ".tmp";
    const bool durable = durability == Durability::Durable;
    Result<void> r = WriteFileSynced(tmp, data, durable);
    if (r && ::rename(tmp.c_str(), path.c_str()) != 0) r = UnknownError(syserr::LinkText("rename", tmp, path, errno));
    if (!r) {
        ::unlink(tmp.c_str());
        return r;
    }
    if (!durable) return {};
    return SyncDir(dir_.empty() ? "." : fs::Clean(dir_));
}

}  // namespace vandrel::tus
