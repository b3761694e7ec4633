/*
 * Exercises parsing, child-path selection and writing of XML through Document and Node, judging
 * results by values, serialized text and directory contents. The load tests feed bytes from memory
 * or from files in temporary directories and compare the LoadResult, while the selection tests
 * share a fixture that parses one small document before each test. The write tests build a tree
 * downwards from CreateDocumentElement, then serialize it or save it and read it back. The failing
 * write runs in a child process, because the file-size limit it sets holds for the whole process.
 */
#include "xml/xml.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tv_test.h"

namespace {

using tv::xml::Document;
using tv::xml::LoadResult;
using tv::xml::Node;

LoadResult Load(Document& doc, std::string_view text) {
  return doc.LoadBuffer(text.data(), text.size());
}

// Binary mode keeps the bytes exact for comparison with Serialize. A file that cannot be opened
// reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Drops old content. The unnamed stream closes at the end of the statement, so the bytes are in
// the file before the caller goes on.
void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The directory must exist. Names starting with a dot are skipped, which takes "." and ".." out of
// the count.
int CountEntries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// One row of the load table. The bytes are a std::string because some rows hold zero bytes, which
// a plain C string would end at.
struct LoadCase {
  const char* name;
  std::string bytes;
  LoadResult expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in messages in place
// of the raw bytes.
void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

class XmlLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(XmlLoad, ClassifiesTheBytes) {
  Document doc;
  EXPECT_EQ(Load(doc, GetParam().bytes), GetParam().expected);
  // A root element must exist exactly when the load succeeded, so a rejected text may not leave a
  // half-built tree behind.
  EXPECT_EQ(static_cast<bool>(doc.DocumentElement()), GetParam().expected == LoadResult::kOk);
}

// Rows with zero bytes give their length, or the string would stop at the first zero: the UTF-16
// row is 2 bytes of mark plus 4 characters of 2 bytes, 10 in all. The names become part of the
// test names, so they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(
    Bytes, XmlLoad,
    testing::Values(
        LoadCase{"Element", "<a>1</a>", LoadResult::kOk},
        LoadCase{"Utf8Bom", "\xEF\xBB\xBF<a>1</a>", LoadResult::kOk},
        LoadCase{"Utf16LeBom", std::string("\xFF\xFE<\0a\0/\0>\0", 10), LoadResult::kOk},
        LoadCase{"Empty", "", LoadResult::kNotXml},
        LoadCase{"OnlyDeclaration", "<?xml version=\"1.0\"?>", LoadResult::kNotXml},
        LoadCase{"IniText", "[Camera]\r\nManufacturer=ABC\r\n", LoadResult::kNotXml},
        LoadCase{"Unclosed", "<a><b></a>", LoadResult::kNotXml},
        LoadCase{"Binary", std::string("\x00\x01\xFF\xFE\x80<\x00", 7), LoadResult::kNotXml}),
    [](const auto& info) { return info.param.name; });

TEST(Xml, MissingFileIsAReadError) {
  Document doc;
  EXPECT_EQ(doc.LoadFile(tv::test::MakeTempDir() + "/none.xml"), LoadResult::kReadError);
  // A directory given as the file must fail like a missing file, not as text that is not XML.
  EXPECT_EQ(doc.LoadFile(tv::test::MakeTempDir()), LoadResult::kReadError);
}

TEST(Xml, AFileBeyondTheLimitIsAReadError) {
  const std::string path = tv::test::MakeTempDir() + "/a.xml";
  WriteFile(path, "<a>1</a>");
  Document doc;
  // The limit is inclusive: the text is 8 bytes long, so 8 lets it through and 7 does not.
  EXPECT_EQ(doc.LoadFile(path, 8), LoadResult::kOk);
  EXPECT_EQ(doc.LoadFile(path, 7), LoadResult::kReadError);
  EXPECT_FALSE(doc.DocumentElement());  // nothing left of the earlier load
}

TEST(Xml, DtdEntitiesAreNotExpanded) {
  // A document that would grow by entity expansion, or reach outside, is read
  // without expanding anything but the predefined entities.
  Document doc;
  ASSERT_EQ(Load(doc,
                 "<!DOCTYPE a [<!ENTITY x \"xxxxxxxxxx\"><!ENTITY y \"&x;&x;&x;&x;\">"
                 "<!ENTITY f SYSTEM \"file:///etc/passwd\">]>"
                 "<a><b>&y;</b><c>&f;</c><d>&lt;&amp;&#65;</d></a>"),
            LoadResult::kOk);
  Node root = doc.DocumentElement();
  // Expanded, this would be 40 characters: four times the ten of the inner entity. The reference
  // must come back as written.
  EXPECT_EQ(root.SelectSingleNode("b").Value(), "&y;");
  EXPECT_EQ(root.SelectSingleNode("c").Value(), "&f;");
  // Character references are resolved too, so "&#65;" becomes "A".
  EXPECT_EQ(root.SelectSingleNode("d").Value(), "<&A");
}

// Keeps the document as a member beside the root taken from it, so both live for the whole test. A
// failed ASSERT in SetUp skips the test body.
class XmlSelect : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Load(doc_,
                   "<R v='9'><P><W>1</W><W>2</W></P>"
                   "<T><D id='2'>b</D><D id='1'>a</D><D id='01'>c</D></T>"
                   "<M>x<N>y</N>z</M><E/></R>"),
              LoadResult::kOk);
    root_ = doc_.DocumentElement();
  }
  Document doc_;
  Node root_;
};

