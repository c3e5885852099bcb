/*
 * Maps file extensions to media types through one table shared by the whole process. The first
 * call of mediaTypeByExtension builds it: built-in rows go in first, then host files are read on
 * top. The two kinds of host file differ in precedence: a glob line only fills an extension that
 * is still missing, while a mime.types line replaces what is there. After the build the table is
 * only read, so lookups need no lock.
 */
#include "static/media_types.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <utility>

namespace sitesrv::staticfiles {
namespace {

struct BuiltInType {
  std::string_view extension;
  std::string_view type;
};

// The types every site gets whatever the host has installed.
constexpr BuiltInType kBuiltInTypes[] = {
    {".gz", "application/gzip"},
    {".json", "application/json"},
    {".doc", "application/msword"},
    {".bin", "application/octet-stream"},
    {".com", "application/octet-stream"},
    {".exe", "application/octet-stream"},
    {".pdf", "application/pdf"},
    {".ai", "application/postscript"},
    {".eps", "application/postscript"},
    {".ps", "application/postscript"},
    {".rdf", "application/rdf+xml"},
    {".rtf", "application/rtf"},
    {".apk", "application/vnd.android.package-archive"},
    {".xls", "application/vnd.ms-excel"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".wasm", "application/wasm"},
    {".xht", "application/xhtml+xml"},
    {".xhtml", "application/xhtml+xml"},
    {".zip", "application/zip"},
    {".flac", "audio/flac"},
    {".m4a", "audio/mp4"},
    {".mp3", "audio/mpeg"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".wav", "audio/wav"},
    {".webm", "audio/webm"},
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".gif", "image/gif"},
    {".jfif", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".pjp", "image/jpeg"},
    {".pjpeg", "image/jpeg"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ico", "image/vnd.microsoft.icon"},
    {".webp", "image/webp"},
    {".xbm", "image/x-xbitmap"},
    {".eml", "message/rfc822"},
    {".ics", "text/calendar; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".ehtml", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".shtml", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".text", "text/plain; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".xbl", "text/xml; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".xsl", "text/xml; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".ogv", "video/ogg"},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(std::size(kBuiltInTypes) == 64);

constexpr std::string_view kWhiteSpace = " \t\r\n";

std::string_view trimSpace(std::string_view s) {
  size_t begin = s.find_first_not_of(kWhiteSpace);
  // Blank or empty input ends here, so the second search below is sure to find a character.
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kWhiteSpace);
  return s.substr(begin, end - begin + 1);
}

// Changes ASCII letters only and ignores the locale, so bytes of UTF-8 names pass through
// untouched.
char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

bool hasUpperAscii(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = lowerAscii(c);
  return out;
}

// Only the text is lowered; the prefix must be passed in lower case or it cannot match.
bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lowerAscii(s[i]) != prefix[i]) return false;
  }
  return true;
}

// A parameter named "charset" after the first ";" of a media type.
bool hasCharsetParameter(std::string_view type) {
  size_t semicolon = type.find(';');
  // Tries each ";" in turn: for "text/plain; format=flowed; charset=x" the first pass sees
  // "format" and the second finds the charset.
  while (semicolon != std::string_view::npos) {
    std::string_view rest = trimSpace(type.substr(semicolon + 1));
    // 7 is the length of "charset". Blanks may stand before the "=", while a longer name such as
    // "charsets" fails because "s" comes where "=" is needed.
    if (startsWithIgnoringCase(rest, "charset") && trimSpace(rest.substr(7)).substr(0, 1) == "=") {
      return true;
    }
    semicolon = type.find(';', semicolon + 1);
  }
  return false;
}

// Host tables name text types without a charset; the site's text is served as UTF-8.
std::string withTextCharset(std::string_view type) {
  std::string out(type);
  // "text/x-c" becomes "text/x-c; charset=utf-8"; types outside "text/" and types that already
  // name a charset are returned unchanged.
  if (startsWithIgnoringCase(type, "text/") && !hasCharsetParameter(type)) {
    out += "; charset=utf-8";
  }
  return out;
}

}  // namespace

