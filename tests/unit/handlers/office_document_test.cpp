#include "handlers/office_document.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "core/error.hpp"
#include "core/text.hpp"
#include "handlers/file_replace.hpp"
#include "test_files.hpp"

namespace corvane::testing {
namespace {

std::string fixture_text(const std::string& name) {
  return read_bytes(fs::path(CORVANE_TEST_DATA_DIR) / "office" / name);
}

std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  auto pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

// --- pretty-printing ---

struct PrettyCase {
  const char* name;
  std::string input;
  std::string expected;
};

class PrettyPrint : public ::testing::TestWithParam<PrettyCase> {};

TEST_P(PrettyPrint, GivesTheShownForm) {
  EXPECT_EQ(pretty_print_xml(GetParam().input), GetParam().expected);
}

const std::string DECL = "<?xml version=\"1.0\" ?>\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, PrettyPrint,
    ::testing::Values(
        PrettyCase{"declaration_replaced",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<a/>",
                   DECL + "<a/>\n"},
        PrettyCase{"no_declaration", "<a></a>", DECL + "<a/>\n"},
        PrettyCase{"nesting_one_tab_per_level", "<a><b><c>x</c><d/></b></a>",
                   DECL + "<a>\n\t<b>\n\t\t<c>x</c>\n\t\t<d/>\n\t</b>\n</a>\n"},
        PrettyCase{"entities_in_text_and_attributes",
                   "<a t=\"&quot;1&quot; &amp; &lt;2&gt;\">x &amp; y &lt; z &gt; \"q\" 'p'</a>",
                   DECL +
                       "<a t=\"&quot;1&quot; &amp; &lt;2&gt;\">x &amp; y &lt; z &gt; &quot;q&quot; "
                       "'p'</a>\n"},
        PrettyCase{"attribute_and_namespace_order_kept",
                   "<w:d xmlns:w=\"urn:w\" z=\"1\" xmlns:a=\"urn:a\" a:b=\"2\" m=\"3\"/>",
                   DECL + "<w:d xmlns:w=\"urn:w\" z=\"1\" xmlns:a=\"urn:a\" a:b=\"2\" m=\"3\"/>\n"},
        PrettyCase{"whitespace_only_text_child_kept", "<r><t xml:space=\"preserve\"> </t></r>",
                   DECL + "<r>\n\t<t xml:space=\"preserve\"> </t>\n</r>\n"},
        PrettyCase{"indentation_between_elements_dropped", "<a>\n  <b/>\n  <c>1</c>\n</a>\n",
                   DECL + "<a>\n\t<b/>\n\t<c>1</c>\n</a>\n"},
        PrettyCase{"already_pretty_is_unchanged", DECL + "<a>\n\t<b>\n\t\t<c/>\n\t</b>\n</a>\n",
                   DECL + "<a>\n\t<b>\n\t\t<c/>\n\t</b>\n</a>\n"},
        PrettyCase{"cdata_child_on_one_line", "<a><![CDATA[x < y]]></a>",
                   DECL + "<a><![CDATA[x < y]]></a>\n"},
        PrettyCase{"mixed_content_on_own_lines", "<p>one<b>two</b>three</p>",
                   DECL + "<p>\n\tone\n\t<b>two</b>\n\tthree\n</p>\n"},
        PrettyCase{"comments_and_instructions_kept", "<?mso-app x=\"1\"?><a><!-- note --><b/></a>",
                   DECL + "<?mso-app x=\"1\"?>\n<a>\n\t<!-- note -->\n\t<b/>\n</a>\n"},
        PrettyCase{"non_ascii_text_as_is", "<a>Grüße €</a>", DECL + "<a>Grüße €</a>\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PrettyPrint, RefusesMalformedXml) {
  for (const char* bad : {"", "<a>", "<a><b></a>", "<a/><b/>", "text<a/>", "<a b=1/>", "<a></b>"})
    EXPECT_THROW(pretty_print_xml(bad), std::runtime_error) << bad;
}

TEST(PrettyPrint, DeepNestingIsCappedInsteadOfExploding) {
  // Indentation grows with the square of the depth; the printed text is capped.
  std::string deep;
  for (int i = 0; i < 50000; ++i) deep += "<a>";
  for (int i = 0; i < 50000; ++i) deep += "</a>";
  EXPECT_THROW(pretty_print_xml(deep, 1 << 20), std::runtime_error);
  std::string shallow = "<r>" + std::string(2000, ' ') + "<a/></r>";
  EXPECT_EQ(pretty_print_xml(shallow, 64), DECL + "<r>\n\t<a/>\n</r>\n");
}

// --- multi-file text ---

TEST(MultiFileContent, DumpWritesMarkersContentsAndBlankLines) {
  EXPECT_EQ(dump_multi_file_content({{"a.xml", "  <a/>\n"}, {"b/c.xml", "\n<c/>"}}),
            "=== FILE: a.xml ===\n\n<a/>\n\n=== FILE: b/c.xml ===\n\n<c/>");
  EXPECT_EQ(dump_multi_file_content({}), "");
}

struct ParseCase {
  const char* name;
  std::string text;
  FileSections expected;
};

class ParseMultiFile : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseMultiFile, FollowsTheReadRules) {
  EXPECT_EQ(parse_multi_file_content(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseMultiFile,
    ::testing::Values(
        ParseCase{"round_trip_of_dump",
                  "=== FILE: worksheets/sheet1.xml ===\n\n<a/>\n\n=== FILE: styles.xml ===\n\n<s/>",
                  {{"worksheets/sheet1.xml", "<a/>"}, {"styles.xml", "<s/>"}}},
        ParseCase{"text_before_first_marker_ignored",
                  "Here is the sheet:\n<junk/>\n=== FILE: s.xml ===\n<a/>\n",
                  {{"s.xml", "<a/>"}}},
        ParseCase{"no_marker_gives_nothing", "<a/>\n", {}},
        ParseCase{"empty_content_skipped",
                  "=== FILE: empty.xml ===\n \n\t\n=== FILE: full.xml ===\n<b/>",
                  {{"full.xml", "<b/>"}}},
        ParseCase{"empty_key_skipped", "=== FILE:  ===\n<a/>", {}},
        ParseCase{"piece_without_end_of_marker_skipped",
                  "=== FILE: broken\n<a/>\n=== FILE: ok.xml ===\n<b/>",
                  {{"ok.xml", "<b/>"}}},
        ParseCase{"repeated_key_replaces_and_keeps_position",
                  "=== FILE: a ===\n1\n=== FILE: b ===\n2\n=== FILE: a ===\n3",
                  {{"a", "3"}, {"b", "2"}}},
        ParseCase{
            "key_taken_exactly", "=== FILE:  spaced.xml  ===\n<a/>", {{" spaced.xml ", "<a/>"}}},
        ParseCase{
            "content_may_follow_on_the_marker_line", "=== FILE: a === <a/>", {{"a", "<a/>"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CleanHeader, DropsLinesBeforeTheDeclaration) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c :
       std::vector<Case>{{"<!-- edited -->\nnote\n  <?xml version=\"1.0\"?>\n<a/>",
                          "  <?xml version=\"1.0\"?>\n<a/>"},
                         {"<?xml version=\"1.0\"?><a/>", "<?xml version=\"1.0\"?><a/>"},
                         {"<a/>\n<b/>", "<a/>\n<b/>"},
                         {"", ""},
                         {"x\n<?xml?>", "<?xml?>"}})
    EXPECT_EQ(clean_header_from_xml(c.in), c.out) << c.in;
}

// --- extraction ---

TEST(ExtractDocx, GivesThePrettyPrintedDocumentPart) {
  TempDir dir;
  auto doc = copy_office_fixture("notes.docx", dir.path());
  EXPECT_EQ(extract_docx_content(doc.string()), fixture_text("notes.expected.txt"));
}

TEST(ExtractXlsx, GivesSheetsInArchiveOrderThenSharedStringsThenStyles) {
  TempDir dir;
  auto book = copy_office_fixture("fruit.xlsx", dir.path());
  std::string text = extract_xlsx_content(book.string());
  EXPECT_EQ(text, fixture_text("fruit.expected.txt"));

  auto sections = parse_multi_file_content(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : sections) {
    keys.push_back(k);
    EXPECT_TRUE(starts_with(v, "<?xml version=\"1.0\" ?>\n")) << k;
    EXPECT_NE(text.find("=== FILE: " + k + " ===\n\n<?xml"), std::string::npos) << k;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"worksheets/sheet1.xml", "worksheets/sheet2.xml",
                                            "sharedStrings.xml", "styles.xml"}));
}

TEST(ExtractXlsx, WorkbookWithoutShownPartsGivesEmptyText) {
  TempDir dir;
  write_zip(dir.path() / "bare.xlsx", {{"xl/workbook.xml", "<workbook/>"}});
  EXPECT_EQ(extract_xlsx_content((dir / "bare.xlsx").string()), "");
}

struct BadDocumentCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> members;  // empty: not a ZIP at all
  const char* docx_error;
  const char* xlsx_error;
};

class ExtractRefuses : public ::testing::TestWithParam<BadDocumentCase> {};

TEST_P(ExtractRefuses, WithThePrefixedUnderlyingError) {
  const auto& c = GetParam();
  TempDir dir;
  for (const char* ext : {".docx", ".xlsx"}) {
    if (!c.xlsx_error && std::strcmp(ext, ".xlsx") == 0) continue;
    fs::path p = dir.path() / (std::string("bad") + ext);
    if (c.members.empty())
      write_bytes(p, "PK? this is plain text, not an archive");
    else
      write_zip(p, c.members);
    bool docx = std::strcmp(ext, ".docx") == 0;
    try {
      docx ? extract_docx_content(p.string()) : extract_xlsx_content(p.string());
      ADD_FAILURE() << "no error for " << p;
    } catch (const Error& e) {
      std::string prefix =
          docx ? "Failed to extract DOCX content: " : "Failed to extract Excel content: ";
      EXPECT_TRUE(starts_with(e.what(), prefix)) << e.what();
      EXPECT_NE(std::string(e.what()).find(docx ? c.docx_error : c.xlsx_error), std::string::npos)
          << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractRefuses,
    ::testing::Values(BadDocumentCase{"not_a_zip", {}, "Not a zip archive", "Not a zip archive"},
                      BadDocumentCase{
                          "missing_part",
                          {{"xl/workbook.xml", "<w/>"}},
                          "There is no item named 'word/document.xml' in the archive",
                          nullptr},  // a workbook without shown parts is empty text, not an error
                      BadDocumentCase{"not_utf8",
                                      {{"word/document.xml", "<a>\xff\xfe</a>"},
                                       {"xl/worksheets/sheet1.xml", "<a>\xff\xfe</a>"}},
                                      "'word/document.xml' is not valid UTF-8 text",
                                      "'xl/worksheets/sheet1.xml' is not valid UTF-8 text"},
                      BadDocumentCase{"not_well_formed",
                                      {{"word/document.xml", "<a><b></a>"},
                                       {"xl/worksheets/sheet1.xml", "<a><b></a>"}},
                                      "XML is not well-formed",
                                      "XML is not well-formed"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- saving ---

// Members of `after` equal those of `before` except the ones named in `changed`.
void expect_unchanged_except(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after,
                             const std::vector<std::string>& changed) {
  for (const auto& [name, bytes] : before) {
    if (std::find(changed.begin(), changed.end(), name) != changed.end()) continue;
    auto it = after.find(name);
    ASSERT_NE(it, after.end()) << name << " went missing";
    EXPECT_EQ(it->second, bytes) << name << " changed";
  }
  EXPECT_EQ(after.size(), before.size());
}

// An independent reader accepts the archive and the named XML parts.
void expect_readable_archive(const fs::path& archive, const std::vector<std::string>& xml_parts) {
  if (!have_command("unzip") || !have_command("xmllint")) GTEST_SKIP() << "unzip/xmllint missing";
  EXPECT_EQ(run_command("unzip -tq '" + archive.string() + "' >/dev/null"), 0);
  for (const auto& part : xml_parts)
    EXPECT_EQ(run_command("unzip -p '" + archive.string() + "' '" + part +
                          "' | xmllint --noout - 2>/dev/null"),
              0)
        << part;
}

TEST(SaveDocx, RoundTripChangesOnlyTheEditedText) {
  TempDir dir;
  auto doc = copy_office_fixture("notes.docx", dir.path());
  auto before = zip_members(doc);
  std::string text = extract_docx_content(doc.string());
  std::string edited = replace_once(text, "Quarterly notes", "Annual notes &amp; plans");

  save_docx_content(doc.string(), "Here is the edited document:\n" + edited);

  EXPECT_EQ(extract_docx_content(doc.string()), edited);
  expect_unchanged_except(before, zip_members(doc), {"word/document.xml"});
  // Stored as sent: from the declaration on, pretty-printing kept.
  EXPECT_EQ(zip_members(doc).at("word/document.xml"), edited);
  EXPECT_EQ(zip_names(doc).back(), "word/document.xml");
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"notes.docx"});
  expect_readable_archive(doc, {"word/document.xml", "word/styles.xml"});
}

TEST(SaveXlsx, OneSheetSectionReplacesOnlyThatSheet) {
  TempDir dir;
  auto book = copy_office_fixture("fruit.xlsx", dir.path());
  auto before = zip_members(book);
  auto sections = parse_multi_file_content(extract_xlsx_content(book.string()));
  std::string sheet = sections.at(1).second;  // worksheets/sheet2.xml
  ASSERT_EQ(sections.at(1).first, "worksheets/sheet2.xml");
  std::string edited = replace_once(sheet, "<v>4</v>", "<v>0</v>");  // A2 shows "Name"

  save_xlsx_content(book.string(), "=== FILE: worksheets/sheet2.xml ===\n\n" + edited);

  auto after = zip_members(book);
  expect_unchanged_except(before, after, {"xl/worksheets/sheet2.xml"});
  EXPECT_EQ(after.at("xl/worksheets/sheet2.xml"), edited);
  auto reread = parse_multi_file_content(extract_xlsx_content(book.string()));
  sections.at(1).second = edited;
  EXPECT_EQ(reread, sections);
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"fruit.xlsx"});
  expect_readable_archive(book, {"xl/worksheets/sheet2.xml", "xl/sharedStrings.xml"});

  std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  if (run_command(python + " -c 'import openpyxl' 2>/dev/null") != 0)
    GTEST_SKIP() << "openpyxl missing";
  EXPECT_EQ(run_command(python +
                        " -c \"import openpyxl,sys; wb=openpyxl.load_workbook(sys.argv[1]); "
                        "sys.exit(0 if (wb['Notes']['A2'].value, wb['Fruit']['A3'].value) "
                        "== ('Name', 'Pear') else 3)\" '" +
                        book.string() + "'"),
            0);
}

TEST(SaveXlsx, WholeDumpedTextWithOneEditKeepsEverythingElse) {
  TempDir dir;
  auto book = copy_office_fixture("fruit.xlsx", dir.path());
  auto before = zip_members(book);
  std::string text = extract_xlsx_content(book.string());
  std::string edited = replace_once(text, ">Pear<", ">Plum<");

  save_xlsx_content(book.string(), edited);

  EXPECT_EQ(extract_xlsx_content(book.string()), edited);
  auto after = zip_members(book);
  expect_unchanged_except(before, after,
                          {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml",
                           "xl/sharedStrings.xml", "xl/styles.xml"});
  // The shown parts are written after the copied members, in the text's order.
  auto names = zip_names(book);
  std::vector<std::string> tail(names.end() - 4, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml",
                                            "xl/sharedStrings.xml", "xl/styles.xml"}));

