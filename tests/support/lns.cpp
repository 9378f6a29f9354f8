#include "lns.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using nlohmann::json;

namespace {
constexpr uint16_t CONTROL_PORT = 6091;
const char *const PYTHON = "/usr/bin/python3";
} // namespace

// Relies on the interpreter's exit status: a failed import exits nonzero, and its traceback is
// discarded.
bool havewebsockets() {
  return std::system((std::string(PYTHON) + " -c 'import websockets' 2>/dev/null").c_str()) == 0;
}

Lns::Lns(const std::vector<std::string> &options, const std::vector<std::string> &prefix) {
  std::vector<std::string> args = {std::string(SOURCE_DIR) + "/tests/lns/standin.py"};
  args.insert(args.end(), options.begin(), options.end());
  for (size_t k = 0; k + 1 < options.size(); k++) {
    if (options[k] == "--listen") {
      controlat_ = options[k + 1];
    }
  }
  if (prefix.empty()) {
    process_ = std::make_unique<Process>(PYTHON, args);
  } else {
    std::vector<std::string> all(prefix.begin() + 1, prefix.end());
    all.push_back(PYTHON);
    all.insert(all.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(prefix[0], all);
  }
  for (int i = 0; i < 1000 && !listening_; i++) {
    listening_ = process_->out().find("\"listening\"") != std::string::npos;
    if (!listening_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  control_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

Lns::~Lns() { close(control_); }

std::vector<json> Lns::events() const {
  std::vector<json> out;
  std::istringstream lines(process_->out());
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions drops plain text and a half-written last line; a later call sees
    // that line once it is complete.
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) {
      out.push_back(j);
    }
  }
  return out;
}

std::vector<json> Lns::messages(const std::string &msgtype, std::vector<double> *times) const {
  std::vector<json> out;
  for (const json &e : events()) {
    const std::string path = e.value("path", "");
    if (e["event"] == "msg" &&
        (path.rfind("/traffic/", 0) == 0 || path.rfind("/gateway/", 0) == 0) &&
        (msgtype.empty() || e["msg"].value("msgtype", "") == msgtype)) {
      out.push_back(e["msg"]);
      if (times != nullptr) {
        times->push_back(e["t"].get<double>());
      }
    }
  }
  return out;
}

// nth counts from 1, so it must not be 0. The output is checked at least once even when ms is 0,
// and a JSON null means the wait ran out.
json Lns::message(const std::string &msgtype, size_t nth, int ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    const auto m = messages(msgtype);
    if (m.size() >= nth) {
      return m[nth - 1];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
  return nullptr;
}

size_t Lns::count(const std::string &event) const {
  size_t n = 0;
  for (const json &e : events()) {
    n += e["event"] == event ? 1 : 0;
  }
  return n;
}

void Lns::command(const json &c) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(CONTROL_PORT);
  inet_aton(controlat_.c_str(), &to.sin_addr);
  const std::string text = c.dump();
  sendto(control_, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

void Lns::stop() { process_->stop(); }

StationDir::StationDir() {
  char dir[] = "/tmp/lorarelay-station-XXXXXX";
  // mkdtemp fills in the template in place, hence the writable array; an empty path marks failure
  // and keeps the destructor from running rm.
  path_ = mkdtemp(dir) != nullptr ? dir : "";
}

StationDir::~StationDir() {
  if (!path_.empty()) {
    std::system(("rm -rf " + path_).c_str());
  }
}

void StationDir::write(const std::string &name, const std::string &text, mode_t mode) const {
  const std::string file = path_ + "/" + name;
  std::ofstream(file) << text;
  // The temporary stream is closed by the end of the previous statement, so the text is on file
  // before a restrictive mode applies.
  chmod(file.c_str(), mode);
}

void StationDir::copy(const std::string &name, const std::string &from) const {
  std::ifstream in(from);
  std::stringstream text;
  text << in.rdbuf();
  write(name, text.str());
}

const Certificates &Certificates::get() {
  // Built on first use and shared until the process exits, so the script runs once however many
  // sites need certificates.
  static const Certificates made;
  return made;
}

Certificates::Certificates() {
  char d[] = "/tmp/lorarelay-certs-XXXXXX";
  if (mkdtemp(d) != nullptr) {
    dir = d;
    ok = std::system(("bash " SOURCE_DIR "/tests/lns/certs.sh " + dir).c_str()) == 0;
  }
}

Certificates::~Certificates() {
  if (!dir.empty()) {
    std::system(("rm -rf " + dir).c_str());
  }
}

StationSite::StationSite(Transport transport, const std::string &token) {
  if (transport == Transport::ws) {
    dir.write("tc.uri", "ws://127.0.0.1:6090");
    return;
  }
  const Certificates &c = Certificates::get();
  ok = c.ok;
  options = {"--cert", c.dir + "/server.crt", "--key", c.dir + "/server.key"};
  dir.write("tc.uri", "wss://127.0.0.1:6090");
  dir.copy("tc.trust", c.dir + "/ca.crt");
  if (!token.empty()) {
    options.insert(options.end(), {"--token", token});
    dir.write("tc.key", "Authorization: Bearer " + token + "\n");
  }
}

std::unique_ptr<Process> stationgateway(const std::string &program, const StationDir &dir,
                                        const std::vector<std::string> &env) {
  std::vector<std::string> all = {"LORARELAY_PROTOCOL=station",
                                  "LORARELAY_STATION_DIR=" + dir.path(), "LORARELAY_IFACE=lo"};
  all.insert(all.end(), env.begin(), env.end());
  return std::make_unique<Process>(program, std::vector<std::string>{}, all);
}

bool configured(const Process &gw, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The output is searched before the clock is checked, so a gateway already configured yields
  // true even with ms at 0.
  while (gw.out().find("LNS router_config") == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
