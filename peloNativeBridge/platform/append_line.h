// append_line.h: one formatted line appended to a log with a single write().
#pragma once

#include <cstdarg>

namespace peloPlatform {

// Opens path for appending (O_APPEND|O_CREAT|O_CLOEXEC, mode 0600) without
// ever waiting: what cannot be written at once, such as a FIFO nobody reads,
// is refused, and writes that would wait are dropped.  "-" gives standard
// error, which is never closed.  Returns -1 when it cannot be opened.
int openAppendLog(const char* path);
void closeAppendLog(int fd);

// Formats one line, adds the newline and hands it to the kernel in one
// write(), so lines from many threads and processes never interleave.
// Any length works: long lines are built on the heap.  0 on success.
int appendLine(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
int appendLineV(int fd, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

}  // namespace peloPlatform