  std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  if (run_command(python + " -c 'import openpyxl' 2>/dev/null") != 0)
    GTEST_SKIP() << "openpyxl missing";
  EXPECT_EQ(run_command(python +
                        " -c \"import openpyxl,sys; wb=openpyxl.load_workbook(sys.argv[1]); "
                        "sys.exit(0 if wb.sheetnames == ['Fruit', 'Notes'] and "
                        "wb['Fruit']['A3'].value == 'Plum' and wb['Fruit']['B2'].value == 12 "
                        "else 3)\" '" +
                        book.string() + "'"),
            0);
}

TEST(SaveXlsx, TextWithoutMarkersOrWithEmptySectionsReplacesNothing) {
  TempDir dir;
  auto book = copy_office_fixture("fruit.xlsx", dir.path());
  auto before = zip_members(book);
  save_xlsx_content(book.string(), "<worksheet/>");
  save_xlsx_content(book.string(), "=== FILE: sharedStrings.xml ===\n\n   \n");
  EXPECT_EQ(zip_members(book), before);
  EXPECT_EQ(zip_names(book), zip_names(fs::path(CORVANE_TEST_DATA_DIR) / "office" / "fruit.xlsx"));
}

TEST(SaveXlsx, UnknownKeyAddsAMember) {
  TempDir dir;
  auto book = copy_office_fixture("fruit.xlsx", dir.path());
  save_xlsx_content(book.string(), "=== FILE: worksheets/sheet9.xml ===\n<worksheet/>");
  EXPECT_EQ(zip_members(book).at("xl/worksheets/sheet9.xml"), "<worksheet/>");
}

TEST(SaveDocx, ArchiveWithoutDocumentPartIsRefusedAndLeftAlone) {
  TempDir dir;
  write_zip(dir.path() / "odd.docx", {{"word/other.xml", "<o/>"}});
  std::string original = read_bytes(dir.path() / "odd.docx");
  try {
    save_docx_content((dir / "odd.docx").string(), "<w:document/>");
    ADD_FAILURE() << "saved";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to save DOCX content: Invalid DOCX: 'word/document.xml' not found");
  }
  EXPECT_EQ(read_bytes(dir.path() / "odd.docx"), original);
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"odd.docx"});
}

