// The simulated board counts each broken rule of the chip, so that the zero-rule-break checks of
// the other tests can fail.

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

class SimulatedChip : public Gateway {
protected:
  // The chip, receiving as start-up left it, sends the FIFO's first byte at the receiver's
  // settings: about 26 ms on air at SF7BW125.
  static void transmitnow() {
    writeregister(sim::REG_OP_MODE, 0x81);
    writeregister(sim::REG_PAYLOAD_LENGTH, 1);
    writeregister(sim::REG_OP_MODE, 0x83);
  }
  static void waitfortxdone() {
    while (sim::transmissions().empty()) {
      sim::advance(1000000);
    }
  }
  static uint64_t nowus() { return sim::now_ns() / 1000; }
};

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
      {"LoRa bit in receive mode", [] { writeregister(sim::REG_OP_MODE, 0x05); },
       &sim::RuleBreaks::lora_bit_outside_sleep},
      {"carrier changed while receiving", [] { writeregister(sim::REG_FRF_MSB, 0xD8); },
       &sim::RuleBreaks::config_while_receiving},
      {"version written", [] { writeregister(sim::REG_VERSION, 0x00); },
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
         readregister(sim::REG_VERSION);
       },
       &sim::RuleBreaks::too_soon_after_reset},
      {"transmit asked for in FSK mode",
       [] {
         writeregister(sim::REG_OP_MODE, 0x00);
         writeregister(sim::REG_OP_MODE, 0x03);
       },
       &sim::RuleBreaks::tx_outside_lora},
      {"carrier changed while sending",
       [] {
         writeregister(sim::REG_OP_MODE, 0x81);
         writeregister(sim::REG_OP_MODE, 0x83);
         writeregister(sim::REG_FRF_MSB, 0xD8);
       },
       &sim::RuleBreaks::config_while_sending},
      {"transmit asked for again while sending",
       [] {
         writeregister(sim::REG_OP_MODE, 0x81);
         writeregister(sim::REG_OP_MODE, 0x83);
         writeregister(sim::REG_OP_MODE, 0x83);
       },
       &sim::RuleBreaks::tx_left_on},
      {"a FIFO write past its last place",
       [] {
         writeregister(sim::REG_FIFO_ADDR_PTR, 0xFE);
         for (int i = 0; i < 3; i++) {
           writeregister(sim::REG_FIFO, 1);
         }
       },
       &sim::RuleBreaks::fifo_overruns},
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
    closesockets();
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

