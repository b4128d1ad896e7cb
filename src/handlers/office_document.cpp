#include "handlers/office_document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <optional>
#include <pugixml.hpp>
#include <set>
#include <stdexcept>

#include "core/error.hpp"
#include "core/text.hpp"
#include "handlers/file_replace.hpp"
#include "handlers/zip_library.hpp"

namespace corvane {

namespace {

constexpr std::string_view DOCX_MAIN_PART = "word/document.xml";
constexpr std::string_view SECTION_MARKER = "=== FILE: ";
constexpr std::string_view SECTION_MARKER_END = " ===";

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string zip_code_text(const ZipLibrary& z, int code) {
  zip_error_t ze;
  z.zip_error_init_with_code(&ze, code);
  std::string text = z.zip_error_strerror(&ze);
  z.zip_error_fini(&ze);
  return text;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// One archive open for reading; members are inflated only within the size they declare.
class ZipReader {
 public:
  struct Member {
    std::string name;
    zip_uint64_t index = 0;
    zip_uint64_t size = 0;  // declared uncompressed size
    bool stored = false;    // kept without compression
    bool is_dir() const { return !name.empty() && name.back() == '/'; }
  };

  explicit ZipReader(const std::string& path) {
    int code = 0;
    zip_ = z_.zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!zip_)
      fail(fmt::format("Cannot open '{}' as a ZIP archive: {}", path, zip_code_text(z_, code)));
    try {
      zip_int64_t n = z_.zip_get_num_entries(zip_, 0);
      for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        z_.zip_stat_init(&st);
        if (z_.zip_stat_index(zip_, static_cast<zip_uint64_t>(i), 0, &st) != 0)
          fail(fmt::format("Cannot read the archive's directory: {}", z_.zip_strerror(zip_)));
        if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
          fail("Archive member without a name or size");
        const bool stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
        members_.push_back({st.name, static_cast<zip_uint64_t>(i), st.size, stored});
      }
    } catch (...) {
      // No destructor runs for a constructor that throws: the archive and its file go here.
      z_.zip_discard(zip_);
      throw;
    }
  }
  ~ZipReader() { z_.zip_discard(zip_); }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  const std::vector<Member>& members() const { return members_; }
  zip_t* handle() const { return zip_; }

  const Member* find(std::string_view name) const {
    auto it = std::find_if(members_.begin(), members_.end(),
                           [&](const Member& m) { return m.name == name; });
    return it == members_.end() ? nullptr : &*it;
  }

  // Refuses, before anything is inflated, parts that would together inflate beyond the limit.
  static void check_inflated_size(const std::vector<const Member*>& parts) {
    std::uint64_t total = 0;
    for (const Member* m : parts) {
      total += m->size;
      if (m->size > MAX_DOCUMENT_INFLATED_BYTES || total > MAX_DOCUMENT_INFLATED_BYTES)
        fail(
            fmt::format("Document parts would inflate to more than {} bytes; refusing to read them",
                        with_commas(static_cast<std::int64_t>(MAX_DOCUMENT_INFLATED_BYTES))));
    }
  }

  // The member's content; a member producing more bytes than it declared is refused.
  std::string read(const Member& m) const {
    zip_file_t* f = z_.zip_fopen_index(zip_, m.index, 0);
    if (!f) fail(fmt::format("Cannot read '{}': {}", m.name, z_.zip_strerror(zip_)));
    std::string out;
    out.reserve(m.size);
    char buf[65536];
    for (;;) {
      zip_int64_t n = z_.zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        std::string why = z_.zip_file_strerror(f);
        z_.zip_fclose(f);
        fail(fmt::format("Cannot read '{}': {}", m.name, why));
      }
      if (n == 0) break;
      if (out.size() + static_cast<std::uint64_t>(n) > m.size) {
        z_.zip_fclose(f);
        fail(fmt::format("'{}' inflates beyond its declared size of {} bytes", m.name,
                         with_commas(static_cast<std::int64_t>(m.size))));
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    z_.zip_fclose(f);
    return out;
  }

 private:
  const ZipLibrary& z_ = zip_library();
  zip_t* zip_ = nullptr;
  std::vector<Member> members_;
};

// A new archive that libzip writes to a file when it is closed, one member after another, so
// the archive is never held in memory. Members copied from another archive go over in their
// stored (compressed) form, never inflated; new members are deflated.
class ZipFileWriter {
 public:
  explicit ZipFileWriter(const std::string& path) {
    int code = 0;
    zip_ = z_.zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (!zip_) fail(fmt::format("Cannot create '{}': {}", path, zip_code_text(z_, code)));
  }
  ~ZipFileWriter() {
    if (zip_) z_.zip_discard(zip_);
  }
  ZipFileWriter(const ZipFileWriter&) = delete;
  ZipFileWriter& operator=(const ZipFileWriter&) = delete;

