// The plain-text crash report, composed once from the options and the dump.
#pragma once

#include "quorlin-report/minidump.hpp"
#include "quorlin-report/opts.hpp"

#include <string>

namespace quorlin_report {

// The running machine, for a report whose dump carries no system
// information.
struct Machine {
  std::string os;
  std::string cpu;
  unsigned cpus = 1;
};
Machine this_machine();

// Reads the dump named in `o` (whole) and returns the report text. Read
// failures are reported inside the text.
std::string compose_report(const Opts& o);

// The same from an already read dump: `md` is absent when no dump was read;
// `dump_failed` tells that one was named but could not be read.
std::string compose_report(const Opts& o, const Minidump* md, bool dump_failed, const Machine& here);

}  // namespace quorlin_report
