#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "io/binary_reader.hpp"
#include "io/records.hpp"
#include "python/bindings.hpp"
#include "python/interpreter_lock.hpp"
#include "python/interruption.hpp"

namespace vetch {

void bind_blocks(py::module_& m) {
  py::class_<ParticleBlock, std::unique_ptr<ParticleBlock>>(m, "ParticleBlock")
      .def_readonly("event_number", &ParticleBlock::event_number);
  py::class_<EndBlock, std::unique_ptr<EndBlock>>(m, "EndBlock")
      .def_readonly("event_number", &EndBlock::event_number)
      .def_readonly("empty", &EndBlock::empty)
      .def_readonly("impact_parameter", &EndBlock::impact_parameter);
  py::class_<InteractionBlock, std::unique_ptr<InteractionBlock>>(m, "InteractionBlock")
      .def_readonly("n_in", &InteractionBlock::n_in)
      .def_readonly("n_out", &InteractionBlock::n_out)
      .def_readonly("process", &InteractionBlock::process)
      .def_readonly("rho", &InteractionBlock::rho)
      .def_readonly("sigma", &InteractionBlock::sigma)
      .def_readonly("sigma_p", &InteractionBlock::sigma_p);
}

void bind_reader(py::module_& m) {
  py::class_<BinaryReader, std::unique_ptr<BinaryReader>>(m, "BinaryReader")
      // The reader keeps the accessor's Python object alive: a Python subclass
      // given as a temporary must still receive its callbacks.
      .def(py::init<const std::string&, std::vector<std::string>, std::shared_ptr<Accessor>>(),
           py::arg("filename"), py::arg("quantities"), py::arg("accessor"), py::keep_alive<1, 4>())
      // Without the interpreter lock for the whole read, taking it only to run the
      // signal handlers every few megabytes; a read that ends while the interpreter
      // shuts down (on a daemon thread) never comes back.
      .def("read", [](BinaryReader& self) {
        self.set_interruption_check(check_python_signals);
        without_interpreter_lock([&] { self.read(); });
      });
}

}  // namespace vetch
