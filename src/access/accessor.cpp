#include "access/accessor.hpp"

#include <stdexcept>

namespace vetch {

bool layouts_match(const std::weak_ptr<const Layout>& block_layout,
                   const std::weak_ptr<const Layout>& resolved_from) noexcept {
  const auto same_owner = [](const std::weak_ptr<const Layout>& a,
                             const std::weak_ptr<const Layout>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  };
  // Never given a layout (unlike one that is gone, which keeps its owner).
  if (same_owner(block_layout, std::weak_ptr<const Layout>())) return true;
  if (same_owner(block_layout, resolved_from)) return true;
  // Another reader's layout of the same quantity list has the same offsets.
  const auto block = block_layout.lock();
  const auto resolved = resolved_from.lock();
  return block && resolved && *block == *resolved;
}

Accessor::Accessor(const Accessor& other)
    : layout_(other.layout_),
      resolved_fields_(other.resolved_fields_),
      fields_layout_(other.fields_layout_) {}

Accessor& Accessor::operator=(const Accessor& other) {
  layout_ = other.layout_;
  resolved_fields_ = other.resolved_fields_;
  fields_layout_ = other.fields_layout_;
  return *this;
}

Accessor::~Accessor() = default;

bool Accessor::is_bound_to(const Layout* layout) const noexcept {
  const auto bound = layout_.lock();
  return bound && bound.get() == layout;
}

bool Accessor::same_layout(const std::weak_ptr<const Layout>& other) const noexcept {
  return !layout_.expired() && !layout_.owner_before(other) && !other.owner_before(layout_);
}

FieldHandle Accessor::resolve(const std::string& name) const {
  const auto layout = layout_.lock();
  if (!layout) throw std::runtime_error("Accessor::resolve: layout not set");
  const auto offset = layout->find(name);
  if (offset == layout->end()) {
    throw std::runtime_error("Accessor::resolve: unknown quantity in layout: " + name);
  }
  const QuantityTable& table = quantity_table();
  const auto type = table.find(name);
  if (type == table.end()) {
    throw std::runtime_error("Accessor::resolve: unknown quantity type for: " + name);
  }
  return FieldHandle{offset->second, type->second};
}

void Accessor::set_resolved_fields(const std::vector<std::string>& names) {
  resolved_fields_.clear();
  fields_layout_ = layout_;
  resolved_fields_.reserve(names.size());
  for (const std::string& name : names) resolved_fields_.emplace_back(name, resolve(name));
}

AccessorUse::AccessorUse(Accessor& accessor, Kind kind, const char* refusal) : accessor_(accessor) {
  const std::lock_guard<std::mutex> lock(accessor.use_mutex_);
  const auto self = std::this_thread::get_id();
  const bool free = accessor.uses_ == 0;
  if (!free && (kind == Kind::Exclusive || accessor.user_ != self)) {
    throw std::runtime_error(refusal);
  }
  accessor.user_ = self;
  ++accessor.uses_;
}

AccessorUse::~AccessorUse() {
  const std::lock_guard<std::mutex> lock(accessor_.use_mutex_);
  if (--accessor_.uses_ == 0) accessor_.user_ = std::thread::id();
}

}  // namespace vetch
