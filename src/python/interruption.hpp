#pragma once

#include <pybind11/pybind11.h>

namespace vetch {

// The interruption check of a read that runs without the interpreter lock: takes
// the lock and runs the pending signal handlers, so that Ctrl-C (or any handler
// that raises) ends the read with that exception.
inline void check_python_signals() {
  pybind11::gil_scoped_acquire lock;
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

}  // namespace vetch
