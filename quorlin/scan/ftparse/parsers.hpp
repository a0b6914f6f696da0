// The format parsers and start checks of the signature carver, by the names
// the catalogue binds them with. Each parser follows a found file from its
// first bytes and decides where it ends and which exact type it is.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "quorlin/scan/ftscan/block.hpp"
#include "quorlin/scan/ftscan/parser.hpp"

namespace quorlin::scan::ftscan {

// A start check: the bytes from the examined position, their length, the
// match to fill, and whether it runs as a head check.
#define QUORLIN_CHECKER(name) bool name(std::span<const uint8_t> bytes, uint64_t length, Match& m, bool head)

std::unique_ptr<FtParser> new_pdf();
QUORLIN_CHECKER(check_pdf);
QUORLIN_CHECKER(check_bmp);

// The camera's name from its maker and model texts into the metadata block.
void camera_name(Ext& ext, std::string_view maker, std::string_view model, uint8_t kind);
// 100-nanosecond units since 1601-01-01 of a civil time, out-of-range
// fields clamped.
uint64_t compound_time(int32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                       uint32_t second, uint32_t millisecond);

namespace jpeg {
std::unique_ptr<FtParser> new_jpeg();
}
namespace tiff {
std::unique_ptr<FtParser> new_tiff();
}
namespace png {
std::unique_ptr<FtParser> new_png();
QUORLIN_CHECKER(check_png);
}  // namespace png
namespace gif {
std::unique_ptr<FtParser> new_gif();
std::unique_ptr<FtParser> new_macpaint();
QUORLIN_CHECKER(check_macpaint);
}  // namespace gif
namespace zip {
std::unique_ptr<FtParser> new_zip();
}
namespace gzip {
std::unique_ptr<FtParser> new_gzip();
QUORLIN_CHECKER(check_gzip);
}  // namespace gzip

namespace video {
std::unique_ptr<FtParser> new_mp4();
QUORLIN_CHECKER(check_mp4);
std::unique_ptr<FtParser> new_flv();
QUORLIN_CHECKER(check_flv);
QUORLIN_CHECKER(check_mkv);
QUORLIN_CHECKER(check_swf);
}  // namespace video

namespace mpeg {
std::unique_ptr<FtParser> new_mpeg();
QUORLIN_CHECKER(check_mpeg);
}  // namespace mpeg

#undef QUORLIN_CHECKER

}  // namespace quorlin::scan::ftscan
