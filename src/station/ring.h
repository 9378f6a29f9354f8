// A queue of at most N items in a fixed array, the oldest first: the station's queues of uplinks,
// of messages to write and of what waits for the server's acknowledgement.
#pragma once

#include <array>
#include <cstddef>

template <typename T, size_t N> struct Ring {
  std::array<T, N> items{};
  size_t first = 0;
  size_t count = 0;

  bool empty() const { return count == 0; }
  bool full() const { return count == N; }
  T &front() { return items[first]; }
  // The k-th from the oldest.
  T &at(size_t k) { return items[(first + k) % N]; }
  void pop() {
    first = (first + 1) % N;
    count--;
  }
  void droplast() { count--; }
  // A new newest item, or a new oldest one; the caller has made room.
  T &push() { return items[(first + count++) % N]; }
  T &pushfront() {
    first = (first + N - 1) % N;
    count++;
    return items[first];
  }
  void clear() {
    first = 0;
    count = 0;
  }
};
