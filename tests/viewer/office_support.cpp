// Helpers of the office suites.
#include "tests/viewer/office_support.hpp"

#include <zlib.h>

#include <cstring>

namespace viewer_tests {
namespace {

void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

std::string raw_deflate(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries, bool deflate) {
  std::string out, dir;
  for (const auto& [name, data] : entries) {
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    std::string body = deflate ? raw_deflate(data) : data;
    uint32_t offset = static_cast<uint32_t>(out.size());
    std::string h;
    put32(h, 0x04034b50);
    put16(h, 20);
    put16(h, 0);
    put16(h, deflate ? 8 : 0);
    put32(h, 0);
    put32(h, crc);
    put32(h, static_cast<uint32_t>(body.size()));
    put32(h, static_cast<uint32_t>(data.size()));
    put16(h, static_cast<uint32_t>(name.size()));
    put16(h, 0);
    out += h + name + body;
    std::string c;
    put32(c, 0x02014b50);
    put16(c, 20);
    put16(c, 20);
    put16(c, 0);
    put16(c, deflate ? 8 : 0);
    put32(c, 0);
    put32(c, crc);
    put32(c, static_cast<uint32_t>(body.size()));
    put32(c, static_cast<uint32_t>(data.size()));
    put16(c, static_cast<uint32_t>(name.size()));
    put16(c, 0);
    put16(c, 0);
    put16(c, 0);
    put16(c, 0);
    put32(c, 0);
    put32(c, offset);
    dir += c + name;
  }
  uint32_t dir_at = static_cast<uint32_t>(out.size());
  out += dir;
  std::string e;
  put32(e, 0x06054b50);
  put16(e, 0);
  put16(e, 0);
  put16(e, static_cast<uint32_t>(entries.size()));
  put16(e, static_cast<uint32_t>(entries.size()));
  put32(e, static_cast<uint32_t>(dir.size()));
  put32(e, dir_at);
  put16(e, 0);
  return out + e;
}

std::string block_text(const quorlin_viewer::office::Blocks& blocks) {
  using namespace quorlin_viewer::office;
  std::string out;
  for (const Block& b : blocks) {
    if (auto* h = std::get_if<Block::Heading>(&b.v)) {
      out += h->text;
    } else if (auto* p = std::get_if<Block::Para>(&b.v)) {
      out += p->text;
    } else if (auto* s = std::get_if<Block::Styled>(&b.v)) {
      for (const auto& r : s->runs) out += r.text;
    } else if (auto* g = std::get_if<Block::Grid>(&b.v)) {
      for (const auto& row : g->rows) {
        for (size_t i = 0; i < row.size(); ++i) out += (i ? "\t" : "") + row[i];
        out += '\n';
      }
    } else if (auto* sh = std::get_if<Block::Sheet>(&b.v)) {
      for (const auto& row : sh->rows) {
        for (size_t i = 0; i < row.size(); ++i) out += (i ? "\t" : "") + row[i].text;
        out += '\n';
      }
    } else if (std::get_if<Block::Image>(&b.v)) {
      out += "[picture]";
    } else if (auto* sl = std::get_if<Block::Slide>(&b.v)) {
      for (const auto& shape : sl->slide.shapes) {
        for (const auto& [bullet, text] : shape.paras) out += text + "\n";
      }
    }
    out += '\n';
  }
  return out;
}

std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') out += c;
  }
  return out;
}

quorlin_viewer::office::Blocks blocks_of(const std::string& ext, const std::string& bytes) {
  auto r = quorlin_viewer::office::parse(ext, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  if (auto* b = std::get_if<quorlin_viewer::office::Blocks>(&r)) return std::move(*b);
  return {};
}

}  // namespace viewer_tests
