/*
 * Loads, queries, edits and saves XML trees on top of pugixml. A file is read into memory under a
 * size limit and parsed by LoadBuffer, the one place where a tree is built from bytes. Nodes hold
 * bare pointers into that tree and are wrapped in a pugixml handle for each operation, so both
 * load methods, which reset the tree first, invalidate the Nodes taken earlier. Saving goes the
 * other way: the tree becomes a string, and the string goes to a temporary file that is renamed
 * over the target.
 */
#include "xml/xml.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <pugixml.hpp>

namespace tv::xml {
namespace {

// Default parsing without DOCTYPE nodes; custom entities are never expanded by
// pugixml, so a document cannot pull in outside content or grow by expansion.
constexpr unsigned kParseOptions = pugi::parse_default & ~pugi::parse_doctype;

// Running out of memory and internal errors count as read errors, because they say nothing about
// whether the bytes are well formed. Other parse failures mean the content is not XML.
LoadResult ResultOf(const pugi::xml_document& doc, const pugi::xml_parse_result& r) {
  switch (r.status) {
    case pugi::status_ok:
      return doc.document_element() ? LoadResult::kOk : LoadResult::kNotXml;
    case pugi::status_file_not_found:
    case pugi::status_io_error:
    case pugi::status_out_of_memory:
    case pugi::status_internal_error:
      return LoadResult::kReadError;
    default:
      return LoadResult::kNotXml;
  }
}

// Walks the children depth first, so text comes out in document order: x, then a child element
// holding y, then z gives "xyz". Comments and processing instructions add nothing. Recursion goes
// as deep as the elements nest.
void AppendDescendantText(pugi::xml_node node, std::string* out) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      out->append(child.value());
    else if (child.type() == pugi::node_element)
      AppendDescendantText(child, out);
  }
}

class StringWriter : public pugi::xml_writer {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  void write(const void* data, size_t size) override {
    out_->append(static_cast<const char*>(data), size);
  }

 private:
  std::string* out_;
};

// write() may take only part of the data, so the loop drops what was taken and goes on: if 4 of 10
// bytes go out, the next call gets the other 6. An interrupted call is repeated with the same
// bytes.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string Node::Name() const {
  if (attribute_) return pugi::xml_attribute(attribute_).name();
  if (element_) return pugi::xml_node(element_).name();
  return {};
}

// The expression is copied into a std::string because pugixml needs a terminated one. A match that
// is neither an attribute nor an element, such as a text node, gives nothing, since a Node can't
// hold it. Exceptions for a bad expression or lack of memory end here as nothing too.
Node Node::SelectSingleNode(std::string_view xpath) const {
  if (!element_) return {};
  try {
    pugi::xpath_node found = pugi::xml_node(element_).select_node(std::string(xpath).c_str());
    if (found.attribute()) return Node(found.attribute().internal_object());
    if (found.node() && found.node().type() == pugi::node_element)
      return Node(found.node().internal_object());
  } catch (const pugi::xpath_exception&) {
  } catch (const std::bad_alloc&) {
  }
  return {};
}

std::string Node::Value() const {
  if (attribute_) return pugi::xml_attribute(attribute_).value();
  std::string text;
  if (element_) AppendDescendantText(pugi::xml_node(element_), &text);
  return text;
}

Node Node::AppendElement(std::string_view name) {
  if (!element_) return {};
  pugi::xml_node child = pugi::xml_node(element_).append_child(std::string(name).c_str());
  return child ? Node(child.internal_object()) : Node();
}

void Node::SetAttribute(std::string_view name, std::string_view value) {
  if (!element_) return;
  pugi::xml_node node(element_);
  std::string n(name);
  pugi::xml_attribute a = node.attribute(n.c_str());
  // An existing attribute is reused and its value replaced, so setting a name twice does not make
  // a duplicate.
  if (!a) a = node.append_attribute(n.c_str());
  a.set_value(std::string(value).c_str());
}

// Removes all children, elements as well as text, so Nodes that point below this element become
// invalid. Empty text leaves the element with no children.
void Node::SetText(std::string_view text) {
  if (!element_) return;
  pugi::xml_node node(element_);
  while (node.first_child()) node.remove_child(node.first_child());
  if (!text.empty()) node.append_child(pugi::node_pcdata).set_value(std::string(text).c_str());
}

