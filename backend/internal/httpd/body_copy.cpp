/*
 * Moves a request body from the socket to a file by one of two routes. A body of declared length
 * that the parser has not finished goes through a kernel pipe with splice; any other body, or one
 * for which no pipe could be made, is read through ReadBody into a heap chunk and written from
 * there. The file writes of both routes run inside Blocking, while waits for the peer stay in the
 * coroutine. Both routes fill one CopyResult, and the two entry points derive its released flag
 * from the read error.
 */
#include "internal/httpd/body_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <boost/beast/http/error.hpp>

#include "internal/httpd/blocking.hpp"
#include "internal/httpd/socket_exchange.hpp"

namespace vandrel::httpd {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {
constexpr int kPipeSize = 1 << 20;
constexpr std::uint64_t kWritebackStep = 8 << 20;
constexpr std::size_t kCopyChunk = 256 * 1024;
}  // namespace

SplicePipe::SplicePipe() {
    int fds[2];
    // On failure both ends stay -1, so ok() is false and CopyBody falls back to the chunk copy.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
    const int size = ::fcntl(write_, F_SETPIPE_SZ, kPipeSize);
    // The kernel may refuse the larger size to an unprivileged process; the pipe then keeps the
    // size it has, which is read back here.
    capacity_ = size > 0 ? static_cast<std::size_t>(size) : static_cast<std::size_t>(::fcntl(write_, F_GETPIPE_SZ));
}

SplicePipe::~SplicePipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
}

long SplicePipe::FillFromSocket(int sock, std::size_t n) {
    for (;;) {
        const ssize_t r = ::splice(sock, nullptr, write_, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (r >= 0) return r;
        if (errno != EINTR) return -errno;
    }
}

int SplicePipe::DrainToFile(int fd, std::size_t n, std::size_t& written) {
    written = 0;
    while (written < n) {
        const ssize_t r = ::splice(read_, nullptr, fd, nullptr, n - written, SPLICE_F_MOVE);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) return EIO;  // the pipe held less than it said
        written += static_cast<std::size_t>(r);
    }
    return 0;
}

void StartWriteback(int fd, std::uint64_t& flushedUpTo, std::uint64_t fileEnd) {
    // With flushedUpTo at 0, an end of 5 MiB does nothing; an end of 9 MiB starts writeback of all
    // 9, and the next start comes at 17 MiB or later.
    if (fileEnd < flushedUpTo + kWritebackStep) return;
    ::sync_file_range(fd, static_cast<off64_t>(flushedUpTo), static_cast<off64_t>(fileEnd - flushedUpTo),
                      SYNC_FILE_RANGE_WRITE);
    flushedUpTo = fileEnd;
}

// --- the copies of a socket's body

Task<Exchange::CopyResult> SocketExchange::CopyBodyToFile(int fd, std::optional<std::uint64_t> limit) {
    CopyResult r = co_await CopyBody(fd, limit, false);
    // SpliceBody gives interrupted when a release request cut the wait and timed_out when the
    // limit ran out, so the error code alone tells them apart.
    r.released = r.readError == net::error::interrupted;
    co_return r;
}

Task<Exchange::CopyResult> SocketExchange::CopyBodyToFileAndFlush(int fd, std::uint64_t limit) {
    CopyResult r = co_await CopyBody(fd, limit, true);
    r.released = r.readError == net::error::interrupted;
    co_return r;
}

Task<Exchange::CopyResult> SocketExchange::CopyBody(int fd, std::optional<std::uint64_t> limit, bool flushAtLimit) {
    // A body of declared length is moved straight from the socket to the file.
    if (!req.chunked && req.contentLength && !parser_.is_done()) {
        // With a limit of 5 and a declared length of 3, n is 3 and no flush is asked for; with a
        // length of 10, n is 5 and the rest stays unread.
        const std::uint64_t n = limit ? std::min(*limit, *req.contentLength) : *req.contentLength;
        SplicePipe pipe;
        if (pipe.ok()) co_return co_await SpliceBody(fd, n, pipe, flushAtLimit && limit && n == *limit);
    }
    // Other bodies are copied only; the caller flushes.
    CopyResult result;
    std::unique_ptr<char[]> chunk(new char[kCopyChunk]);
    while (!limit || result.written < *limit) {
        std::size_t want = kCopyChunk;
        if (limit) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit - result.written));
        // Fill the chunk before handing it to the pool, so each hop writes a lot.
        std::size_t filled = 0;
        boost::system::error_code readError;
        while (filled < want) {
            ReadResult r = co_await ReadBody(std::span<char>(chunk.get() + filled, want - filled));
            filled += r.bytes;
            if (r.error) readError = r.error;
            if (r.error || r.bytes == 0) break;
        }
        // Bytes that came before a read error are written first, so a body that stalls after 3
        // bytes still leaves those 3 in the file.
        if (filled > 0) {
            std::size_t written = 0;
            const int err = co_await Blocking([&] { return WriteAll(fd, chunk.get(), filled, written); });
            result.written += written;
            if (written > 0 && onBodyWritten) onBodyWritten(result.written);
            if (err) {
                result.writeErrno = err;
                co_return result;
            }
        }
        if (readError) {
            result.readError = readError;
            co_return result;
        }
        if (filled < want) break;  // the body ended
    }
    // A body of unknown length that filled the limit may still go on.
    if (limit && result.written == *limit && !parser_.is_done()) {
        // A chunked body of exactly the limit gets here too, as its last chunk may be unparsed;
        // the probe then reads 0 bytes and overrun stays false. A byte it does read is dropped,
        // not written.
        char probe = 0;
        const ReadResult r = co_await ReadBody(std::span<char>(&probe, 1));
        result.overrun = r.bytes > 0;
    }
    co_return result;
}

