// The simulated board counts each broken rule of the chip, so that the zero-rule-break checks of
// the other tests can fail.

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

class SimulatedChip : public Gateway {};

TEST_F(SimulatedChip, CountsEachBrokenRule) {
  struct Case {
    const char *what;
    void (*breakrule)();
    unsigned sim::RuleBreaks::*counter;
  };
  const Case cases[] = {
      {"frame overwritten",
       [] {
         sim::transmit(frame({1}));
         sim::transmit(frame({2}));
       },
       &sim::RuleBreaks::frames_overwritten},
      {"LoRa bit in receive mode", [] { writeRegister(sim::REG_OP_MODE, 0x05); },
       &sim::RuleBreaks::lora_bit_outside_sleep},
      {"carrier changed while receiving", [] { writeRegister(sim::REG_FRF_MSB, 0xD8); },
       &sim::RuleBreaks::config_while_receiving},
      {"version written", [] { writeRegister(sim::REG_VERSION, 0x00); },
       &sim::RuleBreaks::readonly_writes},
      {"transfer without chip select",
       [] {
         unsigned char b[2] = {0x42, 0};
         wiringPiSPIDataRW(0, b, 2);
       },
       &sim::RuleBreaks::unselected_transfers},
      {"read right after reset",
       [] {
         digitalWrite(RST, 0);
         digitalWrite(RST, 1);
         readRegister(sim::REG_VERSION);
       },
       &sim::RuleBreaks::too_soon_after_reset},
      {"access with no falling chip select since reset",
       [] {
         digitalWrite(ssPin, 0);
         digitalWrite(RST, 0);
         digitalWrite(RST, 1);
         delay(10);
         unsigned char b[2] = {0x42, 0};
         wiringPiSPIDataRW(0, b, 2);
         EXPECT_EQ(b[1], 0x00) << "the chip does not take part in it";
       },
       &sim::RuleBreaks::unframed_transfers},
  };
  for (const Case &c : cases) {
    start();
    ASSERT_EQ(sim::rule_breaks().total(), 0U);
    c.breakrule();
    EXPECT_EQ(sim::rule_breaks().*c.counter, 1U) << c.what;
    EXPECT_EQ(sim::rule_breaks().total(), 1U) << c.what;
    close(s);
    s = -1;
  }
}

TEST_F(SimulatedChip, CountsPinsAndBusUsedBeforeTheirSetUp) {
  sim::power_on(sim::Chip::sx1276);
  digitalWrite(ssPin, 0);
  EXPECT_EQ(sim::rule_breaks().pin_not_configured, 1U);
  digitalRead(dio0);
  EXPECT_EQ(sim::rule_breaks().pin_not_configured, 2U);
  unsigned char b[2] = {0x42, 0};
  wiringPiSPIDataRW(0, b, 2);
  EXPECT_EQ(sim::rule_breaks().spi_not_open, 1U);
}

TEST_F(SimulatedChip, TheLoraBitMayChangeOnTheWayIntoSleep) {
  sim::power_on(sim::Chip::sx1276);
  pinMode(ssPin, OUTPUT);
  digitalWrite(ssPin, 1);
  pinMode(RST, OUTPUT);
  digitalWrite(RST, 1);
  wiringPiSPISetup(0, 500000);
  delay(10);
  EXPECT_EQ(readRegister(sim::REG_OP_MODE), 0x09); // FSK standby after reset
  writeRegister(sim::REG_OP_MODE, 0x81);           // LoRa standby: refused outside sleep
  EXPECT_EQ(readRegister(sim::REG_OP_MODE), 0x01);
  writeRegister(sim::REG_OP_MODE, 0x80); // LoRa sleep: taken
  EXPECT_EQ(readRegister(sim::REG_OP_MODE), 0x80);
  EXPECT_EQ(sim::rule_breaks().lora_bit_outside_sleep, 1U);
}

} // namespace
