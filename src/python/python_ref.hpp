#pragma once

#include <pybind11/pybind11.h>

namespace vetch {

namespace py = pybind11;

// An owned reference to a Python object that may outlive the interpreter (the
// registry is destroyed with the library, after Python has shut down). Released
// under the interpreter lock while Python runs; left alone once it is gone, and
// by a thread without the lock while it shuts down (asking for the lock then
// would end the thread).
//
// Threads: copied and released from any thread; `get` and `reset` need the
// interpreter lock.
class PythonRef {
 public:
  PythonRef() = default;
  explicit PythonRef(py::object object) : object_(std::move(object)) {}
  PythonRef(const PythonRef& other) {
    py::gil_scoped_acquire gil;
    object_ = other.object_;
  }
  PythonRef& operator=(const PythonRef&) = delete;
  ~PythonRef() {
    if (!object_) return;
    if (!Py_IsInitialized() || (_Py_IsFinalizing() && PyGILState_Check() == 0)) {
      object_.release();
      return;
    }
    const PyGILState_STATE state = PyGILState_Ensure();
    object_ = py::object();
    PyGILState_Release(state);
  }

  // Only with the interpreter lock held.
  const py::object& get() const noexcept { return object_; }
  // For the garbage collector's traversal (with the lock held).
  PyObject* ptr() const noexcept { return object_.ptr(); }
  // Drops the reference now (with the lock held).
  void reset() noexcept { py::object dropped = std::move(object_); }

 private:
  py::object object_;
};

}  // namespace vetch
