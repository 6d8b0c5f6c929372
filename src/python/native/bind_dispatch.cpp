#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "access/dispatching_accessor.hpp"
#include "python/native/bindings.hpp"

namespace vetch::native {

// Functions over the classes that `_vetch` binds. They take `_vetch`'s own
// objects: both modules link one core library, so a `_vetch.DispatchingAccessor`
// is the very C++ class that these signatures name.
void bind_dispatch(py::module_& m) {
  m.def(
      "analysis_names",
      [](const DispatchingAccessor& accessor) {
        std::vector<std::string> names;
        names.reserve(accessor.analyses().size());
        for (const AnalysisPtr& analysis : accessor.analyses()) names.push_back(analysis->name());
        return names;
      },
      py::arg("accessor"),
      "The names of the analyses registered with a dispatching accessor, in registration order");
}

}  // namespace vetch::native
