/*
 * Ties an accessor to a reader's layout through a weak pointer, turns quantity names into offsets
 * and types, and keeps concurrent uses apart. Binding has to come before resolving, since a name
 * is looked up in the locked layout. The resolved handles are kept beside a copy of that layout,
 * which is what a block's layout is later compared with.
 */
#include "access/accessor.hpp"

#include <stdexcept>

namespace vetch {

std::shared_ptr<const Layout> layout_binding(const std::shared_ptr<const Layout>& layout) {
  // Its own owner, which holds the layout: the aliasing pointer shares that owner.
  auto owner = std::make_shared<std::shared_ptr<const Layout>>(layout);
  // Each call makes a new control block, so two bindings of one layout differ by owner.
  return std::shared_ptr<const Layout>(owner, layout.get());
}

bool layouts_match(const Layout* block_layout, const Layout* resolved_from) noexcept {
  if (block_layout == nullptr) return true;  // never given a layout
  if (block_layout == resolved_from) return true;
  // Another reader's layout of the same quantity list has the same offsets.
  return resolved_from != nullptr && *block_layout == *resolved_from;
}

Accessor::Accessor(const Accessor& other)
    : layout_(other.layout_),
      resolved_fields_(other.resolved_fields_),
      fields_layout_(other.fields_layout_),
      fields_value_(other.fields_value_) {}

// The target's own mutex and claim stay as they are.
Accessor& Accessor::operator=(const Accessor& other) {
  layout_ = other.layout_;
  resolved_fields_ = other.resolved_fields_;
  fields_layout_ = other.fields_layout_;
  fields_value_ = other.fields_value_;
  return *this;
}

Accessor::~Accessor() = default;

bool Accessor::is_bound_to(const Layout* layout) const noexcept {
  const auto bound = layout_.lock();
  return bound && bound.get() == layout;
}

bool Accessor::same_layout(const std::weak_ptr<const Layout>& other) const noexcept {
  // Two empty weak pointers also compare as the same owner, hence the expiry test first.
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
  // Cleared first: if a name fails to resolve, only the names before it remain.
  resolved_fields_.clear();
  const bool same_binding =
      !fields_layout_.owner_before(layout_) && !layout_.owner_before(fields_layout_);
  if (!same_binding || !fields_value_) {
    const auto bound = layout_.lock();
    fields_value_ = bound ? std::make_shared<const Layout>(*bound) : nullptr;
  }
  fields_layout_ = layout_;
  resolved_fields_.reserve(names.size());
  for (const std::string& name : names) resolved_fields_.emplace_back(name, resolve(name));
}

AccessorUse::AccessorUse(Accessor& accessor, Kind kind, const char* refusal) : accessor_(accessor) {
  const std::lock_guard<std::mutex> lock(accessor.use_mutex_);
  const auto self = std::this_thread::get_id();
  const bool free = accessor.uses_ == 0;
  // Thrown before the count changes, because no destructor runs for a refused claim.
  if (!free && (kind == Kind::Exclusive || accessor.user_ != self)) {
    throw std::runtime_error(refusal);
  }
  accessor.user_ = self;
  ++accessor.uses_;
}

AccessorUse::~AccessorUse() {
  const std::lock_guard<std::mutex> lock(accessor_.use_mutex_);
  // A callback's nested claim takes the count from 1 to 2 and back to 1, so the read's thread
  // stays recorded until its own claim ends.
  if (--accessor_.uses_ == 0) accessor_.user_ = std::thread::id();
}

}  // namespace vetch