TEST(SaveDocx, NotAnArchiveIsRefused) {
  TempDir dir;
  write_bytes(dir.path() / "plain.docx", "hello");
  EXPECT_THROW(save_docx_content((dir / "plain.docx").string(), "<a/>"), Error);
  EXPECT_EQ(read_bytes(dir.path() / "plain.docx"), "hello");
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"plain.docx"});
}

// Text that does not parse would leave a document nobody can open, with the save reported as
// done: it is refused, naming the part and the place, and the document stays as it was.
struct MalformedSave {
  const char* fixture;
  void (*save)(const std::string&, const std::string&);
  const char* text;
  const char* error;
};

class SaveRefuses : public ::testing::TestWithParam<MalformedSave> {};

TEST_P(SaveRefuses, TextThatIsNotWellFormedXml) {
  const auto& c = GetParam();
  TempDir dir;
  auto doc = copy_office_fixture(c.fixture, dir.path());
  const std::string original = read_bytes(doc);
  try {
    c.save(doc.string(), c.text);
    ADD_FAILURE() << "saved";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), c.error);
  }
  EXPECT_EQ(read_bytes(doc), original);
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{c.fixture});
}

INSTANTIATE_TEST_SUITE_P(
    Save, SaveRefuses,
    ::testing::Values(
        MalformedSave{"notes.docx", save_docx_content,
                      "<?xml version=\"1.0\" ?>\n<w:document>\n<w:body>",
                      "Failed to save DOCX content: word/document.xml: XML is not well-formed: "
                      "Start-end tags mismatch: line 3, column 7"},
        MalformedSave{"notes.docx", save_docx_content, "plain words, no markup",
                      "Failed to save DOCX content: word/document.xml: XML is not well-formed: "
                      "text outside the document element"},
        MalformedSave{"fruit.xlsx", save_xlsx_content,
                      "=== FILE: worksheets/sheet1.xml ===\n\n<worksheet/>\n\n"
                      "=== FILE: sharedStrings.xml ===\n\n<sst><si></sst>",
                      "Failed to save Excel content: sharedStrings.xml: XML is not well-formed: "
                      "Start-end tags mismatch: line 1, column 11"}));

