#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "access/accessor.hpp"
#include "access/dispatching_accessor.hpp"
#include "python/bindings.hpp"
#include "python/gather.hpp"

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
    py::gil_scoped_acquire gil;
    py::function override = py::get_override(static_cast<const Accessor*>(this), method);
    if (override) override(py::cast(block, py::return_value_policy::copy));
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

template <class Block>
auto callback(void (Accessor::*method)(const Block&)) {
  return [method](Accessor& self, const Block* block) { (self.*method)(block_ref(block)); };
}

template <class Block>
auto gatherer(py::list (*gather)(const Accessor&, const Block&)) {
  return
      [gather](const Accessor& self, const Block* block) { return gather(self, block_ref(block)); };
}

}  // namespace

void bind_accessors(py::module_& m) {
  py::class_<Accessor, PyAccessor, std::shared_ptr<Accessor>>(m, "Accessor")
      .def(py::init<>())
      .def("on_particle_block", callback(&Accessor::on_particle_block))
      .def("on_end_block", callback(&Accessor::on_end_block))
      .def("on_interaction_block", callback(&Accessor::on_interaction_block))
      .def("set_resolved_fields", &Accessor::set_resolved_fields, py::arg("names"),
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
      m, "DispatchingAccessor")
      .def(py::init<>())
      .def("register_analysis", [](DispatchingAccessor& self, std::shared_ptr<Analysis> analysis) {
        if (!analysis) throw py::type_error("register_analysis: an Analysis is needed, not None");
        self.register_analysis(std::move(analysis));
      });
}

}  // namespace vetch
