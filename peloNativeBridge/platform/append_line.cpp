// append_line.cpp: one formatted line appended to a log with a single write().
#include "append_line.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace peloPlatform {

namespace {

// Most records are short; only longer ones pay for a heap buffer.
constexpr size_t stackLineSize = 1024;

int writeWhole(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        ssize_t done = write(fd, bytes, count);
        if (done < 0) {
            if (errno == EINTR) continue;
            // EAGAIN: a pipe or FIFO is full.  A line up to PIPE_BUF bytes
            // then has not been written at all; a longer one may stay cut.
            return -1;
        }
        // A short write only happens on a full disk or a pipe; finishing the
        // line beats leaving half of it.
        bytes += done;
        count -= static_cast<size_t>(done);
    }
    return 0;
}

}  // namespace

int openAppendLog(const char* path) {
    if (path == nullptr || path[0] == '\0') return -1;
    if (std::strcmp(path, "-") == 0) return STDERR_FILENO;
    // Never waits: a FIFO nobody reads is refused here (ENXIO) rather than
    // holding up the library's first call in open(), and the descriptor
    // stays non-blocking, so a reader that stops reading loses records
    // instead of stalling every thread that writes one.
    int fd;
    do {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void closeAppendLog(int fd) {
    // Not retried on EINTR: the descriptor is gone either way.
    if (fd > STDERR_FILENO) close(fd);
}

int appendLineV(int fd, const char* format, va_list args) {
    if (fd < 0) return -1;
    char local[stackLineSize];
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(local, sizeof local, format, args);
    if (length < 0) {
        va_end(again);
        return -1;
    }
    size_t needed = static_cast<size_t>(length) + 1;  // the text and its newline
    char* line = local;
    if (needed >= sizeof local) {
        // One byte more than the line for vsnprintf's NUL, which is not written.
        line = static_cast<char*>(std::malloc(needed + 1));
        if (line == nullptr) {
            va_end(again);
            return -1;
        }
        std::vsnprintf(line, needed + 1, format, again);
    }
    va_end(again);
    line[length] = '\n';
    int result = writeWhole(fd, line, needed);
    if (line != local) std::free(line);
    return result;
}

int appendLine(int fd, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = appendLineV(fd, format, args);
    va_end(args);
    return result;
}

}  // namespace peloPlatform
