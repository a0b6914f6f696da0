#include "tests/support/tsk.hpp"

#include <sstream>

#include "tests/support/fixture.hpp"

namespace quorlin::tests {

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

namespace tsk {

namespace {

std::string flags_word(const std::string& flags) { return flags.empty() ? "" : " " + flags; }

uint64_t number(const std::string& s) {
  try {
    return std::stoull(s);
  } catch (...) {
    return 0;
  }
}

int64_t signed_number(const std::string& s) {
  try {
    return std::stoll(s);
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::vector<BodyRow> fls_m(const std::string& image, const std::string& flags) {
  std::vector<BodyRow> out;
  std::istringstream lines(run_command("fls -r -m / -z UTC" + flags_word(flags) + " " + sh_quote(image) +
                                       " 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '|');) f.push_back(field);
    if (f.size() < 11) continue;
    BodyRow r;
    r.path = f[1].starts_with("/") ? f[1].substr(1) : f[1];
    if (r.path.ends_with(" (deleted)")) {
      r.deleted = true;
      r.path.resize(r.path.size() - 10);
    } else if (r.path.ends_with(" (deleted-realloc)")) {
      r.deleted = r.realloc = true;
      r.path.resize(r.path.size() - 18);
    }
    r.inode = f[2];
    r.mode = f[3];
    auto either = [&](char c) { return r.mode.starts_with(c) || (r.mode.size() > 2 && r.mode[2] == c); };
    r.dir = either('d');
    r.link = either('l');
    if (auto arrow = r.path.find(" -> "); r.link && arrow != std::string::npos) r.path.resize(arrow);
    r.size = number(f[6]);
    r.atime = signed_number(f[7]);
    r.mtime = signed_number(f[8]);
    r.ctime = signed_number(f[9]);
    r.crtime = signed_number(f[10]);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<PathRow> fls_p(const std::string& image, const std::string& flags) {
  std::vector<PathRow> out;
  std::istringstream in(run_command("fls -r -p" + flags_word(flags) + " " + sh_quote(image) + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    PathRow r;
    r.path = line.substr(tab + 1);
    std::istringstream head(line.substr(0, tab));
    head >> r.type >> r.addr;
    if (r.addr == "*") {
      r.deleted = true;
      head >> r.addr;
    }
    if (!r.addr.empty() && r.addr.back() == ':') r.addr.pop_back();
    r.inode = number(r.addr);
    if (auto dash = r.addr.find('-'); dash != std::string::npos) r.attr_type = uint32_t(number(r.addr.substr(dash + 1)));
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::string> icat(const std::string& image, const std::string& addr, const std::string& flags) {
  int st = 0;
  std::string out =
      run_command("icat" + flags_word(flags) + " " + sh_quote(image) + " " + sh_quote(addr) + " 2>/dev/null", &st);
  if (st != 0) return std::nullopt;
  return out;
}

std::string fsstat(const std::string& image, const std::string& flags) {
  int st = 0;
  std::string out = run_command("fsstat" + flags_word(flags) + " " + sh_quote(image) + " 2>/dev/null", &st);
  return st == 0 ? out : std::string();
}

}  // namespace tsk
}  // namespace quorlin::tests
