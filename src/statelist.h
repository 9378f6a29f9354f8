// Module state. Each module keeps every variable it holds between calls in one struct, and lists
// it, once, in its <module>state(); the tests save and restore the gateway's state and reset a
// module's through these lists, and check them against the variables the compiled files hold, so
// none is missed.
#pragma once

#include <cstddef>
#include <vector>

struct StateVariable {
  const char *name;
  void *address;
  size_t size;
};
#define LORARELAY_STATE(variable)                                                                  \
  StateVariable { #variable, &(variable), sizeof(variable) }
