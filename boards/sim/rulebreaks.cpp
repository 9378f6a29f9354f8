// The rule breaks in words, for lorarelay-sim to tell a test in another process.

#include <string>

#include "sim.h"

namespace sim {
namespace {

// Pairs a counter's printed name with a pointer to that member, so one loop can read it from
// whichever RuleBreaks describe() is given.
struct Named {
  const char *name;
  unsigned RuleBreaks::*counter;
};
// The order here is the order of the text. A counter added to RuleBreaks needs an entry too:
// without one it is left out, and the answer can be "none" while it counts.
constexpr Named NAMES[] = {
    {"lora_bit_outside_sleep", &RuleBreaks::lora_bit_outside_sleep},
    {"frames_overwritten", &RuleBreaks::frames_overwritten},
    {"unselected_transfers", &RuleBreaks::unselected_transfers},
    {"spi_not_open", &RuleBreaks::spi_not_open},
    {"pin_not_configured", &RuleBreaks::pin_not_configured},
    {"too_soon_after_reset", &RuleBreaks::too_soon_after_reset},
    {"readonly_writes", &RuleBreaks::readonly_writes},
    {"config_while_receiving", &RuleBreaks::config_while_receiving},
    {"unframed_transfers", &RuleBreaks::unframed_transfers},
    {"config_while_sending", &RuleBreaks::config_while_sending},
    {"tx_outside_lora", &RuleBreaks::tx_outside_lora},
    {"fifo_overruns", &RuleBreaks::fifo_overruns},
    {"tx_left_on", &RuleBreaks::tx_left_on},
    {"command_while_busy", &RuleBreaks::command_while_busy},
    {"frequency_before_packet_type", &RuleBreaks::frequency_before_packet_type},
    {"tcxo_outside_standby_rc", &RuleBreaks::tcxo_outside_standby_rc},
    {"no_image_calibration", &RuleBreaks::no_image_calibration},
    {"tx_without_rf_switch", &RuleBreaks::tx_without_rf_switch},
    {"command_refused", &RuleBreaks::command_refused},
};

} // namespace

// With fifo_overruns at 1 and command_while_busy at 2 the result is "fifo_overruns 1,
// command_while_busy 2".
std::string describe(const RuleBreaks &breaks) {
  std::string text;
  for (const Named &n : NAMES) {
    // The member access n.counter binds tighter than .* and so needs no parentheses.
    if (breaks.*n.counter != 0) {
      text += (text.empty() ? "" : ", ") + std::string(n.name) + " " +
              std::to_string(breaks.*n.counter);
    }
  }
  return text.empty() ? "none" : text;
}

} // namespace sim
