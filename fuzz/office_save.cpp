// Edited text saved back into a fixed small Word document and Excel workbook. Text that is not
// well-formed XML is refused, and well-formed text is stored as it is (the agent's text is never
// rewritten); what was saved must read back, for a Word document exactly as its pretty-printed
// form.
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "handlers/office_document.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;

// The shown form of `xml` as the reading side would print it; nullopt when it is not XML, or
// not UTF-8 (the service's messages are JSON, whose texts always are).
std::optional<std::string> shown(std::string_view xml) {
  if (!is_valid_utf8(xml)) return std::nullopt;
  try {
    return pretty_print_xml(clean_header_from_xml(xml));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool saved(void (*save)(const std::string&, const std::string&), const std::string& fixture,
           const std::string& path, const std::string& text) {
  fs::copy_file(fixture, path, fs::copy_options::overwrite_existing);
  try {
    save(path, text);
    return true;
  } catch (const Error&) {
    return false;
  }
}

void save_word(const std::string& fixture, const std::string& path, const std::string& text) {
  if (!saved(save_docx_content, fixture, path, text)) return;
  const auto expected = shown(text);
  if (!expected) return;
  try {
    if (extract_docx_content(path) != *expected) std::abort();
  } catch (const Error&) {
    std::abort();
  }
}

void save_excel(const std::string& fixture, const std::string& path, const std::string& text) {
  if (!saved(save_xlsx_content, fixture, path, text)) return;
  for (const auto& [key, part] : parse_multi_file_content(text))
    if (!shown(part)) return;
  try {
    (void)extract_xlsx_content(path);
  } catch (const Error&) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = fuzz::prepare_process();
  static const std::string fixtures = std::string(CORVANE_FUZZ_DATA_DIR) + "/office/";
  const std::string text(fuzz::as_text(data, size));
  save_word(fixtures + "notes.docx", dir + "/save.docx", text);
  save_excel(fixtures + "fruit.xlsx", dir + "/save.xlsx", text);
  return 0;
}
