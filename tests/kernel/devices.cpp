// The kernel devices, as the GPIO uAPI v2 and spidev define them, with the simulated transceiver
// behind the header's lines. Any other file, descriptor or request goes to the real call.

#include "devices.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <map>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "board.h"
#include "pins.h"
#include "sim.h"

extern "C" {
int __real_open(const char *path, int flags, ...);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_close(int fd);
int __real_clock_nanosleep(clockid_t clock, int flags, const timespec *request, timespec *left);
int __real_clock_gettime(clockid_t clock, timespec *now);
int __real_poll(pollfd *fds, nfds_t count, int timeout);
ssize_t __real_read(int fd, void *buffer, size_t count);
}

namespace devices {
namespace {

// The SX127x's SPI clock may run up to 10 MHz.
constexpr uint32_t SX127X_MAX_SPI_HZ = 10000000;

bool headerlabel(const std::string &label) {
  return label == "pinctrl-bcm2835" || label == "pinctrl-bcm2711" || label == "pinctrl-rp1";
}

struct Line {
  bool held = false;
  bool output = false;
  int value = 0;
};

struct Request {
  int chip;
  std::vector<unsigned> offsets;
  std::string consumer;
  uint64_t flags;
  std::deque<gpio_v2_line_event> events; // queued, not yet read
  uint32_t seqno = 0;
  unsigned read = 0;
};

enum class Kind { chip, line, spi };
struct Open {
  Kind kind;
  int index; // chip number or request number
};

struct State {
  Layout layout;
  std::vector<std::vector<Line>> lines;
  std::vector<Request> requests;
  std::map<int, Open> fds;
  Spi spi;
  std::vector<int64_t> sleeps;
  bool interrupt = false;
  bool recording = false;
  bool started = false;
};

// Devices as the layout gives them, nothing requested; recording is for the in-process tests.
State fresh(const Layout &layout, bool recording) {
  State st;
  st.layout = layout;
  for (const auto &chip : layout.chips) {
    st.lines.emplace_back(chip ? chip->lines : 0);
  }
  st.recording = recording;
  return st;
}

State &state() {
  static State s = fresh(pi4(), false);
  return s;
}

// The simulated board's pin behind a line, or -1 where nothing is wired: the header's lines reach
// the simulated board's pins, which are numbered as wiringPi numbers them.
int wiredpin(int chip, unsigned offset) {
  const auto &c = state().layout.chips[static_cast<size_t>(chip)];
  if (!c || !headerlabel(c->label) || offset > 63) {
    return -1;
  }
  return wiringpiofbcm(static_cast<int>(offset));
}

int fail(int error) {
  errno = error;
  return -1;
}

int newfd(Kind kind, int index) {
  const int fd = __real_open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd != -1) {
    state().fds[fd] = {kind, index};
  }
  return fd;
}

bool zero(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; i++) {
    if (b[i] != 0) {
      return false;
    }
  }
  return true;
}

constexpr uint64_t EDGE_FLAGS = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
constexpr uint64_t BIAS_FLAGS = GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
                                GPIO_V2_LINE_FLAG_BIAS_DISABLED;
constexpr uint64_t DRIVE_FLAGS = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr uint64_t VALID_FLAGS = GPIO_V2_LINE_FLAG_ACTIVE_LOW | GPIO_V2_LINE_FLAG_INPUT |
                                 GPIO_V2_LINE_FLAG_OUTPUT | EDGE_FLAGS | DRIVE_FLAGS | BIAS_FLAGS |
                                 GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME;

bool single(uint64_t flags) { return (flags & (flags - 1)) == 0; }