TEST_F(XmlSelect, ChildPathsPredicatesAndAttributes) {
  EXPECT_EQ(root_.Name(), "R");
  EXPECT_EQ(root_.SelectSingleNode("P/W").Value(), "1");  // first in document order
  // The element with id 2 stands first in T, so taking the first D would give "b". The "01" equals
  // 1 as a number but comes later, so "a" is the answer either way.
  EXPECT_EQ(root_.SelectSingleNode("T/D[@id=1]").Value(), "a");
  EXPECT_EQ(root_.SelectSingleNode("T/D[@id=2]").Value(), "b");
  EXPECT_EQ(root_.SelectSingleNode("@v").Value(), "9");
  EXPECT_TRUE(root_.SelectSingleNode("@v").IsAttribute());
  Node t = root_.SelectSingleNode("T");
  // The path starts at the node it is called on, here T, not at the root.
  EXPECT_EQ(t.SelectSingleNode("D[@id=2]").Value(), "b");
}

TEST_F(XmlSelect, ValueIsAllDescendantText) {
  EXPECT_EQ(root_.SelectSingleNode("M").Value(), "xyz");
  // A missing node also has an empty value, so the element's existence is checked first.
  ASSERT_TRUE(root_.SelectSingleNode("E"));
  EXPECT_EQ(root_.SelectSingleNode("E").Value(), "");
}

TEST_F(XmlSelect, NothingForMissingOrInvalidPaths) {
  EXPECT_FALSE(root_.SelectSingleNode("Q"));
  EXPECT_FALSE(root_.SelectSingleNode("T/D[@id=3]"));
  // A malformed or empty path gives an empty node, the same answer as a path without a match.
  EXPECT_FALSE(root_.SelectSingleNode("T/D[@id="));
  EXPECT_FALSE(root_.SelectSingleNode(""));
  EXPECT_FALSE(Node().SelectSingleNode("P"));
  EXPECT_EQ(Node().Value(), "");
}

