#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "analysis/analysis.hpp"
#include "python/python_ref.hpp"

namespace vetch {

namespace py = pybind11;

// An analysis written in Python: forwards every operation to the object that its
// Python factory made, under the interpreter lock. Its state and results are
// Python objects throughout, so it answers finalize, save and to_state_dict
// itself (the bindings of Analysis dispatch here).
//
// Threads: its block operations may be called from a thread without the
// interpreter lock (a read); each takes the lock for its own duration. Its other
// operations need the lock held. Like every analysis, one read at a time.
class PythonAnalysis final : public Analysis {
 public:
  PythonAnalysis(std::string name, py::object python_object, py::object opts);

  void on_particle_block(const ParticleBlock& block, const Accessor& accessor) override;
  void on_interaction_block(const InteractionBlock& block, const Accessor& accessor) override;
  void on_end_block(const EndBlock& block, const Accessor& accessor) override;
  py::dict finalize(py::dict results);
  void save(py::dict results, const std::string& output_dir);
  py::dict to_state_dict();

  // Garbage-collector support for the Python objects it owns (the object and
  // the options dict), for the Python wrappers that own the analysis alone.
  int traverse(visitproc visit, void* arg) const;
  void clear() noexcept;

 private:
  template <class Block>
  void forward(const char* method, const Block& block, const Accessor& accessor);

  // Declared in this order so that `opts` is released first.
  PythonRef python_object_;
  PythonRef opts_;
};

// The registry entry of a Python analysis: the registered name, the Python
// factory and the options dict shared by every analysis it makes.
class PythonAnalysisFactory {
 public:
  PythonAnalysisFactory(std::string name, py::object factory, py::dict opts);
  AnalysisPtr operator()() const;

 private:
  std::string name_;
  PythonRef factory_;
  PythonRef opts_;
};

}  // namespace vetch
