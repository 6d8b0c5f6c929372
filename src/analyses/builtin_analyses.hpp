#pragma once

namespace vetch {

// Builds the quantity table, then registers "bulk" and then "centrality" with
// the analysis registry. Runs its work once per process however often it is
// called (two extension modules call it), so entries removed from the registry
// never come back; safe against concurrent first calls.
void register_builtin_analyses();

}  // namespace vetch
