#pragma once
// Media types by file extension: the built-in table, then the host system's tables.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sitesrv::staticfiles {

// The host files a table is built from. Glob files (shared MIME database "globs2") are tried
// in order and only the first that opens is read; the mime.types files are read, each that
// opens, only when no glob file opened.
struct MediaTypeSources {
  std::vector<std::string> globFiles;
  std::vector<std::string> mimeTypesFiles;
};

// The host system's files, in the order they are consulted.
const MediaTypeSources& hostMediaTypeSources();

// Extension (with its leading dot) to media type. Read-only once built.
class MediaTypeTable {
 public:
  // The built-in table, then the given host files (see MediaTypeSources).
  static MediaTypeTable build(const MediaTypeSources& sources);

  // The type for an extension as written, else for its lower-case form; empty when neither is
  // known.
  std::string_view lookup(std::string_view extension) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  void addBuiltIn();
  bool readGlobFile(const std::string& path);
  void readMimeTypesFile(const std::string& path);
  // Stores under the extension as written and under its lower-case form, replacing both.
  void store(std::string_view extension, std::string_view type);
  const std::string* find(std::string_view extension) const;

  Map types_;
};

// The process's table: built from the built-in and host tables at the first call (not at
// start-up), once, under a once-guard; concurrent first callers wait for that one build.
std::string_view mediaTypeByExtension(std::string_view extension);

// The extension of a base name: from its last "." to its end, empty without a ".".
std::string_view extensionOf(std::string_view baseName);

}  // namespace sitesrv::staticfiles
