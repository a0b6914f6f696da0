// The JSON texts of the C interface, written by hand: the escaping is fixed
// (every control character as \u00XX, nothing else escaped).
#pragma once

#include <string>
#include <string_view>

#include "quorlin/device/device.hpp"
#include "quorlin/io.hpp"

namespace quorlin::capi {

// The text as a JSON string literal.
std::string js(std::string_view text);
// The file-system object of one reader, or null.
std::string fs_json(const io::BlockIo& reader);
// The recognition object of a handle's reader.
std::string recognize_json(const io::Device& reader, std::string_view format);
// The object of one disk of the device list.
std::string device_json(const device::DeviceInfo& d);

}  // namespace quorlin::capi
