/*
 * Runs a program as a child process and catches what it prints in files of a temporary folder made
 * for that one object. The constructor settles arguments and environment before it forks. From
 * then on a pid_ above 0 means a child not yet reaped: wait() is the one place that reaps it and
 * keeps its status in status_, and running() and stop() go through it. The destructor ends the
 * child and then deletes the files, so out() and err() must be read while the object lives.
 */
#include "process.h"

#include "testsettings.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

Process::Process(const std::string &program, const std::vector<std::string> &args,
                 const std::vector<std::string> &env, Output output) {
  char dir[] = "/tmp/lorarelay-test-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    throw std::runtime_error(std::string("cannot make a folder for the output of ") + program +
                             ": " + strerror(errno));
  }
  dir_ = dir;
  // In a cross build the programs run through the emulator, as the test driver itself does.
  // A program given by its absolute path is the system's, which runs as it is.
  std::vector<std::string> argv;
  const bool system = !program.empty() && program[0] == '/';
  if (!system) {
    // Split at white space, so that an emulator given with options becomes several arguments
    // before the program's path.
    std::istringstream emulator(EMULATOR);
    for (std::string word; emulator >> word;) {
      argv.push_back(word);
    }
  }
  const std::string path = system ? program : std::string(BUILD_DIR) + "/" + program;
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  // The gateway's settings the tests assume, for the board the caller names by its preset (whose
  // settings are then the preset's), then the caller's, over this process's environment: a
  // variable given twice is taken from the last (getenv would take the first).
  const std::string presetsetting = "LORARELAY_BOARD_PRESET=";
  std::string preset = "none";
  for (const std::string &entry : env) {
    // rfind from position 0 matches only at the start of the entry. The loop runs to the end, so
    // the last preset given counts.
    if (entry.rfind(presetsetting, 0) == 0) {
      preset = entry.substr(presetsetting.size());
    }
  }
  std::vector<std::string> given = preset == "none" ? testenvironment() : testenvironment(preset);
  given.insert(given.end(), env.begin(), env.end());
  const auto name = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> envs;
  for (char **e = environ; *e != nullptr; e++) {
    envs.emplace_back(*e);
  }
  envs.insert(envs.end(), given.begin(), given.end());
  // An entry is blanked when a later one has its name, and the blanks are then removed: A=1, B=2,
  // A=3 leaves B=2, A=3.
  for (size_t i = 0; i < envs.size(); i++) {
    for (size_t k = i + 1; k < envs.size(); k++) {
      if (name(envs[i]) == name(envs[k])) {
        envs[i].clear();
        break;
      }
    }
  }
  envs.erase(std::remove(envs.begin(), envs.end(), std::string()), envs.end());

  pid_ = fork();
  if (pid_ == 0) {
    int outfd = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (output == Output::gonereader) {
      int ends[2];
      if (pipe(ends) == -1) {
        _exit(127);
      }
      // The pipe is made after the fork, so this was its only read end: with it closed, a write to
      // the pipe raises SIGPIPE.
      close(ends[0]);
      close(outfd);
      outfd = ends[1];
      // An ignored signal stays ignored across exec: the program must be seen to handle it.
      signal(SIGPIPE, SIG_DFL);
    }
    const int errfd = open((dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int infd = open("/dev/null", O_RDONLY);
    dup2(infd, 0);
    dup2(outfd, 1);
    dup2(errfd, 2);
    std::vector<char *> a;
    std::vector<char *> e;
    // These arrays point into the strings of argv and envs, which must not change before the exec.
    // Each ends with a null pointer, as exec requires.
    a.reserve(argv.size() + 1);
    e.reserve(envs.size() + 1);
    const auto pointer = [](std::string &text) { return text.data(); };
    std::transform(argv.begin(), argv.end(), std::back_inserter(a), pointer);
    std::transform(envs.begin(), envs.end(), std::back_inserter(e), pointer);
    a.push_back(nullptr);
    e.push_back(nullptr);
    // An emulator's bare name is looked up in PATH; a path with a slash is used as it is.
    execvpe(a[0], a.data(), e.data());
    // Reached only if the exec failed; wait() then gives 127. _exit skips the exit handlers and
    // stdio buffers copied from the parent, which would otherwise run or be written twice.
    _exit(127);
  }
}

Process::~Process() {
  stop();
  unlink((dir_ + "/out").c_str());
  unlink((dir_ + "/err").c_str());
  rmdir(dir_.c_str());
}

int Process::wait(int timeoutms) {
  // Once reaped, the child cannot be waited for again, so later calls return the status kept.
  if (pid_ <= 0) {
    return status_;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutms);
  for (;;) {
    int status = 0;
    // WNOHANG makes this a poll, repeated every 5 ms. It comes before the deadline's check, so a
    // time-out of 0 still looks once.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The status is -1 by default too, so pid_ must also show that a child is left to reap.
bool Process::running() { return wait(0) == -1 && pid_ > 0; }

int Process::stop() {
  // A reaped child is not signalled, as its pid may by now be another process's. SIGTERM gets 2 s
  // to work before SIGKILL, which cannot be caught.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (wait(2000) == -1) {
      kill(pid_, SIGKILL);
      wait(2000);
    }
  }
  return status_;
}

namespace {
// Reads what the file holds at this moment, also while the program still writes; a file that
// cannot be opened gives an empty text.
std::string slurp(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
} // namespace

std::string Process::out() const { return slurp(dir_ + "/out"); }
std::string Process::err() const { return slurp(dir_ + "/err"); }

long Process::memorykb(const std::string &field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      // stol skips the blanks after the colon and stops at the unit: "VmRSS:  1234 kB" gives 1234.
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

size_t occurrences(const std::string &text, const std::string &word) {
  size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" is twice in "aaa".
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    n++;
  }
  return n;
}

size_t latestarts(const std::string &err) {
  size_t n = occurrences(err, " us after its moment (tmst ");
  const std::string counted = " more transmissions not sent for a late start in the last ";
  for (size_t at = err.find(counted); at != std::string::npos; at = err.find(counted, at + 1)) {
    const size_t line = err.rfind('\n', at);
    // The number is the first one in the line that holds the phrase: a line with "12 more
    // transmissions not sent" adds 12. Without digits before the phrase, it adds 0.
    const size_t from = err.find_first_of("0123456789", line == std::string::npos ? 0 : line);
    n += from < at ? strtoul(err.c_str() + from, nullptr, 10) : 0;
  }
  return n;
}
