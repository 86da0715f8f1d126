// Files the engine writes for a later run to read (storage state, screenshots, saved downloads).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tamberlind::python {

// How a replaced file may be read: by anyone the umask allows, or by its owner only.
enum class FileAccess { Shared, OwnerOnly };

// Replaces the file at `path` (missing parent folders made, 0700 for `OwnerOnly`) with what
// `fill(fd)` writes to an open descriptor, returning 0 or an errno. Readers see the old file or
// the whole new one, never a part: the new one is written beside it, flushed to disk and renamed
// over it, so a failure part-way (a full disk, a kill, a crash) leaves the old file as it was.
// A symbolic link at `path` is followed; a `Shared` file keeps the mode the old one had.
// The failing errno and the path it concerns, if any.
std::optional<std::pair<int, std::string>> replace_file(const std::string& path, FileAccess access,
                                                        const std::function<int(int)>& fill);

// `replace_file` with `data` as the whole content.
std::optional<std::pair<int, std::string>> replace_file(const std::string& path, FileAccess access,
                                                        const std::string& data);

}  // namespace tamberlind::python
