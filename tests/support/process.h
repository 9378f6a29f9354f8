// Runs the built programs as real processes, their output caught in files.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class Process {
public:
  // Where standard output goes: to a file that out() reads, or into a pipe whose reader has
  // already gone, as under `| head` once head has its lines (SIGPIPE at its default action).
  enum class Output { file, gonereader };

  // Starts BUILD_DIR/program (or the system's program, given by its absolute path) with the
  // arguments. Its environment is this process's, with the gateway's test settings
  // (testenvironment(), or testenvironment(preset) where the variables given name a board preset,
  // LORARELAY_BOARD_PRESET=preset) and then the variables given put over it.
  explicit Process(const std::string &program, const std::vector<std::string> &args = {},
                   const std::vector<std::string> &env = {}, Output output = Output::file);
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // Waits up to timeoutms for the process to end; its exit status, or -1 while it still runs
  // (or 128 + signal when a signal ended it).
  int wait(int timeoutms);
  // Ends the process (SIGTERM, then SIGKILL) and returns its status as wait() does.
  int stop();
  bool running();
  pid_t pid() const { return pid_; }
  // A size in kB from the process's /proc status, such as "VmRSS" or "VmHWM"; -1 if unknown.
  long memorykb(const std::string &field) const;
  std::string out() const;
  std::string err() const;

private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string dir_;
};

// How many times word is in text (a process's output).
size_t occurrences(const std::string &text, const std::string &word);

// How many transmissions the gateway refused to start late, by its standard error: each is said
// in a line of its own ("... us after its moment ..."), or, within 5 s of the last such line,
// counted in a line said once those 5 s are over ("N more transmissions not sent for a late
// start in the last ..."). A refusal may thus show up to 5 s after it happened.
size_t latestarts(const std::string &err);
