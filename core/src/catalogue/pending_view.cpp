/*
 * A path is pending when the view's table holds a value for it; a failed lookup answers its error.
 */
#include "core/catalogue/pending_view.h"

#include "catalogue/store_result.h"

namespace pw::core {

std::expected<bool, CatalogError> is_pending(const PendingView* view, std::string_view relative) {
  if (!view) return false;
  auto found = lift(view->table().get(relative));
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

}  // namespace pw::core
