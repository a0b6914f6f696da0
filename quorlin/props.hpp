// Property groups: titled lists of (label, value) text rows describing
// drives, partition maps, partitions, volumes and scan results.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorlin/util.hpp"

namespace quorlin::props {

struct PropRow {
  std::string label;
  std::string value;
  bool operator==(const PropRow&) const = default;
};

class PropGroup {
 public:
  PropGroup() = default;
  explicit PropGroup(std::string_view title) : title(title) {}
  static PropGroup make(std::string_view title) { return PropGroup(title); }

  // Builder form: `PropGroup("Drive").row("Size", n).row("Name", s)`.
  PropGroup&& row(std::string_view label, std::string_view value) && {
    push(label, value);
    return std::move(*this);
  }
  template <std::integral T>
  PropGroup&& row(std::string_view label, T value) && {
    push(label, value);
    return std::move(*this);
  }
  PropGroup&& row(std::string_view label, const Uuid& value) && {
    push(label, util::uuid_string(value));
    return std::move(*this);
  }

  void push(std::string_view label, std::string_view value) { rows.push_back({std::string(label), std::string(value)}); }
  void push(std::string_view label, const std::string& value) { push(label, std::string_view(value)); }
  void push(std::string_view label, const char* value) { push(label, std::string_view(value)); }
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  void push(std::string_view label, T value) {
    push(label, std::to_string(value));
  }

  std::string title;
  std::vector<PropRow> rows;

  bool operator==(const PropGroup&) const = default;
};

}  // namespace quorlin::props