// The kernel's checks of a line's flags: no unknown one, one direction at most, edge detection
// on an input only, open drain or source on an output only and not both, a bias with a direction
// and only one.
bool validflags(uint64_t flags) {
  const bool input = (flags & GPIO_V2_LINE_FLAG_INPUT) != 0;
  const bool output = (flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
  return (flags & ~VALID_FLAGS) == 0 && !(input && output) &&
         ((flags & EDGE_FLAGS) == 0 || input) && ((flags & DRIVE_FLAGS) == 0 || output) &&
         single(flags & DRIVE_FLAGS) && ((flags & BIAS_FLAGS) == 0 || input || output) &&
         single(flags & BIAS_FLAGS);
}

// The kernel refuses a configuration with padding set, more than ten attributes, or flags it
// does not take.
bool validconfig(const gpio_v2_line_config &config) {
  return zero(config.padding, sizeof config.padding) &&
         config.num_attrs <= GPIO_V2_LINE_NUM_ATTRS_MAX && validflags(config.flags);
}

// Edge detection needs an interrupt for the line, which a chip without them cannot give.
bool edgesallowed(int chip, uint64_t flags) {
  return (flags & EDGE_FLAGS) == 0 || state().layout.chips[static_cast<size_t>(chip)]->edges;
}

// The simulated board's edges on the request's line (whichever input the chip raises: DIO0 on an
// SX127x, DIO1 on an SX126x) become the request's events, as the kernel queues them: timeout is
// poll()'s.
void takeedges(Request &r, int timeout) {
  const int pin = wiredpin(r.chip, r.offsets[0]);
  if ((r.flags & GPIO_V2_LINE_FLAG_EDGE_RISING) == 0 || pin == -1) {
    if (timeout > 0) {
      sim::sleep_for(static_cast<uint64_t>(timeout) * 1000000);
    }
    return;
  }
  if (sim::wait_for_edge(pin, timeout) != 1) {
    return;
  }
  gpio_v2_line_event event{};
  event.timestamp_ns = sim::reported_edge_ns();
  event.id = GPIO_V2_LINE_EVENT_RISING_EDGE;
  event.offset = r.offsets[0];
  event.seqno = ++r.seqno;
  event.line_seqno = r.seqno;
  r.events.push_back(event);
}

void applydirection(Request &r, uint64_t flags) {
  r.flags = flags;
  const bool output = (flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0;
  for (unsigned offset : r.offsets) {
    state().lines[static_cast<size_t>(r.chip)][offset].output = output;
    const int pin = wiredpin(r.chip, offset);
    if (pin != -1) {
      sim::pin_mode(pin, output ? OUTPUT : INPUT);
    }
  }
}

int chipioctl(int chip, unsigned long request, void *arg) {
  const GpioChip &c = *state().layout.chips[static_cast<size_t>(chip)];
  if (request == GPIO_GET_CHIPINFO_IOCTL) {
    auto *info = static_cast<gpiochip_info *>(arg);
    *info = gpiochip_info{};
    snprintf(info->name, sizeof info->name, "gpiochip%d", chip);
    strncpy(info->label, c.label.c_str(), sizeof info->label - 1);
    info->lines = c.lines;
    return 0;
  }
  if (request != GPIO_V2_GET_LINE_IOCTL) {
    return fail(ENOTTY);
  }
  auto *req = static_cast<gpio_v2_line_request *>(arg);
  if (req->num_lines == 0 || req->num_lines > GPIO_V2_LINES_MAX ||
      !zero(req->padding, sizeof req->padding) || !validconfig(req->config)) {
    return fail(EINVAL);
  }
  Request r{chip, {}, std::string(req->consumer, strnlen(req->consumer, sizeof req->consumer)),
            0,    {}, 0,
            0};
  auto &lines = state().lines[static_cast<size_t>(chip)];
  for (unsigned i = 0; i < req->num_lines; i++) {
    if (req->offsets[i] >= c.lines) {
      return fail(EINVAL);
    }
    r.offsets.push_back(req->offsets[i]);
  }
  for (size_t i = 0; i < r.offsets.size(); i++) {
    for (size_t k = 0; k < i; k++) {
      if (r.offsets[k] == r.offsets[i]) {
        return fail(EBUSY);
      }
    }
    if (lines[r.offsets[i]].held) {
      return fail(EBUSY);
    }
  }
  if (!edgesallowed(chip, req->config.flags)) {
    return fail(ENXIO);
  }
  for (unsigned offset : r.offsets) {
    lines[offset].held = true;
  }
  applydirection(r, req->config.flags);
  state().requests.push_back(r);
  req->fd = newfd(Kind::line, static_cast<int>(state().requests.size() - 1));
  return 0;
}

// Values are bits in the order of the request's own lines, not line offsets.
int lineioctl(int index, unsigned long request, void *arg) {
  Request &r = state().requests[static_cast<size_t>(index)];
  auto &lines = state().lines[static_cast<size_t>(r.chip)];
  if (request == GPIO_V2_LINE_SET_CONFIG_IOCTL) {
    const auto *config = static_cast<const gpio_v2_line_config *>(arg);
    if (!validconfig(*config)) {
      return fail(EINVAL);
    }
    if (!edgesallowed(r.chip, config->flags)) {
      return fail(ENXIO);
    }
    if ((config->flags & EDGE_FLAGS) == 0) {
      r.events.clear();
    }
    applydirection(r, config->flags);
    return 0;
  }
  if (request != GPIO_V2_LINE_SET_VALUES_IOCTL && request != GPIO_V2_LINE_GET_VALUES_IOCTL) {
    return fail(ENOTTY);
  }
  auto *values = static_cast<gpio_v2_line_values *>(arg);
  if (values->mask == 0) {
    return fail(EINVAL);
  }
  const bool set = request == GPIO_V2_LINE_SET_VALUES_IOCTL;
  for (size_t i = 0; i < r.offsets.size(); i++) {
    if ((values->mask >> i & 1) != 0 && set && !lines[r.offsets[i]].output) {
      return fail(EPERM);
    }
  }
  for (size_t i = 0; i < r.offsets.size(); i++) {
    if ((values->mask >> i & 1) == 0) {
      continue;
    }
    Line &line = lines[r.offsets[i]];
    const int pin = wiredpin(r.chip, r.offsets[i]);
    if (set) {
      line.value = static_cast<int>(values->bits >> i & 1);
      if (pin != -1) {
        sim::pin_write(pin, line.value);
      }
    } else {
      const int level = line.output || pin == -1 ? line.value : sim::pin_read(pin);
      values->bits = (values->bits & ~(uint64_t{1} << i)) | (uint64_t(level & 1) << i);
    }
  }
  return 0;
}

// A transfer on spidev0.N is framed by CEN, the kernel's own chip select: the access is the
// transfer itself.
int spiioctl(int channel, unsigned long request, void *arg) {
  Spi &spi = state().spi;
  switch (request) {
  case SPI_IOC_WR_MODE: spi.mode = *static_cast<uint8_t *>(arg); return 0;
  case SPI_IOC_WR_BITS_PER_WORD: spi.bits = *static_cast<uint8_t *>(arg); return 0;
  case SPI_IOC_WR_MAX_SPEED_HZ: spi.speed = *static_cast<uint32_t *>(arg); return 0;
  default: break;
  }
  if (_IOC_TYPE(request) != SPI_IOC_MAGIC || _IOC_NR(request) != 0 ||
      _IOC_DIR(request) != _IOC_WRITE) {
    return fail(ENOTTY);
  }
  const size_t count = _IOC_SIZE(request) / sizeof(spi_ioc_transfer);
  const auto *transfers = static_cast<const spi_ioc_transfer *>(arg);
  spi.messages++;
  if (state().layout.spitransfererror != 0) {
    return fail(state().layout.spitransfererror);
  }
  int total = 0;
  for (size_t t = 0; t < count; t++) {
    const spi_ioc_transfer &x = transfers[t];
    spi.transfers++;
    spi.framed[static_cast<size_t>(channel)]++;
    if (x.tx_buf != x.rx_buf) {
      spi.fullduplex = false;
    }
    const uint32_t hz = x.speed_hz != 0 ? x.speed_hz : spi.speed;
    const uint8_t bits = x.bits_per_word != 0 ? x.bits_per_word : spi.bits;
    std::vector<uint8_t> bytes(x.len, 0);
    if (x.tx_buf != 0) {
      memcpy(bytes.data(), reinterpret_cast<const void *>(static_cast<uintptr_t>(x.tx_buf)), x.len);
    }
    if (spi.mode == SPI_MODE_0 && bits == 8 && hz != 0 && hz <= SX127X_MAX_SPI_HZ) {
      sim::spi_clock(hz);
      sim::spi_transfer(bytes.data(), static_cast<int>(bytes.size()), channel);
    } else {
      spi.unreadable++;
      std::fill(bytes.begin(), bytes.end(), 0xFF);
    }
    if (x.rx_buf != 0) {
      memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(x.rx_buf)), bytes.data(), x.len);
    }
    total += static_cast<int>(x.len);
  }
  return total;
}

