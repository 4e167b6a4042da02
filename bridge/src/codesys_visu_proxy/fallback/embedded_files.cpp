/*
 * Looks up nodes of an embedded tree by comparing paths component by component, so doubled or
 * trailing slashes make no difference.
 */
#include "codesys_visu_proxy/fallback/embedded_files.hpp"

namespace karvel_bridge::codesys_visu_proxy {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t pos = 0;
  if (!path.empty() && path.front() == '/') {
    components.emplace_back("/");
    pos = 1;
  }
  // The bound is inclusive, and substr accepts a start equal to the size: "a/" gives "a", then an
  // empty component that is dropped, and pos 3 ends the loop.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(pos, end - pos);
    // "." survives only as the first component of a relative path.
    bool leading_dot = component == "." && pos == 0;
    if (!component.empty() && (component != "." || leading_dot)) components.push_back(component);
    pos = end + 1;
  }
  return components;
}

bool paths_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

const EmbeddedEntry* find_embedded_entry(const EmbeddedEntry& dir, std::string_view path) {
  for (const EmbeddedEntry& entry : dir.entries) {
    if (paths_equal(entry.path, path)) return &entry;
    if (entry.is_dir()) {
      // Entries carry their full path from the root, so `path` goes down unchanged; stripping the
      // directory's prefix here would break the match.
      if (const EmbeddedEntry* found = find_embedded_entry(entry, path)) return found;
    }
  }
  return nullptr;
}

const EmbeddedEntry* find_embedded_file(const EmbeddedEntry& dir, std::string_view path) {
  const EmbeddedEntry* found = find_embedded_entry(dir, path);
  return found != nullptr && found->is_file() ? found : nullptr;
}

}  // namespace karvel_bridge::codesys_visu_proxy
