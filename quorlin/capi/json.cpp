#include "quorlin/capi/json.hpp"

#include <fmt/format.h>

#include "quorlin/fs/dispatch.hpp"
#include "quorlin/partition.hpp"

namespace quorlin::capi {

std::string js(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20) out += fmt::format("\\u{:04x}", c);
    else out += ch;
  }
  return out + "\"";
}

static const char* boolean(bool b) { return b ? "true" : "false"; }

std::string fs_json(const io::BlockIo& reader) {
  auto r = fs::recognize(reader);
  if (!r) return "null";
  return fmt::format("{{\"kind\":{},\"label\":{},\"size\":{},\"cluster_size\":{}}}", js(fs::kind_name(r->kind)),
                     js(r->label), r->size, r->block_size);
}

std::string recognize_json(const io::Device& reader, std::string_view format) {
  const auto layout = partition::parse(*reader);
  const uint64_t size = reader->size();
  std::string parts, warnings;
  for (const auto& p : layout.partitions) {
    if (p.container) continue;
    auto window = partition::open(reader, p);
    if (!parts.empty()) parts += ",";
    parts += fmt::format("{{\"index\":{},\"offset\":{},\"size\":{},\"type\":{},\"name\":{},\"active\":{},\"fs\":{}}}",
                         p.number, p.offset, p.size, js(p.type), js(p.name), boolean(p.active), fs_json(*window));
  }
  for (const auto& w : layout.warnings) warnings += (warnings.empty() ? "" : ",") + js(w);
  const std::string scheme = layout.scheme ? js(partition::scheme_name(*layout.scheme)) : "null";
  return fmt::format("{{\"format\":{},\"size\":{},\"scheme\":{},\"fs\":{},\"partitions\":[{}],\"warnings\":[{}]}}",
                     js(format), size, scheme, fs_json(*reader), parts, warnings);
}

std::string device_json(const device::DeviceInfo& d) {
  return fmt::format(
      "{{\"path\":{},\"name\":{},\"model\":{},\"vendor\":{},\"serial\":{},\"bus\":{},\"size\":{},"
      "\"sector_size\":{},\"removable\":{},\"read_only\":{}}}",
      js(d.path), js(d.display_name()), js(d.product), js(d.vendor), js(d.serial), js(device::bus_name(d.bus)), d.size,
      d.logical_sector_size, boolean(d.removable), boolean(d.read_only));
}

}  // namespace quorlin::capi
