#pragma once

#include <pybind11/pybind11.h>

#include "python/interpreter_lock.hpp"

namespace vetch {

// The interruption check of a read that runs without the interpreter lock: takes
// the lock and runs the pending signal handlers, so that Ctrl-C (or any handler
// that raises) ends the read with that exception. At interpreter exit the thread
// is parked instead (see CallbackLock).
inline void check_python_signals() {
  CallbackLock lock;
  if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

}  // namespace vetch
