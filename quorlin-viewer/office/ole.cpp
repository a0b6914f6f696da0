// Compound-file documents: the container, the reader by extension and the
// fallback that harvests readable UTF-16 text from every stream.
#include "quorlin-viewer/office/ole.hpp"

#include "quorlin-viewer/office/xml.hpp"
#include "quorlin-viewer/text.hpp"

namespace quorlin_viewer::office {
namespace {

constexpr uint64_t HARVEST_LIMIT = 67'108'864;
constexpr size_t MIN_RUN = 5;

bool printable(uint32_t u) { return u == 0x09 || (u >= 0x20 && u <= 0x7E) || (u >= 0xA0 && (u < 0xD800 || u > 0xDFFF)); }

}  // namespace

Blocks harvest(const CompoundFile& cf) {
  Blocks out;
  for (const auto& e : cf.entries()) {
    if (!e.stream || out.size() >= MAX_BLOCKS) continue;
    auto bytes = cf.read(e.index, HARVEST_LIMIT);
    if (!bytes) continue;
    std::string run;
    size_t chars = 0;
    auto end_run = [&] {
      if (chars >= MIN_RUN && out.size() < MAX_BLOCKS) out.push_back({Block::Para{run}});
      run.clear();
      chars = 0;
    };
    for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
      uint32_t u = (*bytes)[i] | ((*bytes)[i + 1] << 8);
      if (printable(u)) {
        append_utf8(run, u);
        ++chars;
      } else {
        end_run();
      }
    }
    end_run();
  }
  return out;
}

Parsed parse_ole(std::string_view ext, std::span<const uint8_t> bytes) {
  auto opened = CompoundFile::open(bytes);
  if (auto* why = std::get_if<std::string>(&opened)) return corrupt(*why);
  const CompoundFile& cf = std::get<CompoundFile>(opened);
  std::optional<Blocks> got;
  if (ext == "doc") got = word(cf);
  else if (ext == "xls") got = xls(cf);
  else got = ppt(cf);
  if (!got || got->empty()) return harvest(cf);
  return std::move(*got);
}

}  // namespace quorlin_viewer::office
