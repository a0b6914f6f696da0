// Document packages: a ZIP archive over bytes in memory, its parts read with
// a size cap, relationship resolution and numbered part names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quorlin-viewer/office/blocks.hpp"

namespace quorlin_viewer::office {

// At most this many bytes of one part are inflated.
constexpr uint64_t MAX_PART = 268'435'456;

class Archive {
 public:
  // The archive over `bytes` (which must outlive it), or the ZIP reader's
  // error text.
  static std::variant<Archive, std::string> open(std::span<const uint8_t> bytes);
  std::vector<std::string> names() const;
  std::optional<std::vector<uint8_t>> read(std::string_view name, uint64_t cap = MAX_PART) const;

 private:
  struct Handle;
  std::shared_ptr<Handle> h_;
};

using RelMap = std::unordered_map<std::string, std::string>;
using PicLookup = std::function<std::optional<Pic>(std::string_view id)>;

std::optional<std::vector<uint8_t>> zip_read(const Archive& a, std::string_view name);
// A part's bytes, or none (empty) when it is missing.
std::vector<uint8_t> zip_read_or_empty(const Archive& a, std::string_view name);
RelMap rels(const Archive& a, std::string_view source);
// Relationship targets resolved against a folder (exposed for tests).
std::string resolve_target(std::string_view folder, std::string_view target);
std::vector<std::string> numbered(const Archive& a, std::string_view prefix);
// The same over a list of names.
std::vector<std::string> numbered_names(const std::vector<std::string>& names, std::string_view prefix);

// Pictures already made from a document's parts, by part name: a part
// referred to many times is read and converted once, and its bytes shared.
using PicCache = std::unordered_map<std::string, std::optional<Pic>>;

// A picture of a related part: the target of `id` in `map`, read and given
// to pic(); none when anything is missing. Each answer has its own number.
std::optional<Pic> related_pic(const Archive& a, const RelMap& map, std::string_view id, PicCache& cache);

// The readers of the package formats.
enum class Mode : uint8_t { WordProcessing, OpenDocument };
struct Numbering;
void xml_blocks(std::span<const uint8_t> xml, Blocks& out, Mode mode, Numbering& numbering,
                const PicLookup& pictures);
void pptx(const Archive& a, Blocks& out);
void xlsx(const Archive& a, Blocks& out);

}  // namespace quorlin_viewer::office
