// The LNS stand-in (tests/lns/standin.py, on Python's websockets) as a process, its events read
// from its standard output; a station folder; the test certificates; a folder and stand-in that
// match, and the gateway started on them. Shared by the station's tests and benchmarks.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <vector>

#include "process.h"

// Whether /usr/bin/python3 has the websockets module the stand-in runs on.
bool havewebsockets();

class Lns {
public:
  // Starts the stand-in with its options and waits until it listens (listening() says whether);
  // run through the command prefix where one is given (nsenter into another network, say), its
  // control port at the address it listens on (--listen).
  explicit Lns(const std::vector<std::string> &options = {},
               const std::vector<std::string> &prefix = {});
  ~Lns();
  Lns(const Lns &) = delete;
  Lns &operator=(const Lns &) = delete;
  bool listening() const { return listening_; }
  std::string err() const { return process_->err(); }
  pid_t pid() const { return process_->pid(); }

  // Every event so far: {"event": ..., "t": wall-clock seconds, ...}.
  std::vector<nlohmann::json> events() const;
  // The messages of the muxs connection, of one msgtype or all; with their events' times in
  // times where it is given.
  std::vector<nlohmann::json> messages(const std::string &msgtype = "",
                                       std::vector<double> *times = nullptr) const;
  // The nth (from 1) message of the msgtype, waited for up to ms; null if none comes.
  nlohmann::json message(const std::string &msgtype, size_t nth = 1, int ms = 5000) const;
  size_t count(const std::string &event) const;
  // A command on the control port: {"send": m}, {"raw": text}, {"abort": true}, {"close": true}.
  void command(const nlohmann::json &c) const;
  void send(const nlohmann::json &m) const { command({{"send", m}}); }
  // Stops it as a server goes down in order (SIGTERM: close frames, then the end).
  void stop();

private:
  std::unique_ptr<Process> process_;
  bool listening_ = false;
  int control_ = -1;
  std::string controlat_ = "127.0.0.1";
};

// A station folder in /tmp with the files a test writes, removed with it.
class StationDir {
public:
  StationDir();
  ~StationDir();
  StationDir(const StationDir &) = delete;
  StationDir &operator=(const StationDir &) = delete;
  void write(const std::string &name, const std::string &text, mode_t mode = 0640) const;
  void copy(const std::string &name, const std::string &from) const;
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

// The certificates of tests/lns/certs.sh, made once for the process, in dir.
struct Certificates {
  static const Certificates &get();
  std::string dir;
  bool ok = false;
  ~Certificates();
  Certificates(const Certificates &) = delete;
  Certificates &operator=(const Certificates &) = delete;

private:
  Certificates();
};

// How the gateway reaches the stand-in.
enum class Transport { ws, wss };

// A station folder that reaches the stand-in on 127.0.0.1:6090 and the stand-in's options that
// match it. ws: tc.uri alone. wss: tc.uri, the test CA in tc.trust, the CA's server certificate
// on the stand-in; with a token, tc.key sends it as a bearer token and the stand-in requires it.
struct StationSite {
  explicit StationSite(Transport transport = Transport::ws, const std::string &token = "");
  bool ok = true; // false: the certificates wss needs could not be made
  std::vector<std::string> options;
  StationDir dir;
};

// The gateway (program: lorarelay-sim or lorarelay) as a Basics Station on the folder, its router
// id from lo, with the variables given put over those.
std::unique_ptr<Process> stationgateway(const std::string &program, const StationDir &dir,
                                        const std::vector<std::string> &env = {});
// Whether the gateway says within ms that it has taken the LNS's router_config.
bool configured(const Process &gw, int ms = 10000);
