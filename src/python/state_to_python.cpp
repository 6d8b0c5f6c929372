/*
 * Builds a fresh Python object tree from a State by visiting the variant it holds. Scalars, float
 * lists and float arrays are converted at once, while lists and maps call back into the same
 * conversion for each child, so nesting depth becomes recursion depth. Everything here creates
 * Python objects, so the caller must hold the interpreter lock.
 */
#include "python/state_to_python.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include <pybind11/numpy.h>

namespace vetch {

namespace {

// PyList_SET_ITEM takes over the reference and checks no bounds, so each float is released into it
// and the list is made at full length first.
py::list float_list(const std::vector<double>& values) {
  py::list list(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.ptr(), static_cast<py::ssize_t>(i), py::float_(values[i]).release().ptr());
  }
  return list;
}

py::object key_to_python(const State::Key& key) {
  if (const auto* number = std::get_if<std::int64_t>(&key)) return py::int_(*number);
  return py::str(std::get<std::string>(key));
}

}  // namespace

py::object to_python(const State& state) {
  return std::visit(
      [](const auto& value) -> py::object {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return py::none();
        } else if constexpr (std::is_same_v<T, bool>) {
          return py::bool_(value);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return py::int_(value);
        } else if constexpr (std::is_same_v<T, double>) {
          return py::float_(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return py::str(value);
        } else if constexpr (std::is_same_v<T, State::FloatList>) {
          return float_list(value.values);
        } else if constexpr (std::is_same_v<T, State::FloatArray>) {
          py::array_t<double> array(static_cast<py::ssize_t>(value.values.size()));
          std::copy(value.values.begin(), value.values.end(), array.mutable_data());
          // The move hands the array's reference to the returned py::object.
          return std::move(array);
        } else if constexpr (std::is_same_v<T, State::List>) {
          py::list list;
          for (const State& item : value) list.append(to_python(item));
          return std::move(list);
        } else {
          // A new State alternative without its own branch stops the build here instead of being
          // iterated as a map.
          static_assert(std::is_same_v<T, State::Map>);
          py::dict dict;
          for (const auto& [key, item] : value) dict[key_to_python(key)] = to_python(item);
          return std::move(dict);
        }
      },
      state.value());
}

}  // namespace vetch