  // Copies a member of `from`, which must stay open until `close`.
  void copy(const ZipReader& from, const ZipReader::Member& m) {
    if (m.is_dir()) {
      if (z_.zip_dir_add(zip_, m.name.c_str(), ZIP_FL_ENC_GUESS) < 0)
        fail(fmt::format("Cannot add '{}': {}", m.name, z_.zip_strerror(zip_)));
      return;
    }
    // The whole member: libzip then reads it compressed and writes it as it is.
    zip_source_t* s = z_.zip_source_zip(zip_, from.handle(), m.index, 0, 0, 0);
    if (!s) fail(fmt::format("Cannot copy '{}': {}", m.name, z_.zip_strerror(zip_)));
    const zip_uint64_t index = add(m.name, s);
    // Kept as it was stored: recompressing a stored member would gain nothing worth its time.
    if (m.stored) compress(index, m.name, ZIP_CM_STORE);
  }

  void add_file(const std::string& name, std::string content) {
    const std::string& data = data_.emplace_back(std::move(content));
    zip_source_t* s = z_.zip_source_buffer(zip_, data.data(), data.size(), 0);
    if (!s) fail(fmt::format("Cannot add '{}': {}", name, z_.zip_strerror(zip_)));
    compress(add(name, s), name, ZIP_CM_DEFLATE);
  }

  // Writes the archive (libzip's own temporary file, renamed to the path when complete).
  void close() {
    if (z_.zip_close(zip_) != 0)
      fail(fmt::format("Cannot write the archive: {}", z_.zip_strerror(zip_)));
    zip_ = nullptr;
    data_.clear();
  }

 private:
  zip_uint64_t add(const std::string& name, zip_source_t* s) {
    zip_int64_t index = z_.zip_file_add(zip_, name.c_str(), s, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      z_.zip_source_free(s);
      fail(fmt::format("Cannot add '{}': {}", name, z_.zip_strerror(zip_)));
    }
    // Members are new to this archive: they carry the time of the save.
    const auto i = static_cast<zip_uint64_t>(index);
    if (z_.zip_file_set_mtime(zip_, i, std::time(nullptr), 0) != 0)
      fail(fmt::format("Cannot date '{}': {}", name, z_.zip_strerror(zip_)));
    return i;
  }

  void compress(zip_uint64_t index, const std::string& name, zip_int32_t method) {
    if (z_.zip_set_file_compression(zip_, index, method, 0) != 0)
      fail(fmt::format("Cannot compress '{}': {}", name, z_.zip_strerror(zip_)));
  }

