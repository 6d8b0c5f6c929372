#pragma once

#include <cxxabi.h>
#include <pybind11/pybind11.h>

namespace vetch {

namespace py = pybind11;

// Taking the interpreter lock back on a thread that gave it up (a read, or a
// callback inside one) is only safe while the interpreter runs. Once it is
// finalizing, CPython ends any other thread that asks for the lock by unwinding
// it (pthread_exit); through C++ frames that unwinding either terminates the
// process or runs destructors that touch Python without the lock. Such a thread
// (a daemon thread still reading at exit) is parked instead: it never returns
// to Python and sleeps until the process exits. The unwinding is caught with
// `catch (...)` around C API calls only: nothing else can leave them (C++
// exceptions never cross CPython's frames), and the unwinding exception is no
// C++ object to bind a reference to.

// True once the interpreter is shutting down (or gone).
bool interpreter_going_away() noexcept;

// Blocks the calling thread for good, touching nothing.
[[noreturn]] void park_thread() noexcept;

// Holds the interpreter lock for the duration of a callback made without it,
// unless the interpreter is going away: then the thread is parked.
class CallbackLock {
 public:
  CallbackLock();
  ~CallbackLock();
  CallbackLock(const CallbackLock&) = delete;
  CallbackLock& operator=(const CallbackLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// Runs `call` (a C API call returning a new reference or null), parking the
// thread if the interpreter ends it meanwhile; raises the Python error of a
// null result. Only with the interpreter lock held.
template <class Call>
void call_python(Call&& call) {
  PyObject* result = nullptr;
  try {
    result = call();
  } catch (...) {  // the interpreter ending this thread
    park_thread();
  }
  if (result == nullptr) throw py::error_already_set();
  Py_DECREF(result);
}

// Runs `work` with the interpreter lock released, and takes it back afterwards
// (also when `work` throws) unless the interpreter is going away.
template <class Work>
void without_interpreter_lock(Work&& work) {
  PyThreadState* state = PyEval_SaveThread();
  const auto take_back = [state] {
    if (interpreter_going_away()) park_thread();
    try {
      PyEval_RestoreThread(state);
    } catch (...) {  // the interpreter ending this thread
      park_thread();
    }
  };
  try {
    work();
  } catch (...) {
    take_back();
    throw;
  }
  take_back();
}

}  // namespace vetch
