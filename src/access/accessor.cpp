#include "access/accessor.hpp"

#include <stdexcept>

namespace vetch {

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
  resolved_fields_.reserve(names.size());
  for (const std::string& name : names) resolved_fields_.emplace_back(name, resolve(name));
}

}  // namespace vetch
