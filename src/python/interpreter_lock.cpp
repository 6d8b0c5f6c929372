/*
 * Parks threads that would ask for the interpreter lock during shutdown, and otherwise holds it
 * for a callback.
 */
#include "python/interpreter_lock.hpp"

#include <chrono>
#include <thread>

namespace vetch {

bool interpreter_going_away() noexcept { return !Py_IsInitialized() || _Py_IsFinalizing(); }

void park_thread() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

CallbackLock::CallbackLock() {
  if (interpreter_going_away()) park_thread();
  try {
    // Shutdown may begin after the check above, hence the guard.
    state_ = PyGILState_Ensure();
  } catch (...) {  // the interpreter ending this thread
    park_thread();
  }
}

CallbackLock::~CallbackLock() { PyGILState_Release(state_); }

}  // namespace vetch
