// The simulated SX1262/SX1268 driven through the board calls as a driver drives the chip: a
// command, then a wait for BUSY; each case checks what the chip shows on its bus and lines, and
// what it counted as broken.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board.h"
#include "sim.h"
#include "sx126x.h"

namespace {

namespace x = sim::sx126x;
using Bytes = std::vector<uint8_t>;

constexpr int NSS = 6, RST = 0, BUSY = 5, DIO1 = 4, TXEN = 2, RXEN = 3;
constexpr uint32_t SPI_HZ = 2000000;

// 868.1 MHz in the chip's steps (f * 2^25 / 32 MHz), and the image band around it (863-870 MHz).
const Bytes SET_RF_868_1 = {x::SET_RF_FREQUENCY, 0x36, 0x41, 0x99, 0x9A};
const Bytes IMAGE_868 = {x::CALIBRATE_IMAGE, 0xD7, 0xDB};
const Bytes RX_CONTINUOUS = {x::SET_RX, 0xFF, 0xFF, 0xFF};
const Bytes TX_NO_TIMEOUT = {x::SET_TX, 0, 0, 0};

class SimulatedSx126x : public ::testing::Test {
protected:
  bool device_select = false; // the chip on spidev0.0's own chip select

  // Waits (bounded) for BUSY low, as a driver does before every command.
  static bool waitbusy() {
    for (int i = 0; i < 100000; i++) {
      if (digitalRead(BUSY) == 0) {
        return true;
      }
      delayMicroseconds(1);
    }
    return false;
  }

  // One command: BUSY low first, then the access, then tSW before BUSY can be trusted again.
  Bytes command(Bytes bytes) const {
    EXPECT_TRUE(waitbusy());
    if (!device_select) {
      digitalWrite(NSS, 0);
    }
    wiringPiSPIDataRW(0, bytes.data(), static_cast<int>(bytes.size()));
    if (!device_select) {
      digitalWrite(NSS, 1);
    }
    delayMicroseconds(1);
    return bytes;
  }
  uint8_t status() const { return command({x::GET_STATUS, 0})[1]; }

  // Powered, the pins set up as the gateway's start-up does, reset, and BUSY low again.
  void bringup(sim::Chip chip = sim::Chip::sx1262, sim::Wiring wiring = wired()) {
    sim::power_on(chip, {}, wiring);
    device_select = wiring.ss == sim::CE0;
    if (!device_select) {
      pinMode(NSS, OUTPUT);
      digitalWrite(NSS, 1);
    }
    pinMode(BUSY, INPUT);
    pinMode(DIO1, INPUT);
    pinMode(RST, OUTPUT);
    wiringPiSPISetup(0, SPI_HZ);
    digitalWrite(RST, 0);
    delay(1);
    digitalWrite(RST, 1);
    ASSERT_TRUE(waitbusy());
  }
  static sim::Wiring wired() {
    sim::Wiring w{NSS, sim::UNWIRED, RST};
    w.busy = BUSY;
    w.dio1 = DIO1;
    return w;
  }

