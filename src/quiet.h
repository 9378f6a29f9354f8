// Lines that anyone who can send a datagram may repeat at will are said at most once every
// QUIET_US each: the first at once, those that follow within that time counted, and the count
// said as one line when it is over. Each module keeps a Quiet for each kind of its lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "warn.h"

constexpr uint32_t QUIET_US = 5000000;

struct Quiet {
  bool said = false;
  uint32_t since = 0; // microseconds() when the last line of its kind was said
  unsigned unsaid = 0;
};

// The count of the lines of this kind not said, where there are any; text names them in plural.
inline void tellunsaid(Quiet &q, const char *text, uint32_t now) {
  if (q.unsaid > 0) {
    warn("%u more %s in the last %u s", q.unsaid, text, (now - q.since + 999999) / 1000000);
    q.unsaid = 0;
    q.since = now;
  }
}

// Whether a line of this kind may be said now: where none was said in the last QUIET_US (the
// count of those kept back is said first), else it is counted.
inline bool sayable(Quiet &q, const char *text, uint32_t now) {
  if (q.said && now - q.since < QUIET_US) {
    q.unsaid++;
    return false;
  }
  tellunsaid(q, text, now);
  q.said = true;
  q.since = now;
  return true;
}

// Counts said once their time is over, though no line of their kind follows.
inline void tellallunsaid(Quiet *kinds, const char *const *texts, size_t count, uint32_t now) {
  for (size_t kind = 0; kind < count; kind++) {
    if (kinds[kind].unsaid > 0 && now - kinds[kind].since >= QUIET_US) {
      tellunsaid(kinds[kind], texts[kind], now);
    }
  }
}
