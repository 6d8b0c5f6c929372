#pragma once

#include <string>
#include <vector>

namespace vetch {

// Whether `path` is a regular file that begins as an uncompressed particle file:
// long enough for the fixed header, whose text fits in the file, and beginning
// with none of the `foreign` magic byte strings (compressed formats). Any doubt
// (a missing file, a pipe, a read error) answers false: the caller then takes
// the path that says what the input is.
bool plain_particle_file(const std::string& path, const std::vector<std::string>& foreign);

}  // namespace vetch