  // A receiver at 868.1 MHz, SF7BW125, the public sync word, DIO1 on RxDone and TxDone.
  void setup(bool receive = true) const {
    command({x::SET_STANDBY, 0});
    command({x::SET_PACKET_TYPE, x::PACKET_TYPE_LORA});
    command(SET_RF_868_1);
    command(IMAGE_868);
    command({x::SET_BUFFER_BASE_ADDRESS, 0x80, 0x00});
    command({x::SET_MODULATION_PARAMS, 7, 0x04, 1, 0});
    command({x::SET_PACKET_PARAMS, 0, 8, 0, 0xFF, 1, 0});
    command({x::WRITE_REGISTER, 0x07, 0x40, 0x34, 0x44});
    command({x::SET_DIO_IRQ_PARAMS, 0x02, 0x43, 0x00, 0x03, 0, 0, 0, 0});
    command({x::SET_DIO2_AS_RF_SWITCH_CTRL, 1});
    if (receive) {
      command(RX_CONTINUOUS);
      delay(1);
    }
  }
  static sim::Frame frame(Bytes data) {
    sim::Frame f;
    f.data = std::move(data);
    return f;
  }
  uint16_t irq() const {
    const Bytes b = command({x::GET_IRQ_STATUS, 0, 0, 0});
    return static_cast<uint16_t>(b[2] << 8 | b[3]);
  }
};

TEST_F(SimulatedSx126x, AfterResetAnswersInStandbyWithItsVersionText) {
  for (const auto &[chip, version] :
       {std::pair{sim::Chip::sx1262, "SX1261"}, std::pair{sim::Chip::sx1268, "SX1268"}}) {
    bringup(chip);
    EXPECT_EQ(status(), 0x22) << "STDBY_RC, nothing wrong";
    const Bytes v = command({x::READ_REGISTER, 0x03, 0x20, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(std::string(v.begin() + 4, v.end()), version);
    EXPECT_EQ(v[1], 0x22) << "the status byte first";
    const Bytes sync = command({x::READ_REGISTER, 0x07, 0x40, 0, 0, 0});
    EXPECT_EQ(sync, (Bytes{0x22, 0x22, 0x22, 0x22, 0x14, 0x24}));
    EXPECT_EQ(sim::rule_breaks().total(), 0U);
  }
}

TEST_F(SimulatedSx126x, HearsAFrameAndTellsItsLinkQuality) {
  bringup();
  setup();
  EXPECT_EQ(x::status_mode(status()), x::MODE_RX);
  sim::Frame f = frame({1, 2, 3, 4});
  f.rssi = -57;
  f.snr = -6.25;
  EXPECT_EQ(digitalRead(DIO1), 0);
  ASSERT_EQ(sim::transmit(f), sim::Heard::heard);
  EXPECT_EQ(digitalRead(DIO1), 1);
  EXPECT_EQ(irq() & (x::IRQ_RX_DONE | x::IRQ_CRC_ERR), x::IRQ_RX_DONE);
  const Bytes buffer = command({x::GET_RX_BUFFER_STATUS, 0, 0, 0});
  EXPECT_EQ(buffer[2], 4);
  EXPECT_EQ(buffer[3], 0x00) << "the receive base address";
  const Bytes data = command({x::READ_BUFFER, buffer[3], 0, 0, 0, 0, 0});
  EXPECT_EQ(Bytes(data.begin() + 3, data.end()), (Bytes{1, 2, 3, 4}));
  const Bytes packet = command({x::GET_PACKET_STATUS, 0, 0, 0, 0});
  EXPECT_EQ(packet[2], 114) << "RssiPkt = -2 * RSSI";
  EXPECT_EQ(static_cast<int8_t>(packet[3]), -25) << "SnrPkt = 4 * SNR";
  EXPECT_EQ(packet[4], 127) << "SignalRssiPkt: -63.25 dBm, to the half dB";
  command({x::CLEAR_IRQ_STATUS, 0x03, 0xFF});
  EXPECT_EQ(digitalRead(DIO1), 0);
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

// SetTx sends the buffer from the transmit base with the settings in force, from the end of its
// start-up; TxDone raises DIO1 at the end of its time on air and the chip falls back to STDBY_RC.
TEST_F(SimulatedSx126x, TransmitsWithItsSettingsAndTellsTxDone) {
  bringup();
  setup(false);
  command({x::WRITE_BUFFER, 0x80, 0xC0, 0xFF, 0xEE});
  command({x::SET_PACKET_PARAMS, 0, 8, 0, 3, 0, 1});
  command({x::SET_PA_CONFIG, 0x04, 0x07, 0x00, 0x01});
  command({x::SET_TX_PARAMS, 22, 0x04});
  command(TX_NO_TIMEOUT);
  const uint64_t asked = sim::now_ns() / 1000;
  ASSERT_EQ(waitForInterrupt(DIO1, 1000), 1);
  ASSERT_EQ(sim::transmissions().size(), 1U);
  const sim::Transmission &t = sim::transmissions()[0];
  EXPECT_EQ(t.data, (Bytes{0xC0, 0xFF, 0xEE}));
  EXPECT_EQ(t.freq, 868100000U);
  EXPECT_EQ(t.sf, 7);
  EXPECT_EQ(t.bw, 125);
  EXPECT_EQ(t.cr, 5);
  EXPECT_TRUE(t.ipol);
  EXPECT_FALSE(t.crc);
  EXPECT_EQ(t.preamble, 8);
  EXPECT_EQ(t.power, 22);
  EXPECT_FALSE(t.cut);
  EXPECT_NEAR(static_cast<double>(t.start), asked + 126.0, 2) << "STDBY_RC to TX: 126 us";
  EXPECT_EQ(interruptMicros(DIO1), t.end);
  EXPECT_EQ(irq() & x::IRQ_TX_DONE, x::IRQ_TX_DONE);
  EXPECT_EQ(x::status_mode(status()), x::MODE_STDBY_RC);
  EXPECT_EQ(sim::rule_breaks().total(), 0U);
}

} // namespace
