// The SX1261/2/8 command set as the simulated SX126x decodes it: opcodes, the status byte, the IRQ
// bits and the registers the model keeps, with the datasheet's names. (The gateway's driver keeps
// its own, so a wrong value in either shows.)
#pragma once

#include <cstdint>

namespace sim::sx126x {

// Opcodes; parameters follow MSB first.
constexpr uint8_t SET_SLEEP = 0x84;
constexpr uint8_t SET_STANDBY = 0x80; // 0 STDBY_RC, 1 STDBY_XOSC
constexpr uint8_t SET_FS = 0xC1;
constexpr uint8_t SET_TX = 0x83; // 24-bit timeout in 15.625 us steps
constexpr uint8_t SET_RX = 0x82; // 0: single, 0xFFFFFF: continuous
constexpr uint8_t SET_RX_TX_FALLBACK_MODE = 0x93;
constexpr uint8_t SET_REGULATOR_MODE = 0x96;
constexpr uint8_t CALIBRATE = 0x89;
constexpr uint8_t CALIBRATE_IMAGE = 0x98;
constexpr uint8_t SET_PA_CONFIG = 0x95;
constexpr uint8_t STOP_TIMER_ON_PREAMBLE = 0x9F;
constexpr uint8_t SET_LORA_SYMB_NUM_TIMEOUT = 0xA0;
constexpr uint8_t WRITE_REGISTER = 0x0D;
constexpr uint8_t READ_REGISTER = 0x1D;
constexpr uint8_t WRITE_BUFFER = 0x0E;
constexpr uint8_t READ_BUFFER = 0x1E;
constexpr uint8_t SET_DIO_IRQ_PARAMS = 0x08;
constexpr uint8_t GET_IRQ_STATUS = 0x12;
constexpr uint8_t CLEAR_IRQ_STATUS = 0x02;
constexpr uint8_t SET_DIO2_AS_RF_SWITCH_CTRL = 0x9D;
constexpr uint8_t SET_DIO3_AS_TCXO_CTRL = 0x97;
constexpr uint8_t SET_RF_FREQUENCY = 0x86;
constexpr uint8_t SET_PACKET_TYPE = 0x8A;
constexpr uint8_t GET_PACKET_TYPE = 0x11;
constexpr uint8_t SET_TX_PARAMS = 0x8E;
constexpr uint8_t SET_MODULATION_PARAMS = 0x8B;
constexpr uint8_t SET_PACKET_PARAMS = 0x8C;
constexpr uint8_t SET_BUFFER_BASE_ADDRESS = 0x8F;
constexpr uint8_t GET_STATUS = 0xC0;
constexpr uint8_t GET_RX_BUFFER_STATUS = 0x13;
constexpr uint8_t GET_PACKET_STATUS = 0x14;
constexpr uint8_t GET_RSSI_INST = 0x15;
constexpr uint8_t GET_DEVICE_ERRORS = 0x17;
constexpr uint8_t CLEAR_DEVICE_ERRORS = 0x07;

// The status byte: bits 6:4 the mode, bits 3:1 the command status.
constexpr uint8_t MODE_STDBY_RC = 2;
constexpr uint8_t MODE_STDBY_XOSC = 3;
constexpr uint8_t MODE_FS = 4;
constexpr uint8_t MODE_RX = 5;
constexpr uint8_t MODE_TX = 6;
constexpr uint8_t STATUS_OK = 1;
constexpr uint8_t STATUS_DATA_AVAILABLE = 2;
constexpr uint8_t STATUS_COMMAND_TIMEOUT = 3;
constexpr uint8_t STATUS_PROCESSING_ERROR = 4;
constexpr uint8_t STATUS_EXECUTION_FAILURE = 5;
constexpr uint8_t STATUS_TX_DONE = 6;
constexpr uint8_t status_mode(uint8_t status) { return (status >> 4) & 0x07; }
constexpr uint8_t status_command(uint8_t status) { return (status >> 1) & 0x07; }

constexpr uint8_t PACKET_TYPE_GFSK = 0;
constexpr uint8_t PACKET_TYPE_LORA = 1;

// IRQ register bits.
constexpr uint16_t IRQ_TX_DONE = 1U << 0;
constexpr uint16_t IRQ_RX_DONE = 1U << 1;
constexpr uint16_t IRQ_PREAMBLE_DETECTED = 1U << 2;
constexpr uint16_t IRQ_SYNC_WORD_VALID = 1U << 3;
constexpr uint16_t IRQ_HEADER_VALID = 1U << 4;
constexpr uint16_t IRQ_HEADER_ERR = 1U << 5;
constexpr uint16_t IRQ_CRC_ERR = 1U << 6;
constexpr uint16_t IRQ_TIMEOUT = 1U << 9;
constexpr uint16_t IRQ_ALL = 0x03FF;

// Registers.
constexpr uint16_t REG_VERSION = 0x0320; // 16 bytes of text
constexpr uint16_t REG_SYNC_WORD_MSB = 0x0740;
constexpr uint16_t REG_SYNC_WORD_LSB = 0x0741;
constexpr uint16_t REG_IQ_POLARITY = 0x0736;   // bit 2 set for standard IQ
constexpr uint16_t REG_TX_MODULATION = 0x0889; // bit 2 clear for LoRa BW500
constexpr uint16_t REG_RX_GAIN = 0x08AC;       // 0x94 power saving, 0x96 boosted
constexpr uint16_t REG_TX_CLAMP = 0x08D8;
constexpr uint16_t REG_OCP = 0x08E7;

// Carrier steps: RfFreq = f * 2^25 / 32 MHz.
constexpr double FREQUENCY_STEPS = 33554432.0;

} // namespace sim::sx126x
