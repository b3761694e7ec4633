// XML documents for the camera-file code: load a file or a buffer, select nodes
// by XPath (child paths, `[@id=n]` predicates, attributes), read a node's value
// as text, build a tree and write it as indented UTF-8 with a standalone
// declaration.
//
// No DTD processing: a document type declaration is skipped, and only the five
// predefined entities and character references are expanded.
//
// Thread-safety: a Document and its Nodes are thread-bound; separate documents
// may be used on separate threads (reentrant).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pugi {
class xml_document;
struct xml_node_struct;
struct xml_attribute_struct;
}  // namespace pugi

namespace tv::xml {

enum class LoadResult {
  kOk,
  kNotXml,     // the bytes are not a well-formed document with a root element
  kReadError,  // the file could not be opened or read
};

// An element or an attribute of a Document, or nothing (false in a condition).
// Valid as long as its Document lives and the node is not removed.
class Node {
 public:
  Node() = default;

  explicit operator bool() const { return element_ != nullptr || attribute_ != nullptr; }
  bool IsAttribute() const { return attribute_ != nullptr; }
  std::string Name() const;

  // The first node, in document order, that the XPath expression selects with
  // this node as context; nothing when none matches or the expression is invalid.
  Node SelectSingleNode(std::string_view xpath) const;

  // The node's value: an element's text (all its descendant text, concatenated),
  // an attribute's value; empty for nothing.
  std::string Value() const;

  // Building; all of these do nothing on an attribute or on nothing.
  Node AppendElement(std::string_view name);
  void SetAttribute(std::string_view name, std::string_view value);
  void SetText(std::string_view text);

 private:
  friend class Document;
  explicit Node(pugi::xml_node_struct* element) : element_(element) {}
  explicit Node(pugi::xml_attribute_struct* attribute) : attribute_(attribute) {}

  pugi::xml_node_struct* element_ = nullptr;
  pugi::xml_attribute_struct* attribute_ = nullptr;
};

struct WriteOptions {
  std::string indent = "\t";
  bool standalone = true;  // standalone="yes" in the declaration
};

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Replaces the content. Path is a file-system path (UTF-8). A file of more than
  // maxBytes bytes is a read error, found before it is read whole.
  LoadResult LoadFile(const std::string& path, size_t maxBytes = SIZE_MAX);
  LoadResult LoadBuffer(const void* data, size_t size);

  // The root element; nothing for an empty document.
  Node DocumentElement() const;
  // Makes the root element of an empty document; nothing when one exists.
  Node CreateDocumentElement(std::string_view name);

  // The whole document: one declaration (version 1.0, UTF-8, standalone as
  // asked), then each element on a line of its own, children one indent deeper.
  std::string Serialize(const WriteOptions& options = {}) const;

  // Writes Serialize() into a new file beside `path` and renames it over `path`,
  // so `path` holds either its old content or the whole new document, never a
  // part. Returns false (and leaves `path` as it was) on any failure.
  bool SaveFile(const std::string& path, const WriteOptions& options = {}) const;

 private:
  std::unique_ptr<pugi::xml_document> doc_;
};

// Writes `bytes` to `path` through a temporary file and a rename, as SaveFile does.
bool ReplaceFileContent(const std::string& path, std::string_view bytes);

}  // namespace tv::xml
