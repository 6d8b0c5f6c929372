/*
 * Carries out an analysis by calling a Python object that a factory made. Block callbacks share
 * one forwarding template, while the result steps call the object directly. The object may lack
 * `finalize` and `save_results`, but `to_state_dict` is required.
 */
#include "python/python_analysis.hpp"

#include <memory>
#include <stdexcept>

#include "python/interpreter_lock.hpp"

namespace vetch {

PythonAnalysis::PythonAnalysis(std::string name, py::object python_object, py::object opts)
    : Analysis(std::move(name)), python_object_(std::move(python_object)), opts_(std::move(opts)) {}

template <class Block>
void PythonAnalysis::forward(const char* method, const Block& block, const Accessor& accessor) {
  // Taken first, since every line below creates or uses Python objects, and held until they are
  // released.
  const CallbackLock lock;
  // Python gets its own copies: the reader's record dies with this call, and
  // the accessor copy carries the resolved fields for gathering.
  py::object block_copy = py::cast(block, py::return_value_policy::copy);
  py::object accessor_copy = py::cast(std::make_shared<Accessor>(accessor));
  const py::str name(method);
  call_python([&] {
    // Python receives (block, accessor, opts); the nullptr marks the end of the variadic
    // arguments.
    return PyObject_CallMethodObjArgs(python_object_.ptr(), name.ptr(), block_copy.ptr(),
                                      accessor_copy.ptr(), opts_.ptr(), nullptr);
  });
}

void PythonAnalysis::on_particle_block(const ParticleBlock& block, const Accessor& accessor) {
  forward("on_particle_block", block, accessor);
}

void PythonAnalysis::on_interaction_block(const InteractionBlock& block, const Accessor& accessor) {
  forward("on_interaction_block", block, accessor);
}

void PythonAnalysis::on_end_block(const EndBlock& block, const Accessor& accessor) {
  forward("on_end_block", block, accessor);
}

py::dict PythonAnalysis::finalize(py::dict results) {
  py::gil_scoped_acquire gil;
  // Without the method the dict goes back unchanged. With it, the method's return value is
  // ignored, so it has to edit the dict in place.
  if (py::hasattr(python_object_.get(), "finalize")) {
    python_object_.get().attr("finalize")(results);
  }
  return results;
}

void PythonAnalysis::save(py::dict results, const std::string& output_dir) {
  py::gil_scoped_acquire gil;
  if (py::hasattr(python_object_.get(), "save_results")) {
    python_object_.get().attr("save_results")(py::str(output_dir + "/results.pkl"), results);
  }
}

py::dict PythonAnalysis::to_state_dict() {
  py::gil_scoped_acquire gil;
  if (!py::hasattr(python_object_.get(), "to_state_dict")) {
    throw std::runtime_error("PythonAnalysis: missing to_state_dict()");
  }
  py::object state = python_object_.get().attr("to_state_dict")();
  // A dict is returned as it is, not copied; another object, such as a list of pairs, is converted
  // to a new dict.
  if (py::isinstance<py::dict>(state)) return py::reinterpret_borrow<py::dict>(state);
  return py::dict(state);
}

int PythonAnalysis::traverse(visitproc visit, void* arg) const {
  // `Py_VISIT` skips a null pointer and returns from this method at once if the visitor gives a
  // non-zero result.
  Py_VISIT(python_object_.ptr());
  Py_VISIT(opts_.ptr());
  return 0;
}

void PythonAnalysis::clear() noexcept {
  // Options go first, the same order in which the destructor releases the members.
  opts_.reset();
  python_object_.reset();
}

PythonAnalysisFactory::PythonAnalysisFactory(std::string name, py::object factory, py::dict opts)
    : name_(std::move(name)), factory_(std::move(factory)), opts_(std::move(opts)) {}

AnalysisPtr PythonAnalysisFactory::operator()() const {
  py::gil_scoped_acquire gil;
  // The factory runs on each call, while the options dict is passed on from the registry entry.
  py::object python_object = factory_.get()();
  return std::make_shared<PythonAnalysis>(name_, std::move(python_object), opts_.get());
}

}  // namespace vetch