// Datasheet, "SPI Interface", burst access: the address byte, then data bytes for consecutive
// addresses while NSS stays low; through RegFifo each byte is the next place of the FIFO, from
// the FIFO pointer, which advances.
TEST_F(SimulatedChip, ABurstWalksTheFifoOrTheAddresses) {
  start();
  const auto burst = [](std::vector<uint8_t> bytes) {
    selectreceiver();
    wiringPiSPIDataRW(0, bytes.data(), static_cast<int>(bytes.size()));
    unselectreceiver();
    return bytes;
  };
  writeregister(sim::REG_FIFO_ADDR_PTR, 0x40);
  burst({0x80, 1, 2, 3, 4, 5});
  EXPECT_EQ(sim::peek(sim::REG_FIFO_ADDR_PTR), 0x45);
  writeregister(sim::REG_FIFO_ADDR_PTR, 0x41);
  EXPECT_EQ(burst({0x00, 0, 0, 0}), (std::vector<uint8_t>{0, 2, 3, 4}));
  EXPECT_EQ(sim::peek(sim::REG_FIFO_ADDR_PTR), 0x44);

  writeregister(sim::REG_OP_MODE, 0x80); // asleep, where the carrier may change
  burst({0x80 | sim::REG_FRF_MSB, 0xD9, 0x13, 0x34});
  EXPECT_EQ(sim::peek(sim::REG_FRF_MSB), 0xD9);
  EXPECT_EQ(sim::peek(sim::REG_FRF_MID), 0x13);
  EXPECT_EQ(sim::peek(sim::REG_FRF_LSB), 0x34);
  EXPECT_EQ(burst({sim::REG_FRF_MSB, 0, 0, 0, 0}),
            (std::vector<uint8_t>{0, 0xD9, 0x13, 0x34, sim::peek(sim::REG_PA_CONFIG)}));
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

// Each transfer costs its bytes at the set-up's clock and a fixed cost for what surrounds it.
TEST_F(SimulatedChip, CountsTheBusTimeOfEachTransfer) {
  start();
  const sim::BusUse before = sim::bus_use();
  readregister(sim::REG_VERSION);
  unsigned char burst[129] = {0x00};
  selectreceiver();
  wiringPiSPIDataRW(0, burst, sizeof burst);
  unselectreceiver();
  const sim::BusUse used = sim::bus_use();
  EXPECT_EQ(used.transfers - before.transfers, 2U);
  EXPECT_EQ(used.bytes - before.bytes, 131U);
  EXPECT_EQ(used.wire_ns - before.wire_ns, 131U * 16000); // 16 us a byte at 500 kHz
  EXPECT_EQ(used.time_ns - before.time_ns, 131U * 16000 + 2 * sim::TRANSFER_COST_NS);
}

// A real chip locks on a frame's preamble: a frame that began while it transmitted, or before it
// was receiving again, goes unheard even if it ends once the chip listens; the next one is heard.
TEST_F(SimulatedChip, MissesAFrameThatBeganWhileItTransmitted) {
  start();
  sim::Frame f = frame({1, 2, 3}); // about 31 ms on air
  transmitnow();
  waitfortxdone();
  writeregister(sim::REG_OP_MODE, 0x85);
  EXPECT_EQ(sim::transmit(f), sim::Heard::deaf) << "it began during the transmission";
  sim::advance(40000000);
  EXPECT_EQ(sim::transmit(f), sim::Heard::heard) << "it began once the chip listened";
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

// The write that asks for transmit takes effect once its bytes have crossed the bus.
TEST_F(SimulatedChip, ATransmissionStartsWhereTheWriteAskingForItEnds) {
  start();
  writeregister(sim::REG_OP_MODE, 0x81);
  const uint64_t before = nowus();
  writeregister(sim::REG_OP_MODE, 0x83);
  waitfortxdone();
  const uint64_t wire_us = 2 * 8 * 1000000 / 500000; // two bytes at 500 kHz
  EXPECT_EQ(sim::transmissions()[0].start, before + wire_us + sim::TRANSFER_COST_NS / 1000);
}

// Leaving transmit ends the transmission then: no TxDone later, no mode changed behind the
// gateway's back, and the next transmission is sent.
TEST_F(SimulatedChip, ATransmissionCutShortEndsThereAndTheNextOneIsSent) {
  start();
  transmitnow();
  writeregister(sim::REG_OP_MODE, 0x85);
  const uint64_t cut = nowus();
  ASSERT_EQ(sim::transmissions().size(), 1U);
  EXPECT_TRUE(sim::transmissions()[0].cut);
  EXPECT_LE(sim::transmissions()[0].end, cut);
  sim::advance(40000000);
  EXPECT_EQ(readregister(sim::REG_OP_MODE), 0x85) << "still receiving after its time on air";
  EXPECT_EQ(readregister(sim::REG_IRQ_FLAGS) & sim::IRQ_TX_DONE, 0);
  transmitnow();
  sim::advance(40000000);
  ASSERT_EQ(sim::transmissions().size(), 2U);
  EXPECT_FALSE(sim::transmissions()[1].cut);
  EXPECT_NE(readregister(sim::REG_IRQ_FLAGS) & sim::IRQ_TX_DONE, 0);
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

TEST_F(SimulatedChip, TheLoraBitMayChangeOnTheWayIntoSleep) {
  sim::power_on(sim::Chip::sx1276);
  pinMode(ssPin, OUTPUT);
  digitalWrite(ssPin, 1);
  pinMode(RST, OUTPUT);
  digitalWrite(RST, 1);
  wiringPiSPISetup(0, 500000);
  delay(10);
  EXPECT_EQ(readregister(sim::REG_OP_MODE), 0x09); // FSK standby after reset
  writeregister(sim::REG_OP_MODE, 0x81);           // LoRa standby: refused outside sleep
  EXPECT_EQ(readregister(sim::REG_OP_MODE), 0x01);
  writeregister(sim::REG_OP_MODE, 0x80); // LoRa sleep: taken
  EXPECT_EQ(readregister(sim::REG_OP_MODE), 0x80);
  EXPECT_EQ(sim::rule_breaks().lora_bit_outside_sleep, 1U);
}

} // namespace
