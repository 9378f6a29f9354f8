// The gateway's lines on standard error: a warning, after which it goes on, and a fatal line, after
// which it ends with a status. Every line says "lorarelay: ", what went wrong and what to do, and
// ends with a newline, which the callers' texts leave out. die() is the one exception: a failed
// system call says perror's own text, "what: the error", with no prefix.
// Header-only, so the boards can say their lines the same way without linking the gateway.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// One write for the whole line where it fits the buffer, as a single fprintf() would make it, so
// that the line reaches a pipe or the journal in one piece.
__attribute__((format(printf, 1, 0))) inline void vwarn(const char *format, va_list args) {
  static constexpr char PREFIX[] = "lorarelay: ";
  char line[1024];
  memcpy(line, PREFIX, sizeof PREFIX - 1);
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(line + sizeof PREFIX - 1, sizeof line - sizeof PREFIX, format, args);
  if (length >= 0 && static_cast<size_t>(length) < sizeof line - sizeof PREFIX) {
    const size_t end = sizeof PREFIX - 1 + static_cast<size_t>(length);
    line[end] = '\n';
    fwrite(line, 1, end + 1, stderr);
  } else {
    fputs(PREFIX, stderr);
    vfprintf(stderr, format, again);
    fputc('\n', stderr);
  }
  va_end(again);
}

__attribute__((format(printf, 1, 2))) inline void warn(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vwarn(format, args);
  va_end(args);
}

// What the gateway printed before goes out first, so that a console or a log that takes both
// streams shows the fatal line last.
[[noreturn]] __attribute__((format(printf, 2, 3))) inline void fatal(int status, const char *format,
                                                                     ...) {
  fflush(stdout);
  va_list args;
  va_start(args, format);
  vwarn(format, args);
  va_end(args);
  exit(status);
}

[[noreturn]] inline void die(const char *what) {
  perror(what);
  exit(1);
}
