#include "analyses/builtin_analyses.hpp"
#include "python/bindings.hpp"

PYBIND11_MODULE(_vetch, m) {
  // Before anything is bound: "bulk" and "centrality" are listed right after import.
  vetch::register_builtin_analyses();
  vetch::bind_analysis(m);
  vetch::bind_blocks(m);
  vetch::bind_accessors(m);
  vetch::bind_reader(m);
  vetch::bind_meta(m);
}