// The device path's meaning: gpiochip number, -2 for spidev0.0, -3 for spidev0.1, -1 for
// anything else.
int device(const char *path) {
  int n = -1;
  char tail = 0;
  if (sscanf(path, "/dev/gpiochip%d%c", &n, &tail) == 1 && n >= 0) {
    return n;
  }
  return strcmp(path, "/dev/spidev0.0") == 0 ? -2 : strcmp(path, "/dev/spidev0.1") == 0 ? -3 : -1;
}

int opendevice(const char *path, int flags, mode_t mode) {
  const int d = device(path);
  if (d == -1) {
    return __real_open(path, flags, mode);
  }
  State &st = state();
  if (!st.started) {
    st.started = true;
    sim::air_start();
  }
  if (d == -2 || d == -3) {
    if (!st.layout.spidev) {
      return fail(ENOENT);
    }
    if (st.layout.spiopenerror != 0) {
      return fail(st.layout.spiopenerror);
    }
    const int channel = -2 - d;
    st.spi.open = true;
    st.spi.device = channel;
    sim::spi_open(0, channel);
    return newfd(Kind::spi, channel);
  }
  if (static_cast<size_t>(d) >= st.layout.chips.size() ||
      !st.layout.chips[static_cast<size_t>(d)]) {
    return fail(ENOENT);
  }
  if (st.layout.chips[static_cast<size_t>(d)]->openerror != 0) {
    return fail(st.layout.chips[static_cast<size_t>(d)]->openerror);
  }
  return newfd(Kind::chip, d);
}

} // namespace

