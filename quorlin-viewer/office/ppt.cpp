// PowerPoint binary presentations: one walk over the records of the main
// stream gathers the outline text of the slide list, the text boxes of each
// slide's drawing, the persist directory and the picture references; the
// pictures come from the picture stream.
#include <zlib.h>

#include <tuple>
#include <unordered_map>

#include "quorlin-viewer/office/le.hpp"
#include "quorlin-viewer/office/ole.hpp"
#include "quorlin-viewer/office/pictures.hpp"
#include "quorlin-viewer/office/xml.hpp"
#include "quorlin-viewer/text.hpp"

namespace quorlin_viewer::office {
namespace {

// Turns a PowerPoint stream into slides by gathering everything in one recursive walk and joining
// it afterwards. records() fills a Walk: text from the slide list goes to a, text from drawings to
// b, and record offsets, the persist directory and picture references are noted as they turn up.
// ppt() then loads the referenced pictures into b, looks up which list entry each drawing belongs
// to, and merges b into a. The join waits for the end of the walk because a reference may come
// before the record it points to.
constexpr size_t MAX_LIST = 50'000;
constexpr size_t MAX_PERSIST = 1'048'576;
constexpr int MAX_DEPTH = 15;
constexpr uint64_t MAX_METAFILE = 67'108'864;

enum class Place { Outside, List, Drawing };

// place and index say which slide incoming text belongs to; text_type and box_height describe the
// text about to come. The other members hold what the walk has found.
struct Walk {
  std::vector<Slide> a, b;
  std::vector<uint32_t> list_refs;
  // Stream offset of each drawing's record; entry j goes with b[j].
  std::vector<uint64_t> containers;
  // Offsets into the picture stream. Picture references count these entries from 1.
  std::vector<std::optional<uint32_t>> store;
  std::vector<std::pair<uint32_t, uint32_t>> pic_refs;
  std::unordered_map<uint32_t, uint64_t> persist;
  Place place = Place::Outside;
  uint32_t index = 0;
  bool in_list = false;
  uint32_t text_type = 0;
  int32_t box_height = 0, slide_height = 0;
};

// Grows the list until i exists, numbering new slides from 1. The reference holds only until the
// list grows again.
Slide& slide_at(std::vector<Slide>& list, size_t i) {
  while (list.size() <= i) {
    list.emplace_back();
    list.back().number = static_cast<uint32_t>(list.size());
  }
  return list[i];
}

void text_box(Walk& w, std::string text) {
  if (w.place == Place::Outside || w.index >= MAX_LIST) return;
  uint32_t t = w.text_type;
  float size = (t == 0 || t == 6) ? 44 : (t == 1 || t == 5 || t == 7 || t == 8) ? 32 : 18;
  uint8_t align = (t == 5 || t == 6) ? ALIGN_CENTRE : ALIGN_LEFT;
  bool bullet = t == 1 || t == 7 || t == 8;
  uint32_t pct = 0;
  if (w.slide_height > 0) {
    // 64-bit arithmetic keeps the product from overflowing. A box of 1440 on a slide of 4320 gives
    // 33; a negative height counts as 0.
    int64_t h = std::max<int32_t>(w.box_height, 0);
    pct = static_cast<uint32_t>(std::min<int64_t>(h * 100 / w.slide_height, 100));
  }
  Slide& s = slide_at(w.place == Place::List ? w.a : w.b, w.index);
  Shape shape;
  size_t i = 0;
  while (i <= text.size()) {
    size_t cr = text.find('\r', i);
    std::string part = text.substr(i, cr == std::string::npos ? std::string::npos : cr - i);
    if (!trim(part).empty()) {
      for (char& c : part) {
        // A vertical tab is a line break inside a paragraph, whereas a carriage return starts a
        // new one.
        if (c == '\v') c = '\n';
      }
      shape.paras.emplace_back(bullet, std::move(part));
    }
    if (cr == std::string::npos) break;
    i = cr + 1;
  }
  if (shape.paras.empty() || s.shapes.size() >= MAX_LIST) return;
  shape.height_pct = pct;
  shape.size = size;
  shape.align = align;
  s.shapes.push_back(std::move(shape));
}

void records(std::span<const uint8_t> range, uint64_t base, int depth, Walk& w) {
  if (depth > MAX_DEPTH) return;
  size_t at = 0;
  while (range.size() - at >= 8) {
    uint16_t vi = le16(range, at);
    uint16_t type = le16(range, at + 2);
    uint32_t len = le32(range, at + 4);
    // Compared by subtraction so that a huge length cannot wrap. A record running past its parent
    // ends this level, and what was gathered so far stays.
    if (len > range.size() - at - 8) return;
    auto d = range.subspan(at + 8, len);
    // Offsets are absolute in the main stream, which is why children get offset + 8 as their base:
    // ppt() compares them with persist directory values.
    uint64_t offset = base + at;
    // The low four bits mark a container and the upper twelve are the instance: 0x001F is a
    // container with instance 1.
    bool container = (vi & 0xF) == 0xF;
    uint16_t instance = vi >> 4;
    switch (type) {
      case 1001:
        w.slide_height = d.size() >= 8 ? static_cast<int32_t>(le32(d, 4)) : 0;
        break;
      case 1006:
        if (w.containers.size() < MAX_LIST) {
          // The outer place comes back after the drawing, so text that follows is not credited to
          // this slide.
          auto saved = std::pair{w.place, w.index};
          w.place = Place::Drawing;
          w.index = static_cast<uint32_t>(w.containers.size());
          w.containers.push_back(offset);
          records(d, offset + 8, depth + 1, w);
          std::tie(w.place, w.index) = saved;
        } else if (container) {
          records(d, offset + 8, depth + 1, w);
        }
        break;
      // Skipped even when they are containers, so text inside them reaches no slide.
      case 1008:
      case 1016:
      case 4041:
        break;
      case 1011:
        // Starts the next list entry. Text records that follow, up to the next such record, belong
        // to it.
        if (w.in_list && w.list_refs.size() < MAX_LIST) {
          w.place = Place::List;
          w.index = static_cast<uint32_t>(w.list_refs.size());
          w.list_refs.push_back(d.size() >= 4 ? le32(d, 0) : 0);
        }
        break;
      case 4080:
        if (instance == 0) {
          w.in_list = true;
          records(d, offset + 8, depth + 1, w);
          w.in_list = false;
          // Entries set the place without restoring it, so the end of the list has to clear it.
          w.place = Place::Outside;
          w.index = 0;
        } else if (container) {
          records(d, offset + 8, depth + 1, w);
        }
        break;
      case 3999:
        // Stays in force for later text until the next such record. The fallback 4 gives size 18,
        // left aligned, no bullet.
        w.text_type = d.size() >= 4 ? le32(d, 0) : 4;
        break;
      case 4000:
        text_box(w, utf16le(d));
        break;
      case 4008: {
        std::string t;
        // Each byte is a code point by itself, so 0xE9 becomes U+00E9.
        for (uint8_t c : d) append_utf8(t, c);
        text_box(w, std::move(t));
        break;
      }
      case 6002: {
        size_t p = 0;
        while (p + 4 <= d.size()) {
          uint32_t h = le32(d, p);
          // The low 20 bits are the first id and the high 12 the count: 0x00300005 covers ids 5, 6
          // and 7.
          uint32_t first = h & 0xFFFFF, count = h >> 20;
          p += 4;
          for (uint32_t i = 0; i < count; ++i, p += 4) {
            if (p + 4 > d.size()) break;
            // A full map still takes new offsets for ids it knows, and the loop step still moves
            // past the skipped value. Later directories override earlier ones.
            if (w.persist.size() >= MAX_PERSIST && !w.persist.contains(first + i)) continue;
            w.persist[first + i] = le32(d, p);
          }
        }
        break;
      }
      case 0xF004:
        // Cleared so that a shape without a height of its own does not inherit the previous one's.
        w.box_height = 0;
        records(d, offset + 8, depth + 1, w);
        break;
      case 0xF007:
        // A short record still takes a slot, since dropping it would shift the number of each
        // later picture.
        if (w.store.size() < MAX_LIST) w.store.push_back(d.size() >= 32 ? std::optional(le32(d, 28)) : std::nullopt);
        break;
      case 0xF00B:
        if (w.place == Place::Drawing) {
          size_t n = std::min<size_t>(instance, d.size() / 6);
          for (size_t i = 0; i < n && w.pic_refs.size() < MAX_LIST; ++i) {
            // The mask removes the two top bits, so 0x4104 also matches. Entries are six bytes: a
            // 16-bit id, then a 32-bit value.
            if ((le16(d, 6 * i) & 0x3FFF) == 0x0104) w.pic_refs.emplace_back(w.index, le32(d, 6 * i + 2));
          }
        }
        break;
      case 0xF010:
        if (d.size() == 8) w.box_height = static_cast<int16_t>(le16(d, 6)) - static_cast<int16_t>(le16(d, 0));
        else w.box_height = static_cast<int32_t>(le32(d, 12) - le32(d, 0));
        break;
      default:
        if (container) records(d, offset + 8, depth + 1, w);
        break;
    }
    at += 8 + len;
  }
}

std::optional<std::vector<uint8_t>> inflate_limited(std::span<const uint8_t> in, uint64_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::vector<uint8_t> out;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
  uint8_t buf[1 << 16];
  int rc = Z_OK;
  while (out.size() < limit && rc == Z_OK) {
    z.next_out = buf;
    // Output stops exactly at the limit: with 70,000, a full first round of 65,536 leaves 4,464
    // for the second.
    z.avail_out = static_cast<uInt>(std::min<uint64_t>(sizeof buf, limit - out.size()));
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (z.next_out - buf));
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  // Stopping at the limit counts as success, but input that ends before the stream does gives
  // nothing.
  if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && out.size() >= limit)) return std::nullopt;
  return out;
}