Document::Document() : doc_(std::make_unique<pugi::xml_document>()) {}
Document::~Document() = default;

LoadResult Document::LoadFile(const std::string& path, size_t maxBytes) {
  doc_->reset();
  // Read here rather than through pugixml, which would size its buffer from
  // whatever a directory or a device reports as its length.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The tree was reset above, so a failed load leaves an empty document, not the previous one.
  if (fd < 0) return LoadResult::kReadError;
  std::string bytes;
  struct stat st;
  // Checks the open descriptor, not the path, so the file examined is the one read. A size equal
  // to maxBytes still passes.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) <= maxBytes;
  try {
    char buf[65536];
    while (ok) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Zero is the end of the file and counts as success; a negative result is a read error.
        ok = n == 0;
        break;
      }
      // The limit is tested after each append, so the buffer can pass maxBytes by at most one
      // chunk of 65536 bytes.
      bytes.append(buf, static_cast<size_t>(n));
      ok = bytes.size() <= maxBytes;  // it grew since fstat
    }
  } catch (const std::bad_alloc&) {
    // Caught here so that the descriptor is still closed below.
    ok = false;
  }
  ::close(fd);
  if (!ok) return LoadResult::kReadError;
  return LoadBuffer(bytes.data(), bytes.size());
}

LoadResult Document::LoadBuffer(const void* data, size_t size) {
  doc_->reset();
  // load_buffer parses a copy, so the caller may free its bytes afterwards, as LoadFile does on
  // return.
  LoadResult r = ResultOf(*doc_, doc_->load_buffer(data, size, kParseOptions, pugi::encoding_auto));
  if (r != LoadResult::kOk) doc_->reset();  // no partial tree after a failed load
  return r;
}

Node Document::DocumentElement() const {
  pugi::xml_node root = doc_->document_element();
  return root ? Node(root.internal_object()) : Node();
}

Node Document::CreateDocumentElement(std::string_view name) {
  // Keeps the document to a single root element.
  if (doc_->document_element()) return {};
  pugi::xml_node root = doc_->append_child(std::string(name).c_str());
  return root ? Node(root.internal_object()) : Node();
}

std::string Document::Serialize(const WriteOptions& options) const {
  // The declaration is the writer's, never one that a caller put into the tree.
  pugi::xml_document out;
  // Built in a separate document, so the caller's tree stays unchanged. Since a declaration is
  // present, pugixml's save does not add its own.
  pugi::xml_node decl = out.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  if (options.standalone) decl.append_attribute("standalone") = "yes";
  for (pugi::xml_node n = doc_->first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_declaration) continue;
    out.append_copy(n);
  }
  std::string text;
  StringWriter writer(&text);
  out.save(writer, options.indent.c_str(), pugi::format_indent, pugi::encoding_utf8);
  // A raw carriage return would come back as a line feed (end-of-line handling
  // of every XML reader); the writer's own line breaks are line feeds, so every
  // CR in the output belongs to a value and is written as a reference.
  std::string escaped;
  // Only a starting size: each carriage return grows from one character to five.
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\r')
      escaped += "&#13;";
    else
      escaped += c;
  }
  return escaped;
}

bool Document::SaveFile(const std::string& path, const WriteOptions& options) const {
  std::string bytes;
  try {
    bytes = Serialize(options);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return ReplaceFileContent(path, bytes);
}

bool ReplaceFileContent(const std::string& path, std::string_view bytes) {
  if (path.empty()) return false;
  // Shared by all threads, so that with the process id it gives each call its own name: process 7
  // saving a.xml may use a.xml.7.0.tmp. O_EXCL refuses a name already on disk, and the next
  // attempt takes the next number, up to 100 tries.
  static std::atomic<unsigned> counter{0};
  int fd = -1;
  std::string temp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%d.%u.tmp", static_cast<int>(::getpid()),
                  counter.fetch_add(1));
    temp = path + suffix;
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // Synced before the rename, so the target name does not come to stand for data that has not
  // reached the disk.
  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  // close() comes first in the expression so that it runs even after a failed write; its own
  // failure also stops the rename.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace tv::xml