Layout pi3() {
  return {{GpioChip{"pinctrl-bcm2835", 54}, GpioChip{"raspberrypi-exp-gpio", 8, 0, false}}};
}
Layout pi4() {
  return {{GpioChip{"pinctrl-bcm2711", 58}, GpioChip{"raspberrypi-exp-gpio", 8, 0, false}}};
}
Layout pi5() {
  return {{GpioChip{"pinctrl-rp1", 54}, GpioChip{"gpio-brcmstb@107d508500", 32},
           GpioChip{"gpio-brcmstb@107d508520", 4}}};
}
Layout pi5old() {
  return {{GpioChip{"gpio-brcmstb@107d508500", 32}, GpioChip{"gpio-brcmstb@107d508520", 4},
           GpioChip{"gpio-brcmstb@107d517c00", 17}, GpioChip{"gpio-brcmstb@107d517c20", 6},
           GpioChip{"pinctrl-rp1", 54}}};
}
Layout nodevices() { return {{}, false, 0, 0}; }

// Descriptors of the devices before stay open, unknown now, until their owner closes them.
void install(const Layout &layout) { state() = fresh(layout, true); }

void hold(int chip, unsigned offset) {
  state().lines[static_cast<size_t>(chip)][offset].held = true;
}

std::vector<LineRequest> requests() {
  std::vector<LineRequest> out;
  for (const Request &r : state().requests) {
    out.push_back({r.chip, r.offsets, r.consumer, r.flags, r.read});
  }
  return out;
}

Spi spi() { return state().spi; }
std::vector<int64_t> sleeps() { return state().sleeps; }
void interruptnextsleep() { state().interrupt = true; }

} // namespace devices

using devices::Kind;

