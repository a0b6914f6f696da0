// The compound-file readers: Word, Excel and PowerPoint binary documents.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "quorlin-viewer/office/blocks.hpp"
#include "quorlin-viewer/office/cfb.hpp"
#include "quorlin-viewer/office/codepage.hpp"

namespace quorlin_viewer::office {

// Each reader gives nothing when its main stream or structures are unusable.
std::optional<Blocks> word(const CompoundFile& cf);
std::optional<Blocks> xls(const CompoundFile& cf);
std::optional<Blocks> ppt(const CompoundFile& cf);

// Readable UTF-16 runs of at least five characters from every stream.
Blocks harvest(const CompoundFile& cf);

// Word's building blocks (exposed for tests).
std::optional<Blocks> doc_text(std::span<const uint8_t> main, std::span<const uint8_t> table);
std::optional<std::string> pieces(std::span<const uint8_t> main, std::span<const uint8_t> clx, uint32_t ccp_text,
                                  bool utf16_pieces, const Decoder& decoder);
Blocks doc_blocks(std::string_view text, uint32_t ccp_text);
int64_t word6_codepage(uint16_t lid);

}  // namespace quorlin_viewer::office
