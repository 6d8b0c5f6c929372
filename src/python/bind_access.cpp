#include <pybind11/stl.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "access/accessor.hpp"
#include "access/dispatching_accessor.hpp"
#include "python/bindings.hpp"
#include "python/gather.hpp"
#include "python/interpreter_lock.hpp"
#include "python/python_analysis.hpp"

namespace vetch {

namespace {

// Trampoline: forwards the reader's block callbacks to methods that a Python
// subclass defines. The reader runs without the interpreter lock, so every
// callback takes it for its own duration.
class PyAccessor : public Accessor {
 public:
  using Accessor::Accessor;

  void on_particle_block(const ParticleBlock& block) override {
    forward("on_particle_block", block);
  }
  void on_interaction_block(const InteractionBlock& block) override {
    forward("on_interaction_block", block);
  }
  void on_end_block(const EndBlock& block) override { forward("on_end_block", block); }

 private:
  template <class Block>
  void forward(const char* method, const Block& block) {
    const CallbackLock lock;
    py::function override = py::get_override(static_cast<const Accessor*>(this), method);
    if (!override) return;
    py::object copy = py::cast(block, py::return_value_policy::copy);
    call_python([&] { return PyObject_CallOneArg(override.ptr(), copy.ptr()); });
  }
};

// The binding layer turns None for a reference argument into "incompatible
// function arguments" (TypeError). Blocks are taken by pointer instead, so that
// None fails as a null reference: a RuntimeError carrying no message. (A
// reference_cast_error would be taken for a mismatched overload, hence a plain
// runtime error.)
template <class Block>
const Block& block_ref(const Block* block) {
  if (block == nullptr) throw std::runtime_error("");
  return *block;
}

// Calls from Python that use an accessor claim it (see AccessorUse): refused
// while a read on another thread uses it, allowed from that read's callbacks.
AccessorUse use_from_python(Accessor& accessor, const char* refusal) {
  return {accessor, AccessorUse::Kind::Nested, refusal};
}

template <class Block>
auto callback(void (Accessor::*method)(const Block&), const char* refusal) {
  return [method, refusal](Accessor& self, const Block* block) {
    const AccessorUse use = use_from_python(self, refusal);
    (self.*method)(block_ref(block));
  };
}

template <class Block>
auto gatherer(py::list (*gather)(const Accessor&, const Block&)) {
  return [gather](Accessor& self, const Block* block) {
    const AccessorUse use =
        use_from_python(self, "gather: the accessor is in use by a read on another thread");
    return gather(self, block_ref(block));
  };
}

void set_resolved_fields(Accessor& self, const std::vector<std::string>& names) {
  const AccessorUse use = use_from_python(
      self, "set_resolved_fields: the accessor is in use by a read on another thread");
  self.set_resolved_fields(names);
}

// Garbage-collector support for DispatchingAccessor. A Python analysis that keeps
// its dispatching accessor (to register more analyses while it runs) makes a
// cycle through C++ objects: wrapper -> dispatching accessor -> analysis ->
// Python object -> wrapper. The wrapper reports the Python objects of the
// analyses it owns alone (its accessor held by nobody else, each analysis held
// only by that accessor), and clearing it releases those analyses.
std::shared_ptr<DispatchingAccessor>* sole_dispatching_holder(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder v_h = inst->get_value_and_holder();
  if (!v_h.holder_constructed()) return nullptr;
  auto& holder = v_h.holder<std::shared_ptr<DispatchingAccessor>>();
  return holder.use_count() == 1 ? &holder : nullptr;
}

int traverse_dispatching(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const auto* holder = sole_dispatching_holder(self);
  if (holder == nullptr) return 0;
  const std::vector<AnalysisPtr>& analyses = (*holder)->analyses();
  for (std::size_t i = 0; i < analyses.size(); ++i) {
    const auto* python = dynamic_cast<const PythonAnalysis*>(analyses[i].get());
    if (python == nullptr) continue;
    // Visit each analysis once, and only when this list holds all its shares.
    const auto first = std::find(analyses.begin(), analyses.end(), analyses[i]);
    if (first != analyses.begin() + static_cast<std::ptrdiff_t>(i)) continue;
    const auto shares = std::count(analyses.begin(), analyses.end(), analyses[i]);
    if (analyses[i].use_count() != shares) continue;
    if (const int result = python->traverse(visit, arg)) return result;
  }
  return 0;
}

int clear_dispatching(PyObject* self) {
  if (auto* holder = sole_dispatching_holder(self)) {
    // Moved out first: releasing them runs Python code.
    std::vector<AnalysisPtr> released = (*holder)->take_analyses();
  }
  return 0;
}

}  // namespace

void bind_accessors(py::module_& m) {
  py::class_<Accessor, PyAccessor, std::shared_ptr<Accessor>>(m, "Accessor")
      .def(py::init<>())
      .def("on_particle_block",
           callback(&Accessor::on_particle_block,
                    "on_particle_block: the accessor is in use by a read on another thread"))
      .def("on_end_block",
           callback(&Accessor::on_end_block,
                    "on_end_block: the accessor is in use by a read on another thread"))
      .def("on_interaction_block",
           callback(&Accessor::on_interaction_block,
                    "on_interaction_block: the accessor is in use by a read on another thread"))
      .def("set_resolved_fields", &set_resolved_fields, py::arg("names"),
           "Resolve and store field handles for fast repeated access")
      .def("gather_block_arrays_default", gatherer(&gather_particles), py::arg("block"))
      .def("gather_incoming_arrays_default", gatherer(&gather_incoming),
           py::arg("interaction_block"))
      .def("gather_outgoing_arrays_default", gatherer(&gather_outgoing),
           py::arg("interaction_block"))
      .def("gather_block_arrays", gatherer(&gather_particles), py::arg("block"),
           "Legacy alias for gather_block_arrays_default")
      .def("gather_incoming_arrays", gatherer(&gather_incoming), py::arg("interaction_block"),
           "Legacy alias for gather_incoming_arrays_default")
      .def("gather_outgoing_arrays", gatherer(&gather_outgoing), py::arg("interaction_block"),
           "Legacy alias for gather_outgoing_arrays_default");

  py::class_<DispatchingAccessor, Accessor, std::shared_ptr<DispatchingAccessor>>(
      m, "DispatchingAccessor", py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = traverse_dispatching;
        type->tp_clear = clear_dispatching;
      }))
      .def(py::init<>())
      .def("register_analysis", [](DispatchingAccessor& self, std::shared_ptr<Analysis> analysis) {
        if (!analysis) throw py::type_error("register_analysis: an Analysis is needed, not None");
        self.register_analysis(std::move(analysis));
      });
}

}  // namespace vetch
