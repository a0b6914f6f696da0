// The "mailto:" link of the report window.
#pragma once

#include <string>
#include <string_view>

namespace quorlin_report {

// Percent-encoding of the text's bytes: letters, digits and "-._~" stay,
// every other byte becomes "%XX" (upper-case hexadecimal).
std::string url_encode(std::string_view text);

// "mailto:{mail}?subject={product} crash report&body={report}", every part
// percent-encoded, the address included, so that no value can add
// recipients or header fields.
std::string mail_url(std::string_view mail, std::string_view product, std::string_view report);

}  // namespace quorlin_report