extern "C" {

int __wrap_open(const char *path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return devices::opendevice(path, flags, mode);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  auto &fds = devices::state().fds;
  const auto it = fds.find(fd);
  if (it == fds.end()) {
    return __real_ioctl(fd, request, arg);
  }
  switch (it->second.kind) {
  case Kind::chip: return devices::chipioctl(it->second.index, request, arg);
  case Kind::line: return devices::lineioctl(it->second.index, request, arg);
  case Kind::spi: return devices::spiioctl(it->second.index, request, arg);
  }
  return devices::fail(ENOTTY);
}

// Closing a line request releases its lines.
int __wrap_close(int fd) {
  auto &st = devices::state();
  const auto it = st.fds.find(fd);
  if (it != st.fds.end()) {
    if (it->second.kind == Kind::line) {
      const auto &r = st.requests[static_cast<size_t>(it->second.index)];
      for (unsigned offset : r.offsets) {
        st.lines[static_cast<size_t>(r.chip)][offset].held = false;
      }
    }
    st.fds.erase(it);
  }
  return __real_close(fd);
}

// The simulated board's clock, which follows the real one once the air is there.
int __wrap_clock_gettime(clockid_t clock, timespec *now) {
  if (clock != CLOCK_MONOTONIC || sim::follows_real_time()) {
    return __real_clock_gettime(clock, now);
  }
  const uint64_t ns = sim::now_ns();
  now->tv_sec = static_cast<time_t>(ns / 1000000000);
  now->tv_nsec = static_cast<long>(ns % 1000000000);
  return 0;
}

// poll() on one line request: POLLIN once it has an event queued, waiting for one up to timeout.
int __wrap_poll(pollfd *fds, nfds_t count, int timeout) {
  auto &st = devices::state();
  const auto it = count == 1 ? st.fds.find(fds[0].fd) : st.fds.end();
  if (it == st.fds.end() || it->second.kind != Kind::line) {
    return __real_poll(fds, count, timeout);
  }
  auto &r = st.requests[static_cast<size_t>(it->second.index)];
  if (r.events.empty()) {
    devices::takeedges(r, timeout);
  }
  fds[0].revents = r.events.empty() ? 0 : static_cast<short>(POLLIN & fds[0].events);
  return fds[0].revents != 0 ? 1 : 0;
}

// A read of a line request gives whole struct gpio_v2_line_event records, as many as are queued
// and fit; a buffer shorter than one is EINVAL. In-process nothing more can come to a read that
// would block: it fails with EAGAIN instead of hanging.
ssize_t __wrap_read(int fd, void *buffer, size_t count) {
  auto &st = devices::state();
  const auto it = st.fds.find(fd);
  if (it == st.fds.end() || it->second.kind != Kind::line) {
    return __real_read(fd, buffer, count);
  }
  auto &r = st.requests[static_cast<size_t>(it->second.index)];
  if (count < sizeof(gpio_v2_line_event)) {
    return devices::fail(EINVAL);
  }
  if (r.events.empty()) {
    devices::takeedges(r, -1);
  }
  if (r.events.empty()) {
    return devices::fail(EAGAIN);
  }
  size_t n = 0;
  auto *to = static_cast<gpio_v2_line_event *>(buffer);
  while (!r.events.empty() && (n + 1) * sizeof(gpio_v2_line_event) <= count) {
    to[n++] = r.events.front();
    r.events.pop_front();
    r.read++;
  }
  return static_cast<ssize_t>(n * sizeof(gpio_v2_line_event));
}

// The simulated board keeps its own time: a sleep advances it, and lets the air be heard.
int __wrap_clock_nanosleep(clockid_t clock, int flags, const timespec *request, timespec *left) {
  auto &st = devices::state();
  if (clock != CLOCK_MONOTONIC || (flags != 0 && flags != TIMER_ABSTIME)) {
    return __real_clock_nanosleep(clock, flags, request, left);
  }
  int64_t ns = int64_t{request->tv_sec} * 1000000000 + request->tv_nsec;
  if (flags == TIMER_ABSTIME) {
    timespec now{};
    __wrap_clock_gettime(CLOCK_MONOTONIC, &now);
    ns = std::max<int64_t>(ns - (int64_t{now.tv_sec} * 1000000000 + now.tv_nsec), 0);
  }
  if (st.recording) {
    st.sleeps.push_back(ns);
  }
  if (st.interrupt) {
    st.interrupt = false;
    const int64_t rest = ns - ns / 2;
    if (left != nullptr && flags == 0) {
      left->tv_sec = static_cast<time_t>(rest / 1000000000);
      left->tv_nsec = static_cast<long>(rest % 1000000000);
    }
    return EINTR;
  }
  sim::sleep_for(static_cast<uint64_t>(ns));
  return 0;
}
}