const MediaTypeSources& hostMediaTypeSources() {
  static const MediaTypeSources kSources{{"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
                                         {"/etc/mime.types", "/etc/apache2/mime.types",
                                          "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"}};
  return kSources;
}

MediaTypeTable MediaTypeTable::build(const MediaTypeSources& sources) {
  MediaTypeTable table;
  table.addBuiltIn();
  for (const std::string& path : sources.globFiles) {
    // The first glob file that opens ends the build, even if no line in it yields an entry; later
    // glob files and every mime.types file are then skipped.
    if (table.readGlobFile(path)) return table;
  }
  for (const std::string& path : sources.mimeTypesFiles)
    table.readMimeTypesFile(path);
  return table;
}

void MediaTypeTable::addBuiltIn() {
  for (const BuiltInType& entry : kBuiltInTypes)
    store(entry.extension, entry.type);
}

// Lines of "weight:type:glob[:flags]"; only globs of the form "*.ext" name an extension, and
// the first line for an extension wins because the file is sorted by weight.
bool MediaTypeTable::readGlobFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // The views cut from here on point into the line buffer and hold only until the next getline;
    // store copies what it keeps.
    std::string_view rest = line;
    if (rest.empty() || rest.front() == '#') continue;
    size_t first = rest.find(':');
    if (first == std::string_view::npos) continue;
    rest.remove_prefix(first + 1);
    size_t second = rest.find(':');
    if (second == std::string_view::npos) continue;
    // For "50:text/x-c:*.c:cs" the type is "text/x-c", the glob is "*.c" once the flags are cut
    // off, and the extension is ".c".
    std::string_view type = rest.substr(0, second);
    std::string_view glob = rest.substr(second + 1);
    // Without flags, find returns npos and substr keeps the whole glob.
    glob = glob.substr(0, glob.find(':'));
    if (glob.size() < 3 || glob.substr(0, 2) != "*.") continue;
    std::string_view extension = glob.substr(1);
    // Drops patterns such as "*.[ch]", which still hold a wildcard after the leading "*" and so
    // name no single extension.
    if (extension.find_first_of("*?[") != std::string_view::npos) continue;
    // The built-in rows are already in the table, so this check also keeps a glob line from
    // overriding them.
    if (type.empty() || find(extension) != nullptr) continue;
    store(extension, withTextCharset(type));
  }
  return true;
}

// Lines of "type ext ext ..." with "#" comments; later entries replace earlier ones.
void MediaTypeTable::readMimeTypesFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest = line;
    // Cuts the comment off before splitting, so a "#" in mid-line ends the fields there.
    rest = rest.substr(0, rest.find('#'));
    std::vector<std::string_view> fields;
    while (true) {
      size_t begin = rest.find_first_not_of(kWhiteSpace);
      if (begin == std::string_view::npos) break;
      rest.remove_prefix(begin);
      // The last field on a line has no blank after it; min turns npos into the length of what
      // remains.
      size_t end = std::min(rest.find_first_of(kWhiteSpace), rest.size());
      fields.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    // Blank lines, comment lines and types listed without an extension add nothing.
    if (fields.size() < 2) continue;
    std::string type = withTextCharset(fields[0]);
    // "text/x-c c h" stores the same type under ".c" and ".h"; the file gives extensions without
    // the dot that the table's keys carry.
    for (size_t i = 1; i < fields.size(); ++i)
      store("." + std::string(fields[i]), type);
  }
}

void MediaTypeTable::store(std::string_view extension, std::string_view type) {
  // Storing ".C" also writes ".c", so that lookup's lower-case fallback can find the type for
  // either spelling.
  types_.insert_or_assign(std::string(extension), std::string(type));
  if (hasUpperAscii(extension)) types_.insert_or_assign(lowerCopy(extension), std::string(type));
}

const std::string* MediaTypeTable::find(std::string_view extension) const {
  // The map's transparent hash and equality let a view be searched directly, without building a
  // string key.
  auto it = types_.find(extension);
  return it == types_.end() ? nullptr : &it->second;
}

// ".JPG" is not found as written and falls back to ".jpg". The returned view points into the
// table's own string, so it is valid only while the table lives and that entry is unchanged.
std::string_view MediaTypeTable::lookup(std::string_view extension) const {
  if (const std::string* type = find(extension)) return *type;
  if (!hasUpperAscii(extension)) return {};
  // Extensions are short; the copy is made only for names that carry upper-case letters.
  if (const std::string* type = find(lowerCopy(extension))) return *type;
  return {};
}

std::string_view mediaTypeByExtension(std::string_view extension) {
  static std::once_flag once;
  static const MediaTypeTable* table = nullptr;
  // The pointer is set inside the guarded call, so whoever returns from call_once sees the
  // finished table and the dereference below is never null.
  std::call_once(once, [] {
    // Lives as long as the process: requests may still look types up during exit.
    static const MediaTypeTable built = MediaTypeTable::build(hostMediaTypeSources());
    table = &built;
  });
  return table->lookup(extension);
}

std::string_view extensionOf(std::string_view baseName) {
  size_t dot = baseName.rfind('.');
  if (dot == std::string_view::npos) return {};
  // The dot is kept, as the table's keys have it: "a.tar.gz" gives ".gz", ".profile" gives the
  // whole name, and "name." gives just ".".
  return baseName.substr(dot);
}

}  // namespace sitesrv::staticfiles
