#pragma once
// Word documents and Excel workbooks as editable text. Reading yields the pretty-printed XML of
// the parts the agent edits (a workbook's parts joined in the multi-file text form); saving
// writes edited parts back into the existing archive and copies every other member unchanged.
// Free functions with blocking file I/O, safe on any thread (the save step hook aside).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// Sections of the multi-file text, in order; keys are unique.
using FileSections = std::vector<std::pair<std::string, std::string>>;

// A document whose parts would inflate to more than this is refused before it is inflated.
inline constexpr std::uint64_t MAX_DOCUMENT_INFLATED_BYTES = 64ULL * 1024 * 1024;

// Each throws corvane::Error "Failed to extract DOCX content: ..." and so on.
std::string extract_docx_content(const std::string& path);
std::string extract_xlsx_content(const std::string& path);
void save_docx_content(const std::string& path, const std::string& xml);
void save_xlsx_content(const std::string& path, const std::string& text);

// "=== FILE: {key} ===" sections; never fails.
FileSections parse_multi_file_content(std::string_view text);
std::string dump_multi_file_content(const FileSections& sections);

// Drops whatever precedes the line holding the XML declaration; never fails.
std::string clean_header_from_xml(std::string_view xml);

// The XML in the shown form: declaration line `<?xml version="1.0" ?>`, one tab per level,
// elements with one text child on one line. Throws std::runtime_error when it is not
// well-formed, or when the printed text would exceed `max_bytes` (deep nesting multiplies the
// indentation).
std::string pretty_print_xml(std::string_view xml,
                             std::uint64_t max_bytes = MAX_DOCUMENT_INFLATED_BYTES);

}  // namespace corvane
