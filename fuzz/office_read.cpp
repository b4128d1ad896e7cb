// An office document as it lies on disk (ZIP bytes) read as XML text, as a Word document and as
// an Excel workbook.
#include <fstream>

#include "core/error.hpp"
#include "fuzz_support.hpp"
#include "handlers/office_document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane;
  static const std::string path = fuzz::prepare_process() + "/read.docx";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (auto extract : {extract_docx_content, extract_xlsx_content}) {
    try {
      (void)extract(path);
    } catch (const Error&) {
    }
  }
  return 0;
}
