#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vetch {

// A metadata value of exactly one kind; kinds order as listed (integer, double,
// string), values of one kind by value.
using MetaValue = std::variant<std::int32_t, double, std::string>;

}  // namespace vetch
