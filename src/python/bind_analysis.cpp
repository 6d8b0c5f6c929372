#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "analysis/analysis.hpp"
#include "analysis/python_analysis.hpp"
#include "analysis/registry.hpp"
#include "python/bindings.hpp"

namespace vetch {

void bind_analysis(py::module_& m) {
  m.def("list_analyses", [] { return AnalysisRegistry::instance().registered_names(); });
  m.def("_clear_registry", [] { AnalysisRegistry::instance().clear(); });

  py::class_<Analysis, std::shared_ptr<Analysis>>(m, "Analysis")
      .def(
          "finalize", [](Analysis& self, py::dict results) { return self.finalize(results); },
          py::arg("results"))
      .def(
          "save",
          [](Analysis& self, py::dict results, const std::string& output_dir) {
            self.save(results, output_dir);
          },
          py::arg("results"), py::arg("output_dir"))
      .def("to_state_dict", [](Analysis& self) { return self.to_state_dict(); })
      .def("set_merge_keys_dict", &Analysis::set_merge_keys_dict);

  m.def(
      "create_analysis",
      [](const std::string& name) { return AnalysisRegistry::instance().create(name); },
      py::arg("name"));

  // One dict, made once here: every registration that omits `opts` shares it.
  py::dict default_opts;
  m.def(
      "register_python_analysis",
      [](const std::string& name, py::object factory, py::dict opts) {
        AnalysisRegistry::instance().register_factory(
            name, PythonAnalysisFactory(name, std::move(factory), std::move(opts)));
      },
      py::arg("name"), py::arg("factory"), py::arg("opts") = default_opts);
}

}  // namespace vetch
