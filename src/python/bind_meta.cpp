#include "python/bindings.hpp"

namespace vetch {

// parse_meta is bound here once the metadata parser lands.
void bind_meta(py::module_&) {}

}  // namespace vetch