TEST(XmlWrite, OneDeclarationAndIndentedElements) {
  Document doc;
  Node root = doc.CreateDocumentElement("Root");
  root.SetAttribute("major", "3");
  root.SetAttribute("minor", "2");
  Node box = root.AppendElement("Box");
  box.AppendElement("Item").SetText("a<b&c");
  Node item = box.AppendElement("Item");
  item.SetAttribute("id", "2");
  item.SetText("x");
  root.AppendElement("Empty");
  // A document has one root. The refused second one must leave no trace in the text compared
  // below.
  EXPECT_FALSE(doc.CreateDocumentElement("Second"));

  // Elements with child elements spread over indented lines, while one with text stays on a single
  // line, since added white space would become part of its value.
  EXPECT_EQ(doc.Serialize(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<Root major=\"3\" minor=\"2\">\n"
            "\t<Box>\n"
            "\t\t<Item>a&lt;b&amp;c</Item>\n"
            "\t\t<Item id=\"2\">x</Item>\n"
            "\t</Box>\n"
            "\t<Empty />\n"
            "</Root>\n");
}

TEST(XmlWrite, WrittenDocumentLoadsBack) {
  Document doc;
  Node root = doc.CreateDocumentElement("R");
  root.AppendElement("T").SetText("  spaced \xC3\xA4\xE2\x82\xAC ");
  // An XML parser turns a bare "\r" or "\r\n" into "\n" on reading, so these survive only if the
  // writer escapes the carriage return.
  root.AppendElement("L").SetText("a\r\nb\rc\n");
  root.SetAttribute("v", "x\ry");
  std::string path = tv::test::MakeTempDir() + "/f.xml";
  ASSERT_TRUE(doc.SaveFile(path));

  Document back;
  ASSERT_EQ(back.LoadFile(path), LoadResult::kOk);
  EXPECT_EQ(back.DocumentElement().SelectSingleNode("T").Value(), "  spaced \xC3\xA4\xE2\x82\xAC ");
  EXPECT_EQ(back.DocumentElement().SelectSingleNode("L").Value(), "a\r\nb\rc\n");
  EXPECT_EQ(back.DocumentElement().SelectSingleNode("@v").Value(), "x\ry");
}

TEST(XmlWrite, SaveReplacesWholeFileAndLeavesNoTemporary) {
  std::string dir = tv::test::MakeTempDir();
  std::string path = dir + "/f.xml";
  // The old content is far longer than the new, so a save that overwrote without truncating would
  // leave a tail of z's.
  WriteFile(path, std::string(10000, 'z'));
  Document doc;
  doc.CreateDocumentElement("R");
  ASSERT_TRUE(doc.SaveFile(path));
  EXPECT_EQ(ReadFile(path), doc.Serialize());
  EXPECT_EQ(CountEntries(dir), 1);
}

TEST(XmlWrite, SaveIntoMissingDirectoryFails) {
  Document doc;
  doc.CreateDocumentElement("R");
  EXPECT_FALSE(doc.SaveFile(tv::test::MakeTempDir() + "/no/such/f.xml"));
  EXPECT_FALSE(doc.SaveFile(""));
}

TEST(XmlWrite, SaveOverADirectoryFailsAndLeavesNoTemporary) {
  std::string dir = tv::test::MakeTempDir();
  std::string sub = dir + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  Document doc;
  doc.CreateDocumentElement("R");
  EXPECT_FALSE(doc.SaveFile(sub));
  // The one entry left is the directory "sub" itself.
  EXPECT_EQ(CountEntries(dir), 1);
}

// Runs in a child process: a file-size limit makes the write fail half-way.
TV_CHILD_MAIN(xml_save_over_limit) {
  // The default action of this signal ends the process. Ignored, the write past the limit returns
  // an error that SaveFile can report.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{64, 64};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  Document doc;
  Node root = doc.CreateDocumentElement("R");
  // Each item takes about 25 bytes, so the text of some 1250 bytes runs far past the limit of 64.
  for (int i = 0; i < 50; ++i) root.AppendElement("Item").SetText("0123456789");
  // The exit code is 0 when the save failed as wanted, 1 when it succeeded and 2 when the limit
  // could not be set.
  return doc.SaveFile(args.at(0)) ? 1 : 0;
}

TEST(XmlWrite, FailedWriteKeepsTheOldFile) {
  std::string dir = tv::test::MakeTempDir();
  std::string path = dir + "/f.xml";
  const std::string good = "<good/>\n";
  WriteFile(path, good);
  pid_t child = tv::test::StartChild("xml_save_over_limit", {path});
  ASSERT_GT(child, 0);
  EXPECT_EQ(tv::test::WaitChild(child), 0);
  // The old bytes must be intact, so the failed write cannot have gone directly into the target
  // file.
  EXPECT_EQ(ReadFile(path), good);
  EXPECT_EQ(CountEntries(dir), 1);
}

}  // namespace