// Fails the save at step 0, 1, 2, ... until it succeeds; every failed attempt must leave the
// document as it was and no temporary file.
void check_failure_at_every_step(const std::string& fixture,
                                 void (*save)(const std::string&, const std::string&),
                                 const std::string& text, const char* prefix) {
  TempDir dir;
  auto doc = copy_office_fixture(fixture, dir.path());
  const std::string original = read_bytes(doc);
  for (int fail_at = 0;; ++fail_at) {
    ASSERT_LT(fail_at, 200) << "the save never succeeded";
    int step = 0;
    std::vector<std::string> steps;
    bool failed = false;
    {
      ScopedSaveStepHook fail_at_step([&](std::string_view name) {
        steps.emplace_back(name);
        if (step++ == fail_at) throw std::runtime_error("injected failure");
      });
      try {
        save(doc.string(), text);
      } catch (const Error& e) {
        failed = true;
        EXPECT_EQ(std::string(e.what()), std::string(prefix) + "injected failure");
      }
    }
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{fixture}) << "step " << fail_at;
    if (failed) {
      ASSERT_EQ(read_bytes(doc), original) << "document changed when failing at " << steps.back();
      continue;
    }
    EXPECT_NE(read_bytes(doc), original);
    EXPECT_GT(fail_at, 5);  // the loop went through every step of the save
    break;
  }
}