  const ZipLibrary& z_ = zip_library();
  zip_t* zip_ = nullptr;
  std::deque<std::string> data_;  // stable addresses until zip_close has read them
};

std::string decode_part(const ZipReader& archive, const ZipReader::Member& m) {
  std::string bytes = archive.read(m);
  if (!is_valid_utf8(bytes)) fail(fmt::format("'{}' is not valid UTF-8 text", m.name));
  return bytes;
}

// Rewrites the archive at `path`: every member not named in `replaced` is copied, in archive
// order, then `added` is written in its order. The new archive is written to a temporary file;
// the document changes only when it is complete (save_built_file).
void rewrite_archive(const std::string& path, const std::set<std::string, std::less<>>& replaced,
                     const FileSections& added, std::string_view required = {},
                     std::string_view missing_error = {}) {
  std::string target = final_target(path);
  save_step("open document");
  ZipReader in(target);
  if (!required.empty() && !in.find(required)) fail(std::string(missing_error));
  save_built_file(target, target + ".tmp", [&](const std::string& temp) {
    ZipFileWriter out(temp);
    for (const auto& m : in.members()) {
      if (replaced.count(m.name)) continue;
      save_step("copy member");
      out.copy(in, m);
    }
    for (const auto& [name, content] : added) {
      save_step("write member");
      out.add_file(name, content);
    }
    save_step("compress archive");
    out.close();
  });
}

void upsert(FileSections& sections, std::string key, std::string content) {
  for (auto& [k, v] : sections) {
    if (k == key) {
      v = std::move(content);
      return;
    }
  }
  sections.emplace_back(std::move(key), std::move(content));
}

// --- pretty-printing ---

void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

bool is_text(const pugi::xml_node& n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void write_inline_text(std::string& out, const pugi::xml_node& n) {
  if (n.type() == pugi::node_cdata) {
    out += "<![CDATA[";
    out += n.value();
    out += "]]>";
  } else {
    append_escaped(out, n.value());
  }
}

void write_end_tag(std::string& out, const pugi::xml_node& n, std::size_t depth) {
  out.append(depth, '\t');
  out += "</";
  out += n.name();
  out += ">\n";
}

// Writes `n` whole, or only its start tag when its children follow on lines of their own
// (then returns true and the caller writes the children and the end tag).
bool write_start(std::string& out, const pugi::xml_node& n, std::size_t depth) {
  switch (n.type()) {
    case pugi::node_element: {
      out.append(depth, '\t');
      out += '<';
      out += n.name();
      for (const auto& a : n.attributes()) {
        out += ' ';
        out += a.name();
        out += "=\"";
        append_escaped(out, a.value());
        out += '"';
      }
      pugi::xml_node first = n.first_child();
      if (!first) {
        out += "/>\n";
        return false;
      }
      if (!first.next_sibling() && is_text(first)) {
        out += '>';
        write_inline_text(out, first);
        write_end_tag(out, n, 0);
        return false;
      }
      out += ">\n";
      return true;
    }
    case pugi::node_pcdata:
      if (depth == 0 || is_blank(n.value())) return false;
      out.append(depth, '\t');
      append_escaped(out, n.value());
      out += '\n';
      return false;
    case pugi::node_cdata:
      out.append(depth, '\t');
      write_inline_text(out, n);
      out += '\n';
      return false;
    case pugi::node_comment:
      out.append(depth, '\t');
      out += "<!--";
      out += n.value();
      out += "-->\n";
      return false;
    case pugi::node_pi:
      out.append(depth, '\t');
      out += "<?";
      out += n.name();
      out += ' ';
      out += n.value();
      out += "?>\n";
      return false;
    default:
      return false;
  }
}

std::string position_text(std::string_view xml, std::ptrdiff_t offset) {
  std::size_t end =
      std::min(xml.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0)));
  std::size_t line = 1 + static_cast<std::size_t>(std::count(xml.begin(), xml.begin() + end, '\n'));
  std::size_t line_start = xml.rfind('\n', end == 0 ? 0 : end - 1);
  std::size_t column =
      line_start == std::string_view::npos || end == 0 ? end : end - line_start - 1;
  return fmt::format("line {}, column {}", line, column);
}

// Parses one document part as the reading side does; throws when it is not well-formed.
void parse_part(pugi::xml_document& doc, std::string_view xml) {
  // As a fragment, so that stray text outside the document element is kept and can be refused.
  unsigned options = pugi::parse_default | pugi::parse_fragment | pugi::parse_ws_pcdata_single |
                     pugi::parse_comments | pugi::parse_pi;
  pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  if (!r)
    fail(fmt::format("XML is not well-formed: {}: {}", r.description(),
                     position_text(xml, r.offset)));
  int elements = 0;
  for (const auto& c : doc.children()) {
    if (c.type() == pugi::node_element) ++elements;
    if ((c.type() == pugi::node_pcdata && !is_blank(c.value())) || c.type() == pugi::node_cdata)
      fail("XML is not well-formed: text outside the document element");
  }
  if (elements != 1) fail("XML is not well-formed: there must be exactly one document element");
}

// A part that does not parse would leave a document that neither Word nor Excel nor the reading
// side can open again, while the save reported success: such a save is refused before anything
// is written, and the document stays as it was.
std::string checked_part(std::string_view key, std::string_view xml) {
  std::string cleaned = clean_header_from_xml(xml);
  try {
    pugi::xml_document doc;
    parse_part(doc, cleaned);
  } catch (const std::exception& e) {
    throw Error(fmt::format("{}: {}", key, e.what()));
  }
  return cleaned;
}

std::string pretty_print_limited(std::string_view xml, std::uint64_t limit) {
  pugi::xml_document doc;
  parse_part(doc, xml);

  // Iterative, so that deep nesting cannot exhaust the stack.
  std::string out = "<?xml version=\"1.0\" ?>\n";
  pugi::xml_node cur = doc.first_child();
  std::size_t depth = 0;
  while (cur) {
    if (out.size() > limit)
      fail(fmt::format("The document's text would exceed {} bytes",
                       with_commas(static_cast<std::int64_t>(limit))));
    if (write_start(out, cur, depth)) {
      cur = cur.first_child();
      ++depth;
      continue;
    }
    while (!cur.next_sibling()) {
      if (depth == 0) return out;
      cur = cur.parent();
      --depth;
      write_end_tag(out, cur, depth);
    }
    cur = cur.next_sibling();
  }
  return out;
}

}  // namespace