// What one blocking round brings back. The coroutine applies it to rawLeft_, buf_ and the result
// only after the round has ended. With 3 bytes buffered and 7 spliced, fromSocket is 7 and written
// is 10.
struct SocketExchange::SpliceRound {
    std::size_t fromSocket = 0;  // body bytes taken from the socket
    std::size_t written = 0;     // bytes that reached the file, what the buffer held included
    bool socketEmpty = false;    // it stopped because the socket had nothing more yet
    boost::system::error_code readError;
    int writeErrno = 0;
    bool flushed = false;
    int flushErrno = 0;
};

Task<Exchange::CopyResult> SocketExchange::SpliceBody(int fd, std::uint64_t n, SplicePipe& pipe, bool flushAtEnd) {
    CopyResult result;
    rawBody_ = true;
    rawLeft_ = *req.contentLength;
    // A client that expects 100-continue may hold its body back until it is told to go on, so this
    // comes before any read.
    if (auto ec = co_await SendContinue()) {
        result.readError = ec;
        broken_ = true;
        co_return result;
    }
    // Reading the header may have pulled in the start of the body, which must reach the file
    // before anything spliced. The cap at n leaves bytes of a following request in the buffer.
    const std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size(), n));
    const int sockfd = sock_.native_handle();
    boost::system::error_code ignored;
    // SPLICE_F_NONBLOCK governs the pipe end only; the socket must be non-blocking itself, or a
    // quiet peer would hold the blocking thread.
    sock_.native_non_blocking(true, ignored);
    std::uint64_t writtenBack = 0;  // where the writeback started so far ends
    std::uint64_t end = 0;
    for (bool first = true;; first = false) {
        // A round ends when n is reached, the socket runs dry or something fails, so no thread is
        // held while the peer is slow.
        const SpliceRound round = co_await Blocking([&] {
            SpliceRound r;
            if (first) {
                // splice cannot write to an append-only descriptor; the caller holds the
                // upload, so writing at the end is the same.
                const int flags = ::fcntl(fd, F_GETFL);
                if (flags >= 0 && (flags & O_APPEND)) ::fcntl(fd, F_SETFL, flags & ~O_APPEND);
                // splice writes at the file position, which must therefore stand at the end.
                // Writeback counts from there too, leaving out what the file already held.
                const off_t at = ::lseek(fd, 0, SEEK_END);
                writtenBack = end = at > 0 ? static_cast<std::uint64_t>(at) : 0;
                r.writeErrno = WriteAll(fd, static_cast<const char*>(buf_.data().data()), buffered, r.written);
                end += r.written;
                if (r.writeErrno) return r;
            }
            while (result.written + r.written < n) {
                const std::uint64_t want = std::min<std::uint64_t>(n - result.written - r.written, pipe.capacity());
                std::size_t inPipe = 0;
                while (inPipe < want) {
                    const long got = pipe.FillFromSocket(sockfd, static_cast<std::size_t>(want - inPipe));
                    if (got > 0) {
                        inPipe += static_cast<std::size_t>(got);
                    } else {
                        // A pipe out of free slots gives EAGAIN as well. The round then drains it
                        // and returns, and the wait below ends at once if the socket still has
                        // bytes.
                        if (got == -EAGAIN) r.socketEmpty = true;
                        else if (got == 0) r.readError = http::error::partial_message;  // the peer closed
                        else r.readError = {static_cast<int>(-got), boost::system::system_category()};
                        break;
                    }
                }
                if (inPipe > 0) {
                    std::size_t moved = 0;
                    r.writeErrno = pipe.DrainToFile(fd, inPipe, moved);
                    // All of inPipe has left the socket, even if the drain failed partway, so
                    // rawLeft_ must drop by that much and not by moved.
                    r.fromSocket += inPipe;
                    r.written += moved;
                    end += moved;
                    StartWriteback(fd, writtenBack, end);
                    if (r.writeErrno) return r;
                }
                if (r.socketEmpty || r.readError) return r;
            }
            // Reached only once all n bytes are written, in the same round, which saves another
            // hop.
            if (flushAtEnd) {
                if (::fsync(fd) == 0) r.flushed = true;
                else r.flushErrno = errno;
            }
            return r;
        });
        if (first) {
            buf_.consume(buffered);
            rawLeft_ -= buffered;
        }
        rawLeft_ -= round.fromSocket;
        Arrived(round.fromSocket);
        result.written += round.written;
        if (round.written > 0 && onBodyWritten) onBodyWritten(result.written);
        result.flushed = round.flushed;
        result.flushErrno = round.flushErrno;
        if (round.writeErrno) {
            // The answer still goes out; the unread rest of the body closes the connection.
            result.writeErrno = round.writeErrno;
            co_return result;
        }
        if (round.readError) {
            result.readError = round.readError;
            broken_ = true;
            co_return result;
        }
        if (result.written >= n) co_return result;
        // The socket is empty: wait for more of the body.
        watch_.ArmRead(BodyWait());
        auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, kAwait);
        watch_.Disarm();
        // Expiry overrides whatever the wait itself returned, since the watchdog knows why it
        // ended.
        if (watch_.Expired()) ec = watch_.Released() ? net::error::interrupted : net::error::timed_out;
        if (ec) {
            result.readError = ec;
            broken_ = true;
            co_return result;
        }
    }
}

}  // namespace vandrel::httpd
