#include "quorlin-report/mail.hpp"

#include <fmt/format.h>

namespace quorlin_report {

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string mail_url(std::string_view mail, std::string_view product, std::string_view report) {
  const std::string subject = fmt::format("{} crash report", product);
  return fmt::format("mailto:{}?subject={}&body={}", url_encode(mail), url_encode(subject), url_encode(report));
}

}  // namespace quorlin_report
