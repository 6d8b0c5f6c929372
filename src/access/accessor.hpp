#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/quantities.hpp"
#include "io/records.hpp"

namespace vetch {

// Where one quantity lies in a particle record and how it is stored.
struct FieldHandle {
  std::uint64_t offset = 0;
  QuantityType type = QuantityType::Double;
};

using ResolvedField = std::pair<std::string, FieldHandle>;

// A reader's binding of its layout to accessors: it lives as long as the reader
// holds it (or a user locks it), so that an accessor whose reader is gone is
// unbound, while the layout value stays with the blocks that need it. The
// binding points at the layout and keeps it alive.
std::shared_ptr<const Layout> layout_binding(const std::shared_ptr<const Layout>& layout);

// True when fields resolved against the layout `resolved_from` read a block
// decoded with `block_layout` at the right offsets. Layouts are values: equal
// quantity lists give equal layouts, whichever reader built them and whether it
// still lives (the same object is the cheap first answer). A block without a
// layout (made by hand, not by a reader) is taken as matching; fields resolved
// against none match only such a block.
bool layouts_match(const Layout* block_layout, const Layout* resolved_from) noexcept;

// Receives the decoded header and blocks of a file, in file order, and resolves
// particle fields by name against the layout of the reader it is bound to.
//
// Threads: an accessor serves one read at a time. A read claims it for its whole
// duration (see AccessorUse), and so does binding it to a new reader; another
// thread that tries to read with it, bind it, resolve fields, gather or forward
// blocks through it meanwhile is refused with a runtime error. The thread of the
// read itself (its callbacks) may still use it. Copies are independent objects
// and may go to any thread.
class Accessor {
 public:
  Accessor() = default;
  // A copy carries the layout binding and the resolved fields, never a claim.
  Accessor(const Accessor& other);
  Accessor& operator=(const Accessor& other);
  // Out of line, so that the class's type information lives in the core library
  // alone and every extension module that links it agrees on one copy.
  virtual ~Accessor();

  virtual void on_particle_block(const ParticleBlock&) {}
  virtual void on_interaction_block(const InteractionBlock&) {}
  virtual void on_end_block(const EndBlock&) {}
  virtual void on_header(const FileHeader&) {}
  // Whether the blocks it is given need the particles of interaction blocks. A
  // reader skips them (sizes still checked) for an accessor that says no: the
  // built-in analyses count interaction blocks but never read their particles,
  // and copying them is most of the cost of a file of small blocks.
  virtual bool reads_interaction_particles() const { return true; }

  // The layout is owned by the reader; the accessor only observes it, so a
  // destroyed reader leaves the accessor unbound instead of dangling.
  void set_layout(const std::shared_ptr<const Layout>& layout) noexcept { layout_ = layout; }
  bool is_bound_to(const Layout* layout) const noexcept;
  // True while bound to the same layout as `other` was when it was recorded.
  bool same_layout(const std::weak_ptr<const Layout>& other) const noexcept;
  const std::weak_ptr<const Layout>& layout() const noexcept { return layout_; }

  FieldHandle resolve(const std::string& name) const;
  void set_resolved_fields(const std::vector<std::string>& names);
  const std::vector<ResolvedField>& resolved_fields() const noexcept { return resolved_fields_; }
  // True when the resolved fields may read a block decoded with `block_layout`.
  bool fields_match(const std::shared_ptr<const Layout>& block_layout) const noexcept {
    return layouts_match(block_layout.get(), fields_value_.get());
  }

 private:
  friend class AccessorUse;

  std::weak_ptr<const Layout> layout_;
  std::vector<ResolvedField> resolved_fields_;
  // The binding the resolved fields were resolved under (observed like layout_),
  // and a copy of its layout: the offsets mean something only beside it, and a
  // kept block of an equal layout stays readable through them after every reader
  // is gone. The copy is made again only when the binding changes.
  std::weak_ptr<const Layout> fields_layout_;
  std::shared_ptr<const Layout> fields_value_;

  // Who uses the accessor now (see AccessorUse); guarded by use_mutex_.
  std::mutex use_mutex_;
  std::thread::id user_;
  std::size_t uses_ = 0;
};

// A claim on an accessor for the duration of one use, released on destruction.
// An exclusive claim (a read, binding to a reader) needs the accessor unused; a
// nested claim (forwarding a block by hand, registering an analysis, resolving,
// gathering) needs it unused or used by the calling thread, so that callbacks of
// a read may still use their accessor. A refused claim throws
// std::runtime_error(refusal).
class AccessorUse {
 public:
  enum class Kind { Exclusive, Nested };
  AccessorUse(Accessor& accessor, Kind kind, const char* refusal);
  ~AccessorUse();
  AccessorUse(const AccessorUse&) = delete;
  AccessorUse& operator=(const AccessorUse&) = delete;

 private:
  Accessor& accessor_;
};

}  // namespace vetch
