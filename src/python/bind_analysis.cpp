#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analysis.hpp"
#include "analysis/registry.hpp"
#include "python/bindings.hpp"
#include "python/native_finalizers.hpp"
#include "python/python_analysis.hpp"
#include "python/state_to_python.hpp"

namespace vetch {

namespace {

// An analysis is either written in Python (its results are Python objects) or
// native (it reports a State and may have a finalize step on the Python side).
PythonAnalysis* as_python(Analysis& analysis) { return dynamic_cast<PythonAnalysis*>(&analysis); }

NativeAnalysis& as_native(Analysis& analysis) {
  auto* native = dynamic_cast<NativeAnalysis*>(&analysis);
  if (native == nullptr) throw std::logic_error(analysis.name() + ": an analysis of unknown kind");
  return *native;
}

py::dict finalize(Analysis& self, py::dict results) {
  if (PythonAnalysis* python = as_python(self)) return python->finalize(std::move(results));
  finalize_native(as_native(self), results);
  return results;
}

void save(Analysis& self, py::dict results, const std::string& output_dir) {
  // Native analyses keep nothing on disk.
  if (PythonAnalysis* python = as_python(self)) python->save(std::move(results), output_dir);
}

py::dict to_state_dict(Analysis& self) {
  if (PythonAnalysis* python = as_python(self)) return python->to_state_dict();
  return to_python(as_native(self).to_state());
}

// Garbage-collector support for Analysis: a Python analysis whose object keeps
// its own Analysis wrapper (directly or through other objects) makes a cycle
// through C++. A wrapper that holds its analysis alone reports the analysis's
// Python objects, and clearing it releases them.
PythonAnalysis* solely_held_python_analysis(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder v_h = inst->get_value_and_holder();
  if (!v_h.holder_constructed()) return nullptr;
  auto& holder = v_h.holder<std::shared_ptr<Analysis>>();
  if (holder.use_count() != 1) return nullptr;
  return as_python(*holder);
}

int traverse_analysis(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (const PythonAnalysis* python = solely_held_python_analysis(self)) {
    return python->traverse(visit, arg);
  }
  return 0;
}

int clear_analysis(PyObject* self) {
  if (PythonAnalysis* python = solely_held_python_analysis(self)) python->clear();
  return 0;
}

}  // namespace

void bind_analysis(py::module_& m) {
  m.def("list_analyses", [] { return AnalysisRegistry::instance().registered_names(); });
  m.def("_clear_registry", [] { AnalysisRegistry::instance().clear(); });

  py::class_<Analysis, std::shared_ptr<Analysis>>(
      m, "Analysis", py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = traverse_analysis;
        type->tp_clear = clear_analysis;
      }))
      .def("finalize", &finalize, py::arg("results"))
      .def("save", &save, py::arg("results"), py::arg("output_dir"))
      .def("to_state_dict", &to_state_dict)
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
