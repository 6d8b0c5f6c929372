/*
 * Gives Python a reader that decodes a file's blocks into NumPy columns, chunk by chunk. Calls
 * that move the reader go through SharedReader::use, which admits one caller at a time, and do so
 * with the interpreter lock released. A decoded chunk stays in C++ until the lock is held again;
 * then to_python wraps its columns in arrays that take over their storage. The read-only
 * properties query the reader directly.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "access/accessor.hpp"
#include "columns/column_reader.hpp"
#include "python/native/bindings.hpp"

namespace vetch::native {

namespace {

using columns::BlockKind;
using columns::ChunkLimit;
using columns::Column;
using columns::ColumnChunk;
using columns::ColumnReader;

// A reader used by one thread at a time: `read` runs without the interpreter lock,
// so a second thread could otherwise enter it while the first is still decoding.
class SharedReader {
 public:
  SharedReader(const std::string& path, std::vector<std::string> quantities,
               const std::vector<std::string>& fields, BlockKind kind)
      : reader_(path, std::move(quantities), fields, kind) {}

  // Throws at once instead of waiting when the reader is busy. The flag does not know its thread,
  // so a callback that calls back into the same reader during a read is refused as well.
  template <class Work>
  auto use(Work&& work) {
    // `exchange` sets the flag and returns its old value in one atomic step: of two threads
    // arriving together, one sees false and goes on, the other sees true and throws.
    if (busy_.exchange(true)) {
      throw std::runtime_error(reader_.path() + ": this reader is in use by another thread");
    }
    // Created only once the flag is won, so a refused caller never clears the flag of the one
    // inside. The destructor also runs when `work` throws, which leaves the reader usable.
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag = false; }
    } release{busy_};
    return work(reader_);
  }

  const ColumnReader& reader() const noexcept { return reader_; }

 private:
  ColumnReader reader_;
  std::atomic<bool> busy_{false};
};

// The column's memory becomes the array's: NumPy keeps the storage alive through the
// capsule, and unmapping it is the capsule's last act.
py::array to_array(Column& column) {
  const std::size_t item = column.values.item_size();
  // A lone "b" would mean a signed byte to NumPy, so booleans get "?". Other kinds become a
  // little-endian code with the item size: kind 'f' with 8-byte items gives "<f8".
  const std::string code = column.kind == 'b'
                               ? std::string("?")
                               : "<" + std::string(1, column.kind) + std::to_string(item);
  const py::dtype dtype(code);
  // Read before release() below takes the storage out of the column.
  const auto count = static_cast<py::ssize_t>(column.values.size());
  auto storage = std::make_unique<columns::ColumnStorage>(column.values.release());
  // An empty column needs no owner: the unique_ptr frees the storage on this return.
  if (count == 0) return py::array(dtype, std::vector<py::ssize_t>{0});
  std::uint8_t* data = storage->data();
  py::capsule owner(storage.get(),
                    [](void* held) { delete static_cast<columns::ColumnStorage*>(held); });
  // Until the capsule exists the unique_ptr owns the storage; from here the capsule does, and
  // keeping both would delete it twice.
  storage.release();
  // With `owner` as its base the array refers to `data`; without a base pybind11 would copy it.
  return py::array(dtype, {count}, {static_cast<py::ssize_t>(item)}, data, owner);
}

// Takes the chunk by non-const reference because to_array empties its columns.
py::tuple to_python(ColumnChunk& chunk) {
  py::dict arrays;
  for (Column& column : chunk.columns) arrays[py::str(column.name)] = to_array(column);
  return py::make_tuple(arrays, chunk.first_block, chunk.blocks, chunk.start_offset,
                        chunk.end_offset);
}

BlockKind kind_of(const std::string& kind) {
  if (kind == "particles") return BlockKind::Particles;
  if (kind == "interactions") return BlockKind::Interactions;
  throw py::value_error("Unknown block kind " + kind + ": use 'particles' or 'interactions'");
}

}  // namespace

void bind_columns(py::module_& m) {
  py::class_<SharedReader>(m, "ColumnReader")
      .def(py::init([](const std::string& path, std::vector<std::string> quantities,
                       const std::vector<std::string>& fields, const std::string& kind,
                       bool forward_final_states, std::optional<std::uint64_t> stop_at,
                       bool events) {
             auto shared =
                 std::make_unique<SharedReader>(path, std::move(quantities), fields, kind_of(kind));
             // `use` is the only way to a mutable reader. No other thread can know this object
             // yet, so the flag is free.
             shared->use([&](ColumnReader& reader) {
               reader.forward_final_states(forward_final_states);
               // Tests for presence, not value: None sets no stop, while 0 is passed on.
               if (stop_at) reader.stop_at(*stop_at);
               reader.count_events(events);
               return 0;
             });
             return shared;
           }),
           py::arg("path"), py::arg("quantities"), py::arg("fields"), py::arg("kind"),
           py::kw_only(), py::arg("forward_final_states") = false, py::arg("stop_at") = py::none(),
           py::arg("events") = false)
      .def(
          "skip_blocks",
          [](SharedReader& self, std::uint64_t n) {
            // If `use` throws, unwinding takes the lock back before pybind11 raises the Python
            // exception.
            py::gil_scoped_release unlocked;
            return self.use([n](ColumnReader& reader) { return reader.skip_blocks(n); });
          },
          py::arg("n"))
      .def(
          "read",
          [](SharedReader& self, std::uint64_t record_bytes, std::uint64_t blocks,
             const py::object& accessor) {
            // An accessor of the `_vetch` module: both modules are built with the same
            // pybind11 and the same core sources, so its registered type converts here.
            std::shared_ptr<Accessor> forward;
            // Converted while the lock is held. This shared_ptr keeps the accessor alive through
            // the unlocked read, which gets only a raw pointer, null without an accessor.
            if (!accessor.is_none()) forward = accessor.cast<std::shared_ptr<Accessor>>();
            // The lambda limits the unlocked stretch to the decoding, so to_python runs with the
            // lock held.
            ColumnChunk chunk = [&] {
              py::gil_scoped_release unlocked;
              return self.use([&](ColumnReader& reader) {
                return reader.read(ChunkLimit{record_bytes, blocks}, forward.get());
              });
            }();
            return to_python(chunk);
          },
          py::arg("record_bytes"), py::arg("blocks"), py::arg("accessor") = py::none())
      .def_property_readonly("finished",
                             [](const SharedReader& self) { return self.reader().finished(); })
      .def_property_readonly(
          "stopped_at_unknown_tag",
          [](const SharedReader& self) { return self.reader().stopped_at_unknown_tag(); })
      .def_property_readonly("blocks_passed",
                             [](const SharedReader& self) { return self.reader().blocks_passed(); })
      .def_property_readonly(
          "particle_blocks_held_back",
          [](const SharedReader& self) { return self.reader().particle_blocks_held_back(); })
      .def_property_readonly(
          "end", [](const SharedReader& self) { return self.reader().walk_end(); },
          "Where and why the walk over the blocks stopped, as a read's `end` says it.")
      .def_property_readonly(
          "end_blocks", [](const SharedReader& self) { return self.reader().end_blocks(); },
          "End blocks met so far (read or skipped).")
      .def_property_readonly("record_size",
                             [](const SharedReader& self) { return self.reader().record_size(); });
}

}  // namespace vetch::native