TEST(SaveDocx, FailureAtAnyStepLeavesTheDocumentIntact) {
  TempDir src;
  std::string text = extract_docx_content(copy_office_fixture("notes.docx", src.path()).string());
  check_failure_at_every_step("notes.docx", save_docx_content,
                              replace_once(text, "Apples", "Pears"),
                              "Failed to save DOCX content: ");
}

TEST(SaveXlsx, FailureAtAnyStepLeavesTheWorkbookIntact) {
  TempDir src;
  std::string text = extract_xlsx_content(copy_office_fixture("fruit.xlsx", src.path()).string());
  check_failure_at_every_step("fruit.xlsx", save_xlsx_content,
                              replace_once(text, ">Pear<", ">Fig<"),
                              "Failed to save Excel content: ");
}

TEST(SaveDocx, KeepsPermissionBitsAndSymbolicLinks) {
  TempDir dir;
  auto doc = copy_office_fixture("notes.docx", dir.path());
  fs::permissions(doc, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(doc, dir.path() / "link.docx");
  std::string text = extract_docx_content(doc.string());

  save_docx_content((dir / "link.docx").string(), replace_once(text, "Apples", "Pears"));

  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.docx"));
  EXPECT_NE(extract_docx_content(doc.string()).find("Pears"), std::string::npos);
  EXPECT_EQ(fs::status(doc).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"link.docx", "notes.docx"}));
}

