#pragma once
// A strict reader for YAML configuration files: the first document as a tree
// that keeps every key with its line, and a decoder that fills plain structs
// from it, collecting every problem with its line instead of stopping at the
// first. Knows nothing of what it decodes: the caller gives the fields.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::app::yaml {

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  enum class Kind { Null, Scalar, List, Record };
  Kind kind = Kind::Null;
  int line = 0;        // counted from 1; a value left out has its key's
  bool plain = false;  // a scalar without quotes or text tag, so it may be a number
  std::string value;
  std::vector<NodePtr> children;  // list items, or a record's keys and values in turns
};

// The first document of `content`; nullptr for a text without one (empty, or
// comments only). Fails with "line N: syntax error: ..." (or without the line
// where the parser gives none). Aliases are shared, never copied.
std::expected<NodePtr, std::string> ParseDocument(const std::string& content);

// Fills values from nodes; a node of the wrong kind or an unknown or repeated
// key is a problem, recorded as "line N: ..." in document order, and decoding
// goes on. Null leaves a value as it was.
class Decoder {
 public:
  struct Field {
    std::string_view key;
    std::function<void(const Node&)> decode;
  };

  const std::vector<std::string>& problems() const { return problems_; }

  // A record of `type` (the name problems give) with exactly these fields.
  void record(const Node& node, std::string_view type, std::span<const Field> fields);
  // A plain scalar as a 64-bit integer: decimal, 0x hex or 0o octal; a number
  // with a fraction or exponent is cut toward zero.
  void integer(const Node& node, std::int64_t& out);
  void text(const Node& node, std::string& out);
  // A plain true or false, in any of the cases YAML allows.
  void boolean(const Node& node, bool& out);
  // A record of `type` whose keys are free: `decode` gets each scalar key's
  // text and its value in document order; a key that stands twice is a problem.
  void entries(
      const Node& node, std::string_view type,
      const std::function<void(const Node& key, std::string_view name, const Node& value)>& decode);
  // A value of the right kind that cannot be used, for the reason `text`.
  void invalid(const Node& node, std::string text) { problem(node.line, std::move(text)); }

  // Null leaves an optional absent; anything else makes it present.
  template <typename T, typename Decode>
  void optional(const Node& node, std::optional<T>& out, Decode decode) {
    if (node.kind == Node::Kind::Null) return;
    T value{};
    (this->*decode)(node, value);
    out = std::move(value);
  }

  template <typename T, typename Decode>
  void list(const Node& node, std::optional<std::vector<T>>& out, Decode decodeItem) {
    if (node.kind == Node::Kind::Null) return;
    if (node.kind != Node::Kind::List) return wrongKind(node, "a list");
    out.emplace();
    for (const NodePtr& item : node.children)
      decodeItem(*item, out->emplace_back());
  }

 private:
  void wrongKind(const Node& node, std::string_view wanted);
  void problem(int line, std::string text);

  std::vector<std::string> problems_;
};

}  // namespace quillon::app::yaml
