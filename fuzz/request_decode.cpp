// The request decoder over hostile payloads: the operation byte picks the
// field list of that operation, each field is taken with the agent's reader,
// and every decoded text is written back with the agent's writer, which must
// give the same bytes when the text was valid UTF-8 of at most 4096 bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quorlin/net/agent.hpp"
#include "quorlin/util.hpp"

using quorlin::net::agent::R;
using quorlin::net::agent::W;

namespace {

enum F : char { U8 = 'b', U32 = 'i', U64 = 'q', STR = 's', END = 0 };

// The request fields of each operation, as in the operation table.
const char* fields(uint8_t op) {
  switch (op) {
    case 0: case 1: case 2: return "";
    case 3: return "biqi";
    case 4: return "i";
    case 16: return "si";
    case 17: return "s";
    case 18: return "si";
    case 19: return "iq";  // then bytes
    case 20: return "i";
    case 21: return "ss";
    case 22: case 23: case 24: return "s";
    case 32: return "iqqb";
    case 33: case 34: return "i";
    default: return nullptr;
  }
}

bool valid_utf8(std::span<const uint8_t> b) {
  std::string s(b.begin(), b.end());
  return quorlin::util::utf8_lossy(b) == s;
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  std::span<const uint8_t> payload(data, size);
  if (payload.empty()) return 0;
  const char* f = fields(payload[0]);
  if (!f) return 0;
  R r(payload.subspan(1));
  for (; *f; ++f) {
    const auto before = r.rest();
    switch (*f) {
      case U8: if (!r.u8()) return 0; break;
      case U32: if (!r.u32()) return 0; break;
      case U64: if (!r.u64()) return 0; break;
      case STR: {
        auto s = r.str();
        if (!s) return 0;
        const size_t taken = before.size() - r.rest().size();
        if (taken < 2 || taken - 2 > quorlin::net::agent::kMaxStr) std::abort();
        const auto raw = before.subspan(2, taken - 2);
        W w;
        w.str(*s);
        // Valid text comes back byte for byte; replaced text stays within the limit.
        if (valid_utf8(raw) && !std::equal(w.data().begin(), w.data().end(), before.begin())) std::abort();
        if (w.size() > 2 + quorlin::net::agent::kMaxStr) std::abort();
        break;
      }
    }
  }
  return 0;
}