std::optional<Pic> take_picture(const Walk& w, std::span<const uint8_t> pics, uint32_t e) {
  if (e < 1 || e > w.store.size() || !w.store[e - 1]) return std::nullopt;
  uint64_t off = *w.store[e - 1];
  if (off + 8 > pics.size()) return std::nullopt;
  uint16_t vi = le16(pics, off), type = le16(pics, off + 2);
  uint32_t len = le32(pics, off + 4);
  if (len > pics.size() - off - 8 || type < 0xF01A || type > 0xF02A) return std::nullopt;
  auto d = pics.subspan(off + 8, len);
  bool two = (vi >> 4) & 1;
  // One or two 16-byte ids, then a single byte, come before the picture data.
  size_t header = two ? 33 : 17;
  // Data shorter than the header becomes an empty span, which pic() rejects.
  auto after = [&](size_t n) { return d.size() >= n ? d.subspan(n) : std::span<const uint8_t>{}; };
  switch (type) {
    case 0xF01D:
    case 0xF02A:
    case 0xF01E:
    case 0xF029: {
      auto b = after(header);
      return pic(std::vector<uint8_t>(b.begin(), b.end()));
    }
    case 0xF01A:
    case 0xF01B: {
      size_t ids = two ? 32 : 16;
      if (d.size() < ids + 34) return std::nullopt;
      auto mh = d.subspan(ids, 34);
      // The declared size, itself capped, is also the inflate limit, so a small body cannot expand
      // without bound.
      uint64_t size = std::min<uint64_t>(le32(mh, 0), MAX_METAFILE);
      auto body = d.subspan(ids + 34);
      if (mh[32] == 0) {
        auto inflated = inflate_limited(body, size);
        if (!inflated) return std::nullopt;
        return pic(std::move(*inflated));
      }
      return pic(std::vector<uint8_t>(body.begin(), body.end()));
    }
    case 0xF01F: {
      auto dib = after(header);
      if (dib.size() < 36) return std::nullopt;
      uint32_t hs = le32(dib, 0);
      // Offset of the pixels in the BMP built below: 14 bytes of file header, the info header,
      // optional masks, then four bytes per colour. A 40-byte header with 8 bits and no colour
      // count gives 14 + 40 + 1024 = 1078.
      uint64_t px = 14ull + hs + ((hs == 40 && le32(dib, 16) == 3) ? 12 : 0);
      uint32_t colours = le32(dib, 32);
      uint16_t bits = le16(dib, 14);
      uint64_t n = colours != 0 ? std::min<uint32_t>(colours, 256) : (bits <= 8 ? (1ull << bits) : 0);
      px += 4 * n;
      std::vector<uint8_t> bmp = {'B', 'M'};
      auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp.push_back(static_cast<uint8_t>(v >> (8 * i)));
      };
      put32(static_cast<uint32_t>(dib.size() + 14));
      put32(0);
      put32(static_cast<uint32_t>(px));
      bmp.insert(bmp.end(), dib.begin(), dib.end());
      return pic(std::move(bmp));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<Blocks> ppt(const CompoundFile& cf) {
  auto main = cf.stream("PowerPoint Document");
  if (!main) return std::nullopt;
  // Without a picture stream the references find nothing and the text still comes through.
  auto pictures = cf.stream("Pictures").value_or(std::vector<uint8_t>{});
  Walk w;
  records(*main, 0, 0, w);
  for (auto [j, e] : w.pic_refs) {
    if (j >= MAX_LIST) continue;
    if (auto p = take_picture(w, pictures, e)) slide_at(w.b, j).pics.push_back(std::move(*p));
  }
  std::unordered_map<uint64_t, size_t> order;
  for (size_t i = 0; i < w.list_refs.size(); ++i) {
    // Keyed by offset: if entry 0 refers to id 7 and id 7 lies at 5000, the drawing at 5000 is
    // slide 0.
    if (auto it = w.persist.find(w.list_refs[i]); it != w.persist.end()) order[it->second] = i;
  }
  for (size_t j = 0; j < w.b.size(); ++j) {
    size_t target = j;
    if (j < w.containers.size()) {
      // A drawing the list does not refer to keeps its own position in the stream.
      if (auto it = order.find(w.containers[j]); it != order.end()) target = it->second;
    }
    if (target >= MAX_LIST) continue;
    Slide& t = slide_at(w.a, target);
    for (auto& s : w.b[j].shapes) {
      if (t.shapes.size() < MAX_LIST) t.shapes.push_back(std::move(s));
    }
    for (auto& p : w.b[j].pics) t.pics.push_back(std::move(p));
  }
  Blocks out;
  for (auto& s : w.a) {
    if (out.size() >= MAX_BLOCKS) break;
    out.push_back({Block::Slide{std::move(s)}});
  }
  return out;
}

}  // namespace quorlin_viewer::office
