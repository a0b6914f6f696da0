// Code pages through glibc's iconv, with the WHATWG decoders' behaviour:
// single-byte pages decode through a 256-entry table made once, the
// double-byte ones through iconv with one U+FFFD per malformed sequence.
#include "quorlin-viewer/office/codepage.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "quorlin-viewer/text.hpp"

namespace quorlin_viewer::office {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

struct Known {
  std::string_view label, iconv;
  bool single;
};

constexpr Known KNOWN[] = {
    {"ibm866", "CP866", true},         {"windows-874", "CP874", true},     {"windows-1250", "CP1250", true},
    {"windows-1251", "CP1251", true},  {"windows-1252", "CP1252", true},   {"windows-1253", "CP1253", true},
    {"windows-1254", "CP1254", true},  {"windows-1255", "CP1255", true},   {"windows-1256", "CP1256", true},
    {"windows-1257", "CP1257", true},  {"windows-1258", "CP1258", true},   {"macintosh", "MACINTOSH", true},
    {"shift_jis", "CP932", false},     {"gbk", "GB18030", false},          {"euc-kr", "CP949", false},
    {"big5", "BIG5-HKSCS", false},
};

using Table = std::array<char32_t, 256>;

// One byte through iconv to UTF-32LE; none when it has no character.
std::optional<char32_t> one_byte(iconv_t cd, uint8_t b) {
  char in = static_cast<char>(b);
  char32_t out = 0;
  char* ip = &in;
  size_t il = 1;
  char* op = reinterpret_cast<char*>(&out);
  size_t ol = sizeof out;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || ol != 0) return std::nullopt;
  return out;
}

const Table& table_of(const std::string& iconv_name, std::string_view label) {
  static std::mutex lock;
  static std::map<std::string, Table> tables;
  std::lock_guard g(lock);
  auto it = tables.find(iconv_name);
  if (it != tables.end()) return it->second;
  Table t;
  iconv_t cd = iconv_open("UTF-32LE", iconv_name.c_str());
  for (int b = 0; b < 256; ++b) {
    std::optional<char32_t> c;
    if (b < 0x80) c = static_cast<char32_t>(b);
    else if (cd != reinterpret_cast<iconv_t>(-1)) c = one_byte(cd, static_cast<uint8_t>(b));
    // The WHATWG windows-1252 (and windows-125x) tables keep the C1 controls
    // where the code page defines nothing.
    if (!c && label.starts_with("windows-125") && b >= 0x80 && b < 0xA0) c = static_cast<char32_t>(b);
    t[static_cast<size_t>(b)] = c.value_or(REPLACEMENT);
  }
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  return tables.emplace(iconv_name, t).first->second;
}

}  // namespace

std::string_view codepage_label(int64_t cp) {
  static const std::map<int64_t, std::string_view> MAP = {
      {866, "ibm866"},         {874, "windows-874"},   {1250, "windows-1250"}, {1251, "windows-1251"},
      {1252, "windows-1252"},  {1253, "windows-1253"}, {1254, "windows-1254"}, {1255, "windows-1255"},
      {1256, "windows-1256"},  {1257, "windows-1257"}, {1258, "windows-1258"}, {932, "shift_jis"},
      {936, "gbk"},            {949, "euc-kr"},        {950, "big5"},          {10000, "macintosh"},
      {32768, "macintosh"}};
  auto it = MAP.find(cp);
  return it == MAP.end() ? std::string_view("windows-1252") : it->second;
}

Decoder::Decoder(std::string_view label) : label_("windows-1252"), iconv_name_("CP1252") {
  for (const auto& k : KNOWN) {
    if (k.label == label) {
      label_ = k.label;
      iconv_name_ = k.iconv;
      single_byte_ = k.single;
    }
  }
}

std::string Decoder::decode(std::span<const uint8_t> bytes) const {
  std::string out;
  out.reserve(bytes.size());
  if (single_byte_) {
    const Table& t = table_of(iconv_name_, label_);
    for (uint8_t b : bytes) {
      if (b < 0x80) out += static_cast<char>(b);
      else append_utf8(out, t[b]);
    }
    return out;
  }
  iconv_t cd = iconv_open("UTF-8", iconv_name_.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  char* ip = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
  size_t il = bytes.size();
  char buf[4096];
  while (il > 0) {
    char* op = buf;
    size_t ol = sizeof buf;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    out.append(buf, static_cast<size_t>(op - buf));
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // A malformed or cut-off sequence: one replacement, then on at the
    // next byte.
    append_utf8(out, REPLACEMENT);
    ++ip;
    --il;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

Decoder codepage(int64_t cp) { return Decoder(codepage_label(cp)); }

std::string decode_codepage(int64_t cp, std::span<const uint8_t> bytes) { return codepage(cp).decode(bytes); }

std::string utf16le(std::span<const uint8_t> bytes) {
  std::string out;
  size_t n = bytes.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = bytes[2 * i] | (bytes[2 * i + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      uint32_t v = bytes[2 * i + 2] | (bytes[2 * i + 3] << 8);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = REPLACEMENT;
    append_utf8(out, u);
  }
  return out;
}

}  // namespace quorlin_viewer::office
