// The atomics on 64-bit values that Debian's armel OpenSSL calls (its ARMv5 code has no such
// instructions), on the 64-bit compare-and-swap the kernel provides every ARM process at a fixed
// address (since Linux 3.1). GCC's libatomic has them too, but with ARMv7 variants beside them,
// which the ARMv6 program must not carry. Linked into the static ARMv6 build alone.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// 0 where *target held *old and now holds *new.
typedef int kernelcmpxchg64(const int64_t *old, const int64_t *new, volatile int64_t *target);
#define KERNEL_CMPXCHG64 (*(kernelcmpxchg64 *)0xffff0f60)

// Named as GCC calls them, by assembler names, since the compiler knows their own declarations.
uint64_t atomicload8(const volatile void *at, int order) __asm__("__atomic_load_8");
uint64_t atomicfetchor8(volatile void *at, uint64_t value,
                        int order) __asm__("__atomic_fetch_or_8");
bool atomiclockfree(size_t size, const volatile void *at) __asm__("__atomic_is_lock_free");

uint64_t atomicload8(const volatile void *at, int order) {
  (void)order;
  volatile int64_t *target = (volatile int64_t *)at;
  int64_t seen;
  // A torn read fails the exchange of the value with itself.
  do {
    seen = *target;
  } while (KERNEL_CMPXCHG64(&seen, &seen, target) != 0);
  return (uint64_t)seen;
}

uint64_t atomicfetchor8(volatile void *at, uint64_t value, int order) {
  (void)order;
  volatile int64_t *target = (volatile int64_t *)at;
  int64_t seen;
  int64_t next;
  do {
    seen = *target;
    next = (int64_t)((uint64_t)seen | value);
  } while (KERNEL_CMPXCHG64(&seen, &next, target) != 0);
  return (uint64_t)seen;
}

// Up to 4 bytes by the kernel's 32-bit helper, as the compiler's ARMv5 code does; 8 by the above.
bool atomiclockfree(size_t size, const volatile void *at) {
  (void)at;
  return size <= 8;
}