std::string pretty_print_xml(std::string_view xml, std::uint64_t max_bytes) {
  return pretty_print_limited(xml, max_bytes);
}

FileSections parse_multi_file_content(std::string_view text) {
  FileSections sections;
  std::size_t pos = text.find(SECTION_MARKER);
  while (pos != std::string_view::npos) {
    std::size_t start = pos + SECTION_MARKER.size();
    pos = text.find(SECTION_MARKER, start);
    std::string_view piece =
        text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    std::size_t key_end = piece.find(SECTION_MARKER_END);
    if (key_end == std::string_view::npos) continue;
    std::string key(piece.substr(0, key_end));
    std::string content = trim(piece.substr(key_end + SECTION_MARKER_END.size()));
    if (key.empty() || content.empty()) continue;
    upsert(sections, std::move(key), std::move(content));
  }
  return sections;
}

std::string dump_multi_file_content(const FileSections& sections) {
  std::string out;
  for (const auto& [key, content] : sections) {
    if (!out.empty()) out += "\n\n";
    out += fmt::format("=== FILE: {} ===\n\n", key);
    out += trim(content);
  }
  return out;
}

std::string clean_header_from_xml(std::string_view xml) {
  std::size_t line_start = 0;
  while (line_start <= xml.size()) {
    std::size_t line_end = xml.find('\n', line_start);
    std::string_view line =
        xml.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                  : line_end - line_start);
    if (starts_with(trim(line), "<?xml")) return std::string(xml.substr(line_start));
    if (line_end == std::string_view::npos) break;
    line_start = line_end + 1;
  }
  return std::string(xml);
}

std::string extract_docx_content(const std::string& path) {
  try {
    ZipReader archive(path);
    const auto* part = archive.find(DOCX_MAIN_PART);
    if (!part) fail(fmt::format("There is no item named '{}' in the archive", DOCX_MAIN_PART));
    ZipReader::check_inflated_size({part});
    return pretty_print_xml(decode_part(archive, *part));
  } catch (const std::exception& e) {
    throw Error(std::string("Failed to extract DOCX content: ") + e.what());
  }
}

std::string extract_xlsx_content(const std::string& path) {
  try {
    ZipReader archive(path);
    std::vector<std::pair<std::string, const ZipReader::Member*>> parts;
    for (const auto& m : archive.members())
      if (starts_with(m.name, "xl/worksheets/") && ends_with(m.name, ".xml"))
        parts.emplace_back(replace_all(m.name, "xl/", ""), &m);
    for (std::string_view name : {"sharedStrings.xml", "styles.xml"})
      if (const auto* m = archive.find("xl/" + std::string(name)))
        parts.emplace_back(std::string(name), m);

    std::vector<const ZipReader::Member*> members;
    members.reserve(parts.size());
    for (const auto& p : parts) members.push_back(p.second);
    ZipReader::check_inflated_size(members);

    FileSections sections;
    std::uint64_t printed = 0;
    for (const auto& [key, m] : parts) {
      std::uint64_t room =
          printed < MAX_DOCUMENT_INFLATED_BYTES ? MAX_DOCUMENT_INFLATED_BYTES - printed : 0;
      std::string text = pretty_print_limited(decode_part(archive, *m), room);
      printed += text.size();
      upsert(sections, key, std::move(text));
    }
    return dump_multi_file_content(sections);
  } catch (const std::exception& e) {
    throw Error(std::string("Failed to extract Excel content: ") + e.what());
  }
}

void save_docx_content(const std::string& path, const std::string& xml) {
  try {
    rewrite_archive(path, {std::string(DOCX_MAIN_PART)},
                    {{std::string(DOCX_MAIN_PART), checked_part(DOCX_MAIN_PART, xml)}},
                    DOCX_MAIN_PART, "Invalid DOCX: 'word/document.xml' not found");
  } catch (const std::exception& e) {
    throw Error(std::string("Failed to save DOCX content: ") + e.what());
  }
}

void save_xlsx_content(const std::string& path, const std::string& text) {
  try {
    FileSections members;
    std::set<std::string, std::less<>> replaced;
    for (auto& [key, content] : parse_multi_file_content(text)) {
      members.emplace_back("xl/" + key, checked_part(key, content));
      replaced.insert("xl/" + key);
    }
    rewrite_archive(path, replaced, members);
  } catch (const std::exception& e) {
    throw Error(std::string("Failed to save Excel content: ") + e.what());
  }
}

}  // namespace corvane
