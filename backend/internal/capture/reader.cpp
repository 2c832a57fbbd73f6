#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "internal/capture/capture.hpp"
#include "internal/sys/sys.hpp"
#include "internal/syserr/syserr.hpp"

namespace vandrel::capture {

namespace {

// Every tag ChooseCaptureDate looks at, in every group (-a), named by group (-G1), as
// values rather than for print (-n). -fast spares the scan for a JPEG's trailer, which
// would read a large file to its end. No configuration file is read: its Perl would run.
// The reader's time zone is UTC, so that QuickTimeUTC gives UTC with "+00:00".
// clang-format off
const std::vector<std::string> kArgs = {
    "-config", "",
    "-stay_open", "True", "-@", "-",
    "-common_args", "-q", "-q", "-j", "-n", "-a", "-G1", "-fast", "-api", "QuickTimeUTC=1",
    "-DateTimeOriginal", "-CreateDate", "-CreationDate", "-ContentCreateDate", "-DateCreated",
    "-DateTimeDigitized", "-OffsetTimeOriginal", "-OffsetTime",
};
// clang-format on

const char* const kEnv[] = {"TZ=UTC", "LC_ALL=C", "PATH=/usr/bin:/bin", nullptr};

std::int64_t MillisLeft(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
}

}  // namespace

Reader::Reader(ReaderConfig config) : config_(std::move(config)) {}

Reader::~Reader() {
    const std::lock_guard lock(mutex_);
    Stop();
}

pid_t Reader::ProcessId() {
    const std::lock_guard lock(mutex_);
    return pid_;
}

Result<void> Reader::Start() {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0) return UnknownError("pipe: " + syserr::Reason(errno));
    if (pipe2(out, O_CLOEXEC) != 0) {
        const int err = errno;
        close(in[0]);
        close(in[1]);
        return UnknownError("pipe: " + syserr::Reason(err));
    }
    // Everything the child needs is made before the fork: after it, in a process of many
    // threads, only async-signal-safe calls are allowed.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(config_.exiftool.c_str()));
    for (const std::string& a : kArgs) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const rlimit memory{static_cast<rlim_t>(config_.memoryLimit), static_cast<rlim_t>(config_.memoryLimit)};
    const rlimit none{0, 0};
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        for (const int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        return UnknownError("fork: " + syserr::Reason(err));
    }
    if (pid == 0) {
        // A group of its own, so that a kill reaches whatever it may start; and dead with
        // the service. The limits go through prlimit, which a sandbox that forbids
        // setrlimit still allows; a reader without its limits does not run at all.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(126);
        if (prlimit(0, RLIMIT_AS, &memory, nullptr) != 0 || prlimit(0, RLIMIT_CORE, &none, nullptr) != 0 ||
            prlimit(0, RLIMIT_FSIZE, &none, nullptr) != 0)
            _exit(126);
        const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || devnull < 0 || dup2(devnull, 2) < 0) _exit(126);
        syscall(SYS_close_range, 3U, ~0U, 0U);
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execve(argv[0], argv.data(), const_cast<char* const*>(kEnv));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    pid_ = pid;
    toReader_ = in[1];
    fromReader_ = out[0];
    return {};
}

void Reader::Stop() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    }
    if (toReader_ >= 0) close(toReader_);
    if (fromReader_ >= 0) close(fromReader_);
    pid_ = -1;
    toReader_ = -1;
    fromReader_ = -1;
}

Result<std::string> Reader::Ask(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + config_.timeout;
    if (pid_ < 0) {
        if (auto started = Start(); !started) return started.error();
    }
    const std::string ready = fmt::format("{{ready{}}}\n", ++sequence_);
    const std::string request = fmt::format("{}\n-execute{}\n", path, sequence_);
    std::size_t written = 0;
    if (const int err = sys::WriteAll(toReader_, request.data(), request.size(), written); err != 0) {
        // A reader that ended before it read the request ended all the same.
        if (err == EPIPE) return UnavailableError("exiftool ended");
        return syserr::Failure("write", "exiftool", err);
    }
    std::string answer;
    char buf[16384];
    for (;;) {
        if (answer.ends_with(ready)) {
            answer.resize(answer.size() - ready.size());
            return answer;
        }
        const std::int64_t left = MillisLeft(deadline);
        if (left <= 0)
            return UnavailableError(fmt::format("exiftool: no answer within {} ms", config_.timeout.count()));
        pollfd p{fromReader_, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return UnknownError("poll: " + syserr::Reason(errno));
        if (n == 0) continue;
        const ssize_t got = read(fromReader_, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return UnknownError("read exiftool: " + syserr::Reason(errno));
        if (got == 0) return UnavailableError("exiftool ended");
        if (answer.size() + static_cast<std::size_t>(got) > config_.maxAnswer + ready.size())
            return TooLargeError(fmt::format("exiftool: an answer of more than {} bytes", config_.maxAnswer));
        answer.append(buf, static_cast<std::size_t>(got));
    }
}

Result<std::optional<Capture>> Reader::ReadCaptureDate(const std::string& path) {
    // The argument file takes one argument a line, trimmed, "#" lines as comments; an
    // absolute path without line breaks or surrounding blanks is read as it is.
    if (!path.starts_with('/') || path.find_first_of("\r\n") != std::string::npos || path.back() == ' ' ||
        path.back() == '\t')
        return InvalidError("exiftool: a path it cannot be given: " + path);
    const std::lock_guard lock(mutex_);
    auto answer = Ask(path);
    if (!answer) {
        Stop();
        return answer.error();
    }
    return ChooseCaptureDate(*answer, config_.localDay);
}

}  // namespace vandrel::capture
