// quorlin-agent: serves this machine's drives read-only to a host.
#include <string>
#include <vector>

#include "quorlin-agent/agent.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  quorlin_agent::Args parsed = quorlin_agent::parse(args);
  quorlin_agent::serve(parsed);
  return 0;
}
