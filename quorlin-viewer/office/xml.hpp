// A streaming XML reader over bytes in memory: start, end, empty-element,
// text and reference events; names are qualified names as written and are
// compared by their local part. No entity is ever expanded and nothing is
// fetched: a document type declaration is passed over as one event.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlin-viewer/office/blocks.hpp"

namespace quorlin_viewer::office {

enum class Ev : uint8_t { Start, End, Empty, Text, Ref, Other };

struct Event {
  Ev kind = Ev::Other;
  std::string_view name;   // element name (Start, End, Empty), reference name (Ref)
  std::string_view attrs;  // raw attribute area of Start and Empty
  std::string_view text;   // raw text of Text, without reference resolution
  bool element() const { return kind == Ev::Start || kind == Ev::Empty; }
  std::string_view local() const;  // local part of name
};

class XmlReader {
 public:
  explicit XmlReader(std::span<const uint8_t> bytes);
  explicit XmlReader(std::string_view text) : s_(text) {}
  // The next event; none at the end of the input or at the first error.
  std::optional<Event> next();
  bool failed() const { return failed_; }

 private:
  std::optional<Event> fail();
  std::string_view s_;
  size_t pos_ = 0;
  bool failed_ = false;
  bool pending_end_ = false;  // an empty element's stack entry is not kept
  std::vector<std::string_view> open_;
};

// The part of a qualified name after its first colon.
std::string_view local_name(std::string_view qname);

// Attribute value by local name, normalised as XML 1.0 prescribes for
// attribute values; none when absent or when it holds another entity.
std::optional<std::string> attr(const Event& e, std::string_view local);
// The raw value of a prefixed attribute with this local name.
std::optional<std::string> rel_attr(const Event& e, std::string_view local);
// The truth of a "val" switch (absent means on).
bool on(const Event& e);
// Six hexadecimal digits as a colour.
std::optional<Rgb> hex_rgb(std::string_view t);
// The character of a character reference or predefined entity; empty text
// for any other reference.
std::string general_ref(std::string_view name);
// A repeat count attribute: 1 to 256.
uint32_t rep(const Event& e, std::string_view local);

// Line ends as XML reads them: CR LF and a lone CR become LF.
std::string normalise_eol(std::string_view raw);
// Element text with its references resolved (general_ref) and line ends
// normalised; none when a reference is malformed.
std::optional<std::string> text_of(std::string_view raw);

// Number reading shared by the readers.
std::optional<uint64_t> parse_u64(std::string_view s);  // optional '+', digits
std::optional<uint32_t> parse_u32(std::string_view s);
std::optional<double> parse_f64(std::string_view s);    // a decimal or exponent number
std::string trim(std::string_view s);

}  // namespace quorlin_viewer::office
