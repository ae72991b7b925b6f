/*
 * Turns configuration text into a tree of nodes with line numbers, then fills the caller's
 * variables from that tree. ParseDocument feeds yaml-cpp's events to a TreeBuilder, which stacks
 * the lists and records still open and yields the root. The caller checks the root for null and
 * passes the node to a Decoder, whose callbacks lead down from records and lists to scalars. A
 * syntax error ends parsing with one message, whereas a decoding problem is only appended to the
 * Decoder's list and the remaining nodes are still read.
 */
#include "app/strict_yaml.hpp"

#include <locale.h>
#include <stdlib.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "util/quote.hpp"

namespace quillon::app::yaml {

namespace {

// ---- the document as a tree -----------------------------------------------------

struct SyntaxError {
  int line;  // 0 when the parser gave no position
  std::string message;
};

int lineOf(const YAML::Mark& mark) {
  return mark.is_null() ? 0 : mark.line + 1;
}

// Builds the tree of the first document from the parser's events. Unlike the
// parser's own node API, this keeps every key of a mapping with its line, so
// repeated keys can be reported.
class TreeBuilder final : public YAML::EventHandler {
 public:
  NodePtr root() const { return root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto node = std::make_shared<Node>();
    node->line = lineOf(mark);
    // A value left out ("key:") is marked where the next token starts; it
    // stands on its key's line.
    if (!open_.empty() && open_.back().node->kind == Node::Kind::Record &&
        open_.back().node->children.size() % 2 == 1)
      node->line = open_.back().node->children.back()->line;
    finish(std::move(node), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // Anchors are registered when their node is complete, so an alias inside
    // its own anchored node (a cycle) finds nothing here.
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end())
      throw SyntaxError{lineOf(mark), "alias refers to a node that contains it"};
    // The alias puts the anchored node itself into the tree, so that node keeps the line of its
    // definition. The 0 means no anchor, as the node is registered already.
    finish(found->second, 0);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    auto node = std::make_shared<Node>();
    node->line = lineOf(mark);
    // The node keeps its default kind, Null, and the scalar's text is dropped.
    if (tag == "tag:yaml.org,2002:null") {
      finish(std::move(node), anchor);
      return;
    }
    node->kind = Node::Kind::Scalar;
    // "?" marks a plain scalar; quoted and block scalars and !!str are text.
    node->plain = tag == "?" || tag == "tag:yaml.org,2002:int" ||
                  tag == "tag:yaml.org,2002:float" || tag == "tag:yaml.org,2002:bool";
    node->value = value;
    finish(std::move(node), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Node::Kind::List, mark, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Node::Kind::Record, mark, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  // A list or record whose end event has not arrived yet. The end events carry no arguments, so
  // the anchor from the start event has to wait here.
  struct Open {
    std::shared_ptr<Node> node;
    YAML::anchor_t anchor;
  };

  void open(Node::Kind kind, const YAML::Mark& mark, YAML::anchor_t anchor) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->line = lineOf(mark);
    open_.push_back({std::move(node), anchor});
  }

  void close() {
    Open done = std::move(open_.back());
    // Popped before finish runs, so that the back of the stack is the parent, or the stack is
    // empty for the root. For "a: [1, 2]" the list collects 1 and 2, is popped, and then becomes
    // the second child of the record, after the key "a".
    open_.pop_back();
    finish(std::move(done.node), done.anchor);
  }

  // Takes a complete node: a scalar at once, a list or record at its end event. In a record, keys
  // and values both arrive here and simply alternate among the children.
  void finish(NodePtr node, YAML::anchor_t anchor) {
    if (anchor != 0) anchors_[anchor] = node;
    if (open_.empty())
      root_ = std::move(node);
    else
      open_.back().node->children.push_back(std::move(node));
  }

  std::vector<Open> open_;
  std::unordered_map<YAML::anchor_t, NodePtr> anchors_;
  // Stays null when the document events bring no node.
  NodePtr root_;
};

// Parses the first document; nullptr for a file without one (empty, or comments only).
NodePtr parseDocument(const std::string& content) {
  std::istringstream input{content};
  YAML::Parser parser{input};
  TreeBuilder builder;
  try {
    parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& e) {
    // Gives the parser's exceptions the same form as the error OnAlias throws, which passes
    // through this handler untouched, so ParseDocument has one type to catch.
    throw SyntaxError{lineOf(e.mark), e.msg};
  }
  return builder.root();
}

// ---- scalars --------------------------------------------------------------------

bool isBoolean(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

bool isDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (const char c : s) {
    // The cast matters: isxdigit is undefined for a negative char, which a byte above 127 may be.
    // The other branch works for bases up to 10.
    const bool digit =
        base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c < '0' + base;
    if (!digit) return false;
  }
  return true;
}

// [-+]? ( .digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
bool isDecimalFraction(std::string_view s) {
  std::size_t i = 0;
  // Moves i past a run of digits and tells whether there was at least one.
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  const bool whole = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    // digits() must stand first, because it also moves past the fraction. So "5." and ".5" pass,
    // while a lone "." fails.
    if (!digits() && !whole) return false;
  } else if (!whole) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

bool isInfinityOrNaN(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN";
}

// OutOfRange still means that the text is a number, which lets the messages tell a number too
// large from text that is none.
enum class IntegerParse { Ok, NotANumber, OutOfRange };

// A plain scalar as a 64-bit integer: decimal, 0x hex or 0o octal; a number
// with a fraction or exponent is cut toward zero.
IntegerParse parseInteger(std::string_view s, std::int64_t& out) {
  auto whole = [&](std::string_view digits, int base, bool negative) {
    std::uint64_t magnitude = 0;
    const auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    // The callers pass checked digits only, so what fails here is a number beyond 64 bits.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return IntegerParse::OutOfRange;
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
    // refused without. The subtraction from 0 is done unsigned, where it wraps instead of
    // overflowing.
    if (magnitude > (negative ? limit : limit - 1)) return IntegerParse::OutOfRange;
    out =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return IntegerParse::Ok;
  };

  // The prefix is recognised only without a sign, so "-0x10" falls through to the decimal checks
  // and ends as NotANumber.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    const int base = s[1] == 'x' ? 16 : 8;
    return isDigits(s.substr(2), base) ? whole(s.substr(2), base, false) : IntegerParse::NotANumber;
  }
  const bool negative = !s.empty() && s[0] == '-';
  const std::string_view unsigned_ = !s.empty() && (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  if (isDigits(unsigned_, 10)) return whole(unsigned_, 10, negative);
  if (!isDecimalFraction(s) && !isInfinityOrNaN(s)) return IntegerParse::NotANumber;
  if (isInfinityOrNaN(s)) return IntegerParse::OutOfRange;

  // The C locale whatever the process has set, so '.' is always the decimal
  // point. A value too small to represent comes back as (nearly) zero and cuts to 0.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod needs a terminating null, which a string_view does not promise.
  const std::string text{s};
  const double parsed = cLocale != locale_t{} ? ::strtod_l(text.c_str(), nullptr, cLocale)
                                              : std::strtod(text.c_str(), nullptr);
  // Cut before the range check: "1.9e1" gives 19 and "-1.5" gives -1. A number too large for a
  // double comes back infinite and is refused below.
  const double value = std::trunc(parsed);
  // 2^63 is exact as a double; every double below it in magnitude fits.
  constexpr double bound = 9223372036854775808.0;
  if (!std::isfinite(value) || value >= bound || value < -bound) return IntegerParse::OutOfRange;
  out = static_cast<std::int64_t>(value);
  return IntegerParse::Ok;
}

// A number out of range counts too, so describe calls it a number and not text.
bool looksNumeric(std::string_view s) {
  std::int64_t ignored = 0;
  return parseInteger(s, ignored) != IntegerParse::NotANumber;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::List:
      return "a list";
    case Node::Kind::Record:
      return "a record";
    case Node::Kind::Scalar:
      break;
  }
  // Only plain scalars are examined, so a quoted "true" or "12" is described as text.
  if (node.plain && isBoolean(node.value)) return fmt::format("boolean {}", node.value);
  if (node.plain && looksNumeric(node.value)) return fmt::format("number {}", node.value);
  return fmt::format("text {}", util::Quote(node.value));
}

}  // namespace

std::expected<NodePtr, std::string> ParseDocument(const std::string& content) {
  try {
    return parseDocument(content);
  } catch (const SyntaxError& e) {
    if (e.line == 0) return std::unexpected(fmt::format("syntax error: {}", e.message));
    return std::unexpected(fmt::format("line {}: syntax error: {}", e.line, e.message));
  }
}

void Decoder::record(const Node& node, std::string_view type, std::span<const Field> fields) {
  if (node.kind == Node::Kind::Null) return;
  if (node.kind != Node::Kind::Record) return wrongKind(node, "a record");
  // One flag per field, fresh for each record, so two records of the same type in a list do not
  // clash.
  std::vector<bool> set(fields.size(), false);
  for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
    const Node& key = *node.children[i];
    if (key.kind == Node::Kind::List || key.kind == Node::Kind::Record) {
      problem(key.line, fmt::format("{} cannot name a field of type {}", describe(key), type));
      continue;
    }
    // A null key has lost its spelling, so it is looked up and reported under the name "null".
    const std::string_view name =
        key.kind == Node::Kind::Null ? std::string_view{"null"} : std::string_view{key.value};
    std::size_t f = 0;
    while (f < fields.size() && fields[f].key != name)
      ++f;
    if (f == fields.size()) {
      problem(key.line, fmt::format("field {} not found in type {}", name, type));
    } else if (set[f]) {
      // The first value stands; the repeated one is not decoded at all.
      problem(key.line, fmt::format("field {} already set in type {}", name, type));
    } else {
      set[f] = true;
      fields[f].decode(*node.children[i + 1]);
    }
  }
}

