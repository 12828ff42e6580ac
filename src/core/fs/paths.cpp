/*
 * Tells an absolute path by its leading '/' alone.
 */
#include "fs/paths.h"

namespace kivo::fs {

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

}  // namespace kivo::fs
