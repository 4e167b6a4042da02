// A read-only file tree compiled into the program, and its lookup.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace karvel_bridge::codesys_visu_proxy {

// One node of an embedded tree: a directory with its entries in listing
// order, or a file with its bytes. `path` is the full path from the tree's
// root ("assets/styles/style.css"), "/"-separated, without leading or
// trailing slash; the root's path is empty. Nodes are static program data.
struct EmbeddedEntry {
  enum class Kind { Dir, File };

  Kind kind;
  std::string_view path;
  std::span<const EmbeddedEntry> entries;   // Dir only
  std::span<const std::uint8_t> contents;   // File only

  static constexpr EmbeddedEntry dir(std::string_view path, std::span<const EmbeddedEntry> entries) {
    return {Kind::Dir, path, entries, {}};
  }
  static constexpr EmbeddedEntry file(std::string_view path, std::span<const std::uint8_t> contents) {
    return {Kind::File, path, {}, contents};
  }
  constexpr bool is_dir() const { return kind == Kind::Dir; }
  constexpr bool is_file() const { return kind == Kind::File; }
};

// The components two paths are compared by: split at "/", a leading "/"
// gives the root component "/" first, empty components are dropped, "." is
// dropped except as the very first component, ".." is kept, and everything
// else is compared byte for byte.
std::vector<std::string_view> path_components(std::string_view path);
bool paths_equal(std::string_view a, std::string_view b);

// Depth-first search of `dir` in listing order; the first entry, directory or
// file, whose path equals `path` wins. nullptr when there is none.
const EmbeddedEntry* find_embedded_entry(const EmbeddedEntry& dir, std::string_view path);

// As find_embedded_entry, but only a file is an answer: a path that names a
// directory gives nullptr.
const EmbeddedEntry* find_embedded_file(const EmbeddedEntry& dir, std::string_view path);

}  // namespace karvel_bridge::codesys_visu_proxy