void Decoder::entries(
    const Node& node, std::string_view type,
    const std::function<void(const Node& key, std::string_view name, const Node& value)>& decode) {
  if (node.kind == Node::Kind::Null) return;
  if (node.kind != Node::Kind::Record) return wrongKind(node, "a record");
  // Views into the nodes' own text, valid because the tree outlives this call.
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
    const Node& key = *node.children[i];
    if (key.kind == Node::Kind::List || key.kind == Node::Kind::Record) {
      problem(key.line, fmt::format("{} cannot be a key of {}", describe(key), type));
      continue;
    }
    const std::string_view name = key.value;
    if (std::ranges::find(seen, name) != seen.end()) {
      problem(key.line, fmt::format("key {} already set in {}", util::Quote(name), type));
      continue;
    }
    // Noted before decoding, so a key whose value turns out unusable still counts as taken.
    seen.push_back(name);
    decode(key, name, *node.children[i + 1]);
  }
}

void Decoder::integer(const Node& node, std::int64_t& out) {
  if (node.kind == Node::Kind::Null) return;
  // A quoted number is text and is refused here, although its digits would parse.
  if (node.kind != Node::Kind::Scalar || !node.plain) return wrongKind(node, "an integer");
  switch (parseInteger(node.value, out)) {
    case IntegerParse::Ok:
      return;
    case IntegerParse::NotANumber:
      return wrongKind(node, "an integer");
    case IntegerParse::OutOfRange:
      return problem(node.line,
                     fmt::format("number {} is out of range for an integer", node.value));
  }
}

void Decoder::text(const Node& node, std::string& out) {
  if (node.kind == Node::Kind::Null) return;
  if (node.kind != Node::Kind::Scalar) return wrongKind(node, "text");
  // Plain scalars are taken as spelled: 1.10 stays "1.10" and true stays "true".
  out = node.value;
}

void Decoder::boolean(const Node& node, bool& out) {
  if (node.kind == Node::Kind::Null) return;
  if (node.kind != Node::Kind::Scalar || !node.plain || !isBoolean(node.value)) {
    return wrongKind(node, "a boolean");
  }
  // isBoolean admitted only six spellings, so the first letter decides. Others, such as "yes",
  // were refused above.
  out = node.value[0] == 't' || node.value[0] == 'T';
}

void Decoder::wrongKind(const Node& node, std::string_view wanted) {
  problem(node.line, fmt::format("cannot use {} as {}", describe(node), wanted));
}

void Decoder::problem(int line, std::string text) {
  problems_.push_back(fmt::format("line {}: {}", line, text));
}

}  // namespace quillon::app::yaml