TEST(SaveDocx, StaleTemporaryFileIsReplaced) {
  TempDir dir;
  auto doc = copy_office_fixture("notes.docx", dir.path());
  write_bytes(dir.path() / "notes.docx.tmp", "left over from a crash");
  std::string text = extract_docx_content(doc.string());
  save_docx_content(doc.string(), text);
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"notes.docx"});
}

// --- ZIP bombs ---

void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Rewrites the uncompressed size that the local and central headers declare for `member`.
void patch_declared_size(const fs::path& archive, const std::string& member, std::uint32_t size) {
  std::string bytes = read_bytes(archive);
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  int patched = 0;
  for (std::size_t i = 0; i + 46 < bytes.size(); ++i) {
    if (bytes.compare(i, 4, "PK\x03\x04") == 0) {
      std::size_t name_len = u16(i + 26);
      if (bytes.compare(i + 30, name_len, member) == 0 && name_len == member.size()) {
        put_u32(bytes, i + 22, size);
        ++patched;
      }
    } else if (bytes.compare(i, 4, "PK\x01\x02") == 0) {
      std::size_t name_len = u16(i + 28);
      if (bytes.compare(i + 46, name_len, member) == 0 && name_len == member.size()) {
        put_u32(bytes, i + 24, size);
        ++patched;
      }
    }
  }
  ASSERT_EQ(patched, 2);
  write_bytes(archive, bytes);
}

