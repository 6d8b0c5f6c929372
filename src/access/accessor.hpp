#pragma once

#include <cstdint>
#include <memory>
#include <string>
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

// Receives the decoded header and blocks of a file, in file order, and resolves
// particle fields by name against the layout of the reader it is bound to.
class Accessor {
 public:
  Accessor() = default;
  Accessor(const Accessor&) = default;
  Accessor& operator=(const Accessor&) = default;
  // Out of line, so that the class's type information lives in the core library
  // alone and every extension module that links it agrees on one copy.
  virtual ~Accessor();

  virtual void on_particle_block(const ParticleBlock&) {}
  virtual void on_interaction_block(const InteractionBlock&) {}
  virtual void on_end_block(const EndBlock&) {}
  virtual void on_header(const FileHeader&) {}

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

 private:
  std::weak_ptr<const Layout> layout_;
  std::vector<ResolvedField> resolved_fields_;
};

}  // namespace vetch
