// The state lists: every variable the gateway's files hold is in its file's list, as the compiled
// objects show, and the fixture puts back all of them. And the calls between modules, as the same
// objects show them: they go one way.

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "downlink.h"
#include "identity.h"
#include "runtime.h"
#include "settings.h"
#include "state.h"
#include "station/entry.h"
#include "station/lns.h"
#include "sx127x.h"
#include "txqueue.h"
#include "upstream.h"
#include "wake.h"

namespace {

// An object file's symbol table as objdump prints it (names demangled), a line each.
std::vector<std::string> symboltable(const std::string &object) {
  const std::string command = std::string(OBJDUMP) + " -t -C " + object;
  FILE *pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  std::vector<std::string> lines;
  char line[1024];
  while (pipe != nullptr && fgets(line, sizeof line, pipe) != nullptr) {
    std::string l(line);
    l.erase(l.find_last_not_of("\n") + 1);
    lines.push_back(l);
  }
  EXPECT_EQ(pipe == nullptr ? -1 : pclose(pipe), 0) << command;
  return lines;
}

// The variables an object file defines: objects in its .data and .bss sections, as objdump names
// them (without the anonymous namespace's prefix); the compiler's and sanitizers' own begin with
// "__", "." or "DW.ref.".
std::set<std::string> variablesof(const std::string &object) {
  std::set<std::string> names;
  for (const std::string &l : symboltable(object)) {
    const size_t tab = l.find('\t');
    if (tab == std::string::npos) {
      continue;
    }
    std::istringstream left(l.substr(0, tab));
    std::string word;
    std::string section;
    bool isobject = false;
    while (left >> word) {
      isobject = isobject || word == "O";
      section = word;
    }
    const bool data = section == ".bss" || section == ".data" || section.rfind(".bss.", 0) == 0 ||
                      (section.rfind(".data.", 0) == 0 && section.rfind(".data.rel.ro", 0) != 0);
    std::string name = l.substr(tab + 1);
    name = name.substr(name.find(' ') + 1);
    if (name.rfind(".hidden ", 0) == 0) {
      name = name.substr(8);
    }
    const std::string anonymous = "(anonymous namespace)::";
    for (size_t at = name.find(anonymous); at != std::string::npos; at = name.find(anonymous)) {
      name.erase(at, anonymous.size());
    }
    const bool own =
        name.rfind("__", 0) != 0 && name.rfind('.', 0) != 0 && name.rfind("DW.ref.", 0) != 0;
    if (isobject && data && own) {
      names.insert(name);
    }
  }
  // A function's static with a guard variable is computed at its first use and kept, such as a
  // constant derived once: no state to put back. One without a guard is state like any other (a
  // constant one would be in .rodata).
  const std::string guard = "guard variable for ";
  for (auto i = names.begin(); i != names.end();) {
    if (i->rfind(guard, 0) == 0) {
      names.erase(i->substr(guard.size()));
      i = names.erase(i);
    } else {
      ++i;
    }
  }
  return names;
}

std::set<std::string> namesin(const std::vector<StateVariable> &list) {
  std::set<std::string> names;
  for (const StateVariable &v : list) {
    names.insert(v.name);
  }
  return names;
}

TEST(StateLists, HoldEveryVariableOfTheirFiles) {
  if (std::string(OBJDUMP).empty()) {
    GTEST_SKIP() << "the build found no objdump to read the objects with";
  }
  const std::vector<std::pair<std::string, std::vector<StateVariable>>> lists = {
      {"settings.cpp", settingsstate()}, {"runtime.cpp", runtimestate()},
      {"radio.cpp", radiostate()},       {"radiochoice.cpp", radiostate()},
      {"sx127x.cpp", radiostate()},      {"sx127xtx.cpp", radiostate()},
      {"sx126x.cpp", radiostate()},      {"sx126xbus.cpp", radiostate()},
      {"sx126xtx.cpp", radiostate()},    {"upstream.cpp", upstreamstate()},
      {"downlink.cpp", downlinkstate()}, {"txqueue.cpp", txqueuestate()},
      {"identity.cpp", identitystate()}, {"wake.cpp", wakestate()},
      {"station.cpp", stationstate()},   {"files.cpp", stationstate()},
      {"link.cpp", stationstate()},      {"tls.cpp", stationstate()},
      {"events.cpp", stationstate()},    {"uplinks.cpp", stationstate()},
      {"plan.cpp", stationstate()},      {"lns.cpp", lnsstate()},
  };
  std::istringstream objects(GATEWAY_OBJECTS);
  std::set<std::string> read;
  for (std::string object; std::getline(objects, object, ':');) {
    std::set<std::string> listed;
    for (const auto &[file, list] : lists) {
      if (object.find("/" + file + ".") != std::string::npos) {
        listed = namesin(list);
        read.insert(file);
      }
    }
    for (const std::string &name : variablesof(object)) {
      EXPECT_EQ(listed.count(name), 1U)
          << name << " of " << object << " is in no state list; add it to its file's";
    }
  }
  // Every file with a list was read; the station's only where the build has the client.
  const std::set<std::string> ofstation = {"station.cpp", "files.cpp",   "link.cpp", "tls.cpp",
                                           "events.cpp",  "uplinks.cpp", "plan.cpp", "lns.cpp"};
  for (const auto &entry : lists) {
    if (stationbuilt || ofstation.count(entry.first) == 0) {
      EXPECT_EQ(read.count(entry.first), 1U) << entry.first << " is not among the objects read";
    }
  }
}

TEST(StateLists, TheFixturePutsBackEveryListedVariable) {
  const std::vector<StateVariable> every = GatewayState::all();
  std::vector<std::vector<uint8_t>> before;
  for (const StateVariable &v : every) {
    const auto *bytes = static_cast<const uint8_t *>(v.address);
    before.emplace_back(bytes, bytes + v.size);
  }
  {
    GatewayState state;
    for (const StateVariable &v : every) {
      memset(v.address, 0xA5, v.size);
    }
  }
  for (size_t i = 0; i < every.size(); i++) {
    EXPECT_EQ(memcmp(every[i].address, before[i].data(), every[i].size), 0) << every[i].name;
  }
}

// The symbols an object file defines (strong globals: an inline function's weak copies are every
// user's own) and the ones it needs from elsewhere, as objdump names them.
struct Symbols {
  std::set<std::string> defined, needed;
};

Symbols symbolsof(const std::string &object) {
  Symbols symbols;
  for (const std::string &l : symboltable(object)) {
    const size_t tab = l.find('\t');
    // The address (8 or 16 digits, as the target's), then seven flag columns: 'g' first for a
    // strong global.
    const size_t space = l.find(' ');
    if (tab == std::string::npos || space == std::string::npos || space + 1 >= tab) {
      continue;
    }
    const std::string name = l.substr(l.find(' ', tab) + 1);
    if (l.find("*UND*") != std::string::npos) {
      symbols.needed.insert(name);
    } else if (l[space + 1] == 'g') {
      symbols.defined.insert(name);
    }
  }
  return symbols;
}

// A module is a file of src/, or the files that share one header and one state: a driver's, the
// station's.
std::string moduleof(const std::string &object) {
  std::string file = object.substr(object.rfind("/src/") + 5);
  file = file.substr(0, file.find(".cpp"));
  static const std::map<std::string, std::string> shared = {
      {"sx127xtx", "sx127x"},
      {"sx126xbus", "sx126x"},
      {"sx126xtx", "sx126x"},
      {"station/files", "station/station"},
      {"station/link", "station/station"},
      {"station/events", "station/station"},
      {"station/tls", "station/station"},
      {"station/uplinks", "station/station"},
      {"station/plan", "station/station"},
  };
  const auto found = shared.find(file);
  return found != shared.end() ? found->second : file;
}

TEST(Modules, CallEachOtherOneWayOnly) {
  if (std::string(OBJDUMP).empty()) {
    GTEST_SKIP() << "the build found no objdump to read the objects with";
  }
  std::map<std::string, std::string> definer; // symbol -> module
  std::map<std::string, std::set<std::string>> needs;
  std::istringstream objects(GATEWAY_OBJECTS);
  for (std::string object; std::getline(objects, object, ':');) {
    const std::string module = moduleof(object);
    const Symbols symbols = symbolsof(object);
    for (const std::string &name : symbols.defined) {
      definer[name] = module;
    }
    needs[module].insert(symbols.needed.begin(), symbols.needed.end());
  }
  ASSERT_GT(needs.size(), 10U) << "the objects were not read";
  std::map<std::string, std::set<std::string>> calls; // module -> the modules it uses
  for (const auto &[module, names] : needs) {
    for (const std::string &name : names) {
      const auto found = definer.find(name);
      if (found != definer.end() && found->second != module) {
        calls[module].insert(found->second);
      }
    }
  }
  EXPECT_GT(calls["runtime"].count("radiochoice"), 0U) << "the calls were not read";
  for (const auto &[module, used] : calls) {
    for (const std::string &other : used) {
      EXPECT_TRUE(module > other || calls[other].count(module) == 0)
          << module << " and " << other << " call each other";
    }
  }
}

} // namespace
