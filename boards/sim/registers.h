// The SX1276/SX1272 register map of the LoRa page, with the datasheets' names, as the simulated
// chip models it. The gateway's driver keeps a map of its own, so a wrong address in either shows.
#pragma once

#include <cstdint>

namespace sim {

constexpr uint8_t REG_FIFO = 0x00;
constexpr uint8_t REG_OP_MODE = 0x01;
constexpr uint8_t REG_FRF_MSB = 0x06;
constexpr uint8_t REG_FRF_MID = 0x07;
constexpr uint8_t REG_FRF_LSB = 0x08;
constexpr uint8_t REG_PA_CONFIG = 0x09;
constexpr uint8_t REG_PA_RAMP = 0x0A;
constexpr uint8_t REG_OCP = 0x0B;
constexpr uint8_t REG_LNA = 0x0C;
constexpr uint8_t REG_FIFO_ADDR_PTR = 0x0D;
constexpr uint8_t REG_FIFO_TX_BASE_ADDR = 0x0E;
constexpr uint8_t REG_FIFO_RX_BASE_ADDR = 0x0F;
constexpr uint8_t REG_FIFO_RX_CURRENT_ADDR = 0x10;
constexpr uint8_t REG_IRQ_FLAGS = 0x12;
constexpr uint8_t REG_RX_NB_BYTES = 0x13;
constexpr uint8_t REG_MODEM_STAT = 0x18;
constexpr uint8_t REG_PKT_SNR_VALUE = 0x19;
constexpr uint8_t REG_PKT_RSSI_VALUE = 0x1A;
constexpr uint8_t REG_RSSI_VALUE = 0x1B;
constexpr uint8_t REG_HOP_CHANNEL = 0x1C;
constexpr uint8_t REG_MODEM_CONFIG1 = 0x1D;
constexpr uint8_t REG_MODEM_CONFIG2 = 0x1E;
constexpr uint8_t REG_SYMB_TIMEOUT_LSB = 0x1F;
constexpr uint8_t REG_PREAMBLE_MSB = 0x20;
constexpr uint8_t REG_PREAMBLE_LSB = 0x21;
constexpr uint8_t REG_PAYLOAD_LENGTH = 0x22;
constexpr uint8_t REG_MAX_PAYLOAD_LENGTH = 0x23;
constexpr uint8_t REG_HOP_PERIOD = 0x24;
constexpr uint8_t REG_FIFO_RX_BYTE_ADDR = 0x25;
constexpr uint8_t REG_MODEM_CONFIG3 = 0x26;
constexpr uint8_t REG_INVERT_IQ = 0x33;
constexpr uint8_t REG_SYNC_WORD = 0x39;
constexpr uint8_t REG_INVERT_IQ2 = 0x3B;
constexpr uint8_t REG_DIO_MAPPING1 = 0x40;
constexpr uint8_t REG_VERSION = 0x42;
constexpr uint8_t REG_PA_DAC_SX1276 = 0x4D;
constexpr uint8_t REG_PA_DAC_SX1272 = 0x5A;

// RegOpMode
constexpr uint8_t OP_MODE_LONG_RANGE = 0x80;    // LoRa, not FSK/OOK
constexpr uint8_t OP_MODE_LOW_FREQUENCY = 0x08; // SX1276: LowFrequencyModeOn
constexpr uint8_t OP_MODE_MODE_MASK = 0x07;
constexpr uint8_t MODE_SLEEP = 0x00;
constexpr uint8_t MODE_STANDBY = 0x01;
constexpr uint8_t MODE_TX = 0x03;
constexpr uint8_t MODE_RX_CONTINUOUS = 0x05;

// RegIrqFlags
constexpr uint8_t IRQ_RX_DONE = 0x40;
constexpr uint8_t IRQ_PAYLOAD_CRC_ERROR = 0x20;
constexpr uint8_t IRQ_VALID_HEADER = 0x10;
constexpr uint8_t IRQ_TX_DONE = 0x08;

} // namespace sim
