#include "python/bindings.hpp"

PYBIND11_MODULE(_vetch, m) {
  vetch::bind_analysis(m);
  vetch::bind_blocks(m);
  vetch::bind_accessors(m);
  vetch::bind_reader(m);
  vetch::bind_meta(m);
}