TEST(ZipBomb, DeclaredSizeBeyondTheLimitIsRefusedBeforeInflating) {
  TempDir dir;
  std::string xml = "<w:document>" + std::string(4000, ' ') + "</w:document>";
  write_zip(dir.path() / "bomb.docx", {{"word/document.xml", xml}});
  patch_declared_size(dir.path() / "bomb.docx", "word/document.xml", 65u * 1024 * 1024);
  write_zip(dir.path() / "bomb.xlsx",
            {{"xl/worksheets/a.xml", "<a/>"}, {"xl/worksheets/b.xml", xml}});
  patch_declared_size(dir.path() / "bomb.xlsx", "xl/worksheets/b.xml", 0xFFFFFFF0u);

  for (auto [path, extract] : {std::pair{"bomb.docx", &extract_docx_content},
                               std::pair{"bomb.xlsx", &extract_xlsx_content}}) {
    try {
      extract((dir / path).string());
      ADD_FAILURE() << path;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("would inflate to more than 67,108,864 bytes"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(ZipBomb, PartInflatingBeyondItsDeclaredSizeIsCutOff) {
  TempDir dir;
  std::string xml = "<w:document>" + std::string(200000, ' ') + "</w:document>";
  write_zip(dir.path() / "liar.docx", {{"word/document.xml", xml}});
  patch_declared_size(dir.path() / "liar.docx", "word/document.xml", 100);
  try {
    extract_docx_content((dir / "liar.docx").string());
    ADD_FAILURE() << "extracted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("'word/document.xml' inflates beyond its declared size"),
              std::string::npos)
        << e.what();
  }
}

// Unchanged members are copied as they are stored, never inflated: one that claims to inflate to
// 2 GiB costs nothing, and comes over byte for byte with its claim.
TEST(ZipBomb, SaveCopiesOtherMembersWithoutInflatingThem) {
  TempDir dir;
  write_zip(dir.path() / "big.docx", {{"word/document.xml", "<w:document/>"},
                                      {"word/media/huge.bin", std::string(5000, 'x')}});
  patch_declared_size(dir.path() / "big.docx", "word/media/huge.bin", 0x7FFFFFFFu);
  const StoredMember before = stored_member(dir.path() / "big.docx", "word/media/huge.bin");
  save_docx_content((dir / "big.docx").string(), "<w:document><w:p/></w:document>");
  EXPECT_EQ(stored_member(dir.path() / "big.docx", "word/media/huge.bin"), before);
  EXPECT_EQ(extract_docx_content((dir / "big.docx").string()),
            "<?xml version=\"1.0\" ?>\n<w:document>\n\t<w:p/>\n</w:document>\n");
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"big.docx"});
}

// --- documents larger than the read limit ---

TEST(SaveDocx, ADocumentLargerThanTheInflateCapIsSaved) {
  TempDir dir;
  std::string picture(70u * 1024 * 1024, '\0');
  std::uint64_t x = 88172645463325252ull;  // xorshift: incompressible, like a photo
  for (std::size_t i = 0; i + 8 <= picture.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&picture[i], &x, 8);
  }
  const std::string xml = "<w:document><w:t>Apples</w:t></w:document>";
  write_zip(dir.path() / "photos.docx",
            {{"word/document.xml", xml}, {"word/media/image1.jpeg", picture}}, true);
  picture.clear();
  picture.shrink_to_fit();
  const StoredMember before = stored_member(dir.path() / "photos.docx", "word/media/image1.jpeg");

  save_docx_content((dir / "photos.docx").string(), replace_once(xml, "Apples", "Pears"));

  EXPECT_NE(extract_docx_content((dir / "photos.docx").string()).find("Pears"), std::string::npos);
  EXPECT_EQ(stored_member(dir.path() / "photos.docx", "word/media/image1.jpeg"), before);
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"photos.docx"});
}

TEST(SaveDocx, AHardLinkedDocumentIsSavedInPlace) {
  TempDir dir;
  auto doc = copy_office_fixture("notes.docx", dir.path());
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_hard_link(doc, dir.path() / "elsewhere" / "same.docx");
  std::string text = extract_docx_content(doc.string());
  save_docx_content(doc.string(), replace_once(text, "Apples", "Pears"));
  EXPECT_NE(extract_docx_content((dir.path() / "elsewhere" / "same.docx").string()).find("Pears"),
            std::string::npos);
  EXPECT_EQ(fs::hard_link_count(doc), 2u);
  EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"elsewhere", "notes.docx"}));
}

}  // namespace
}  // namespace corvane::testing
