/*
 * Parses formula text into a flat vector of nodes by recursive descent, then evaluates that tree
 * recursively. FormulaParser holds a view of the text, a cursor and a depth counter. It appends
 * each node to the Formula's nodes_ only after that node's children are built, so children sit at
 * lower indices than their parent and the root comes last. Nodes name their children by index: a,
 * b and c, or args for min, max and hypot. eval walks them from root_. Parse errors throw
 * FormulaError with a 1-based position. Out-of-domain input such as sqrt(-1) or 1/0 evaluates to
 * NaN or an infinity.
 */
#include "engine/builders/formula.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>

namespace q::builders {

// Node kinds. Sin through Gamma must stay one contiguous run, because isUnary tests that range to
// send a node to eval's one-argument switch.
enum class Formula::Op : uint8_t {
  Const, VarT, VarTheta,
  Neg, Not, Fact,
  Add, Sub, Mul, Div, Mod, Pow,
  Eq, Ne, Lt, Gt, Le, Ge, And, Or, Cond,
  // one-argument functions
  Sin, Cos, Tan, Asin, Acos, Atan, Sinh, Cosh, Tanh, Asinh, Acosh, Atanh, Sqrt, Cbrt, Ln, Log2, Log10,
  Expm1, Log1p, Abs, Ceil, Floor, Round, Trunc, Exp, Sign, Gamma,
  // others
  Random, Min, Max, Hypot, Atan2, RoundTo,
};

namespace {

using Op = Formula::Op;

// One callable name, the node kind it builds and the argument count it accepts. name() checks the
// count only after all arguments are parsed.
struct FunctionInfo {
  const char* name;
  Op op;
  int minArgs, maxArgs;  // maxArgs -1: any number
};

// `if` is the conditional; `pow` is ^; `fac` is !.
constexpr FunctionInfo kFunctions[] = {
    {"sin", Op::Sin, 1, 1},     {"cos", Op::Cos, 1, 1},       {"tan", Op::Tan, 1, 1},
    {"asin", Op::Asin, 1, 1},   {"acos", Op::Acos, 1, 1},     {"atan", Op::Atan, 1, 1},
    {"sinh", Op::Sinh, 1, 1},   {"cosh", Op::Cosh, 1, 1},     {"tanh", Op::Tanh, 1, 1},
    {"asinh", Op::Asinh, 1, 1}, {"acosh", Op::Acosh, 1, 1},   {"atanh", Op::Atanh, 1, 1},
    {"sqrt", Op::Sqrt, 1, 1},   {"cbrt", Op::Cbrt, 1, 1},     {"log", Op::Ln, 1, 1},
    {"ln", Op::Ln, 1, 1},       {"log2", Op::Log2, 1, 1},     {"lg", Op::Log10, 1, 1},
    {"log10", Op::Log10, 1, 1}, {"expm1", Op::Expm1, 1, 1},   {"log1p", Op::Log1p, 1, 1},
    {"abs", Op::Abs, 1, 1},     {"ceil", Op::Ceil, 1, 1},     {"floor", Op::Floor, 1, 1},
    {"round", Op::Round, 1, 1}, {"trunc", Op::Trunc, 1, 1},   {"exp", Op::Exp, 1, 1},
    {"sign", Op::Sign, 1, 1},   {"gamma", Op::Gamma, 1, 1},   {"fac", Op::Fact, 1, 1},
    {"random", Op::Random, 0, 1}, {"min", Op::Min, 1, -1},    {"max", Op::Max, 1, -1},
    {"hypot", Op::Hypot, 0, -1}, {"pyt", Op::Hypot, 0, -1},   {"pow", Op::Pow, 2, 2},
    {"atan2", Op::Atan2, 2, 2}, {"if", Op::Cond, 3, 3},       {"roundTo", Op::RoundTo, 1, 2},
};

// Linear, exact and case-sensitive match. Aliases such as log/ln and hypot/pyt are separate
// entries that map to the same Op.
const FunctionInfo* findFunction(std::string_view name) {
  for (const auto& f : kFunctions)
    if (name == f.name) return &f;
  return nullptr;
}

// Deeply nested input ("((((...") must not exhaust the stack.
constexpr int kMaxDepth = 200;
// A longer text is rejected in parse before any parsing starts.
constexpr size_t kMaxLength = 10000;

// Computes n! as tgamma(n + 1), so non-integers work too: 5! is tgamma(6) = 120, and 0.5! is about
// 0.886. Negative integers, where gamma has poles, give NaN, and NaN passes straight through.
double factorial(double n) {
  if (std::isnan(n)) return n;
  if (n < 0 && n == std::floor(n)) return NAN;
  return std::tgamma(n + 1);
}

// Halves round towards +infinity: 2.5 gives 3 and -2.5 gives -2.
double roundHalfUp(double x) { return std::floor(x + 0.5); }

// Uniform in [0, n) for positive n, and in (n, 0] for negative n. The engine is thread_local and
// seeded once per thread, so concurrent evaluations share no generator state.
double randomUpTo(double n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng) * n;
}

// True for the one-argument functions, whose single child is in a.
bool isUnary(Op op) { return op >= Op::Sin && op <= Op::Gamma; }

}  // namespace

// One method per precedence level, from the loosest (conditional) to the tightest (primary). Each
// method returns the index of the node it built, and writes straight into the given Formula's
// nodes_ through friendship.
class FormulaParser {
 public:
  FormulaParser(std::string_view text, Formula& f) : s_(text), f_(f) {}

  // The whole text must form one expression. An empty or blank text is an error, and so is
  // anything left over, as in "1 2".
  int32_t parseAll() {
    skipSpace();
    if (pos_ >= s_.size()) fail("the formula is empty");
    int32_t root = conditional();
    skipSpace();
    if (pos_ < s_.size()) fail("unexpected '" + std::string(1, s_[pos_]) + "'");
    return root;
  }

 private:
  // The position is 1-based and taken from the current cursor, so after skipSpace it points at the
  // offending character.
  [[noreturn]] void fail(const std::string& what) const {
    throw FormulaError("Cannot parse formula \"" + std::string(s_) + "\": " + what + " at position " +
                       std::to_string(pos_ + 1));
  }

  void skipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  // Skips spaces, then consumes tok only if it matches at the cursor. Callers must try longer
  // tokens first ("<=" before "<"), or the shorter token would match the prefix.
  bool accept(std::string_view tok) {
    skipSpace();
    if (s_.substr(pos_, tok.size()) != tok) return false;
    // Keywords must not swallow the start of a longer name ("order", "note").
    if (std::isalpha(static_cast<unsigned char>(tok[0])) && pos_ + tok.size() < s_.size()) {
      char next = s_[pos_ + tok.size()];
      if (std::isalnum(static_cast<unsigned char>(next)) || next == '_') return false;
    }
    pos_ += tok.size();
    return true;
  }
  // Works like accept for a single character, but a miss is an error, with a separate message when
  // the text has run out.
  void expect(char c) {
    skipSpace();
    if (pos_ >= s_.size()) fail(std::string("expected '") + c + "' but the formula ends");
    if (s_[pos_] != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  int32_t add(Formula::Node n) {
    f_.nodes_.push_back(std::move(n));
    return static_cast<int32_t>(f_.nodes_.size() - 1);
  }
  int32_t node(Op op, int32_t a = -1, int32_t b = -1, int32_t c = -1) {
    Formula::Node n{op};
    n.a = a;
    n.b = b;
    n.c = c;
    return add(std::move(n));
  }
  int32_t constant(double v) {
    Formula::Node n{Op::Const};
    n.value = v;
    return add(std::move(n));
  }

  // Guard that counts recursion depth. It is taken in conditional, unary and primary, so each
  // parenthesis level costs three, and roughly 65 nested levels fit. The destructor also runs when
  // fail throws, so the counter stays balanced.
  struct Depth {
    explicit Depth(FormulaParser& p) : p(p) {
      if (++p.depth_ > kMaxDepth) p.fail("the formula is nested too deeply");
    }
    ~Depth() { --p.depth_; }
    FormulaParser& p;
  };

  // a ? b : c. It is right-associative because both branches recurse into conditional, so "x ? 1 :
  // y ? 2 : 3" groups as x ? 1 : (y ? 2 : 3).
  int32_t conditional() {
    Depth d(*this);
    int32_t cond = logicalOr();
    if (!accept("?")) return cond;
    int32_t yes = conditional();
    expect(':');
    int32_t no = conditional();
    return node(Op::Cond, cond, yes, no);
  }
  // Left-associative chains. "or" and "||" build the same node, as do "and" and "&&" below.
  int32_t logicalOr() {
    int32_t l = logicalAnd();
    while (accept("or") || accept("||")) l = node(Op::Or, l, logicalAnd());
    return l;
  }
  int32_t logicalAnd() {
    int32_t l = comparison();
    while (accept("and") || accept("&&")) l = node(Op::And, l, comparison());
    return l;
  }
  // Left-associative, so 1 < 2 < 3 is (1 < 2) < 3, that is 1 < 3, which gives 1.
  int32_t comparison() {
    int32_t l = additive();
    for (;;) {
      Op op;
      if (accept("==")) op = Op::Eq;
      else if (accept("!=")) op = Op::Ne;
      else if (accept("<=")) op = Op::Le;
      else if (accept(">=")) op = Op::Ge;
      else if (accept("<")) op = Op::Lt;
      else if (accept(">")) op = Op::Gt;
      else return l;
      l = node(op, l, additive());
    }
  }
  // Left-associative: 5 - 2 - 1 is (5 - 2) - 1 = 2.
  int32_t additive() {
    int32_t l = multiplicative();
    for (;;) {
      if (accept("+")) l = node(Op::Add, l, multiplicative());
      else if (accept("-")) l = node(Op::Sub, l, multiplicative());
      else return l;
    }
  }
  int32_t multiplicative() {
    int32_t l = unary();
    for (;;) {
      if (accept("*")) l = node(Op::Mul, l, unary());
      else if (accept("/")) l = node(Op::Div, l, unary());
      else if (accept("%")) l = node(Op::Mod, l, unary());
      else return l;
    }
  }
  // Prefix operators recurse into unary itself, so "- -t" and "not -t" nest. A leading + builds no
  // node.
  int32_t unary() {
    Depth d(*this);
    if (accept("-")) return node(Op::Neg, unary());
    if (accept("+")) return unary();
    if (accept("not")) return node(Op::Not, unary());
    return power();
  }
  // The exponent is parsed by unary. That allows "2^-1" and makes ^ right-associative: 2^3^2 is
  // 2^(3^2) = 512. The base comes from postfix, so in -2^2 the minus is applied by unary above
  // this call, giving -4.
  int32_t power() {
    int32_t base = postfix();
    if (accept("^")) return node(Op::Pow, base, unary());
    return base;
  }
  // Factorial binds tighter than ^: 3!^2 is (3!)^2 = 36. Repeated marks stack, so 3!! is (3!)! =
  // 720.
  int32_t postfix() {
    int32_t v = primary();
    for (;;) {
      skipSpace();
      // "!" but not "!=".
      if (pos_ < s_.size() && s_[pos_] == '!' && (pos_ + 1 >= s_.size() || s_[pos_ + 1] != '=')) {
        ++pos_;
        v = node(Op::Fact, v);
      } else {
        return v;
      }
    }
  }

  // Chooses by the first character: '(' starts a full nested expression, a digit or '.' a number,
  // and a letter or '_' a name. Anything else is an error.
  int32_t primary() {
    Depth d(*this);
    skipSpace();
    if (pos_ >= s_.size()) fail("unexpected end of the formula");
    char c = s_[pos_];
    if (c == '(') {
      ++pos_;
      int32_t v = conditional();
      expect(')');
      return v;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return number();
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') return name();
    fail("unexpected '" + std::string(1, c) + "'");
  }

  // Scans digits, an optional fraction and an optional exponent, so "12", "1.5", ".5", "5." and
  // "1e-3" are all accepted. strtod then converts the scanned span. A sign is never part of the
  // number, so "-3" is Neg over 3.
  int32_t number() {
    size_t start = pos_;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    // A '.' with no digits on either side is rejected here; strtod would read it as 0.
    if (pos_ - start == 1 && s_[start] == '.') fail("a lone '.' is not a number");
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      size_t save = pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      } else {
        pos_ = save;  // "2e" is 2 followed by the name e
      }
    }
    return constant(std::strtod(std::string(s_.substr(start, pos_ - start)).c_str(), nullptr));
  }

  // A name is letters, digits and '_', starting with a letter or '_'. Variables and constants are
  // matched before the function table is searched.
  int32_t name() {
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
    std::string_view id = s_.substr(start, pos_ - start);
    if (id == "t") return node(Op::VarT);
    if (id == "theta") return node(Op::VarTheta);
    if (id == "PI") return constant(M_PI);
    if (id == "E") return constant(M_E);
    if (id == "true") return constant(1);
    if (id == "false") return constant(0);
    const FunctionInfo* fn = findFunction(id);
    if (!fn) {
      // Rewinds so the error points at the first character of the unknown name.
      pos_ = start;
      fail("unknown name '" + std::string(id) + "'");
    }
    std::vector<int32_t> args;
    skipSpace();
    // Inside parentheses, "()" means zero arguments. Otherwise the arguments are comma-separated
    // full expressions, each of which may use ?:.
    if (pos_ < s_.size() && s_[pos_] == '(') {
      ++pos_;
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ')') {
        ++pos_;
      } else {
        args.push_back(conditional());
        while (accept(",")) args.push_back(conditional());
        expect(')');
      }
    } else if (fn->minArgs == 1 && fn->maxArgs == 1) {
      // Prefix form without parentheses: "sin t", "sqrt 2 * t" = sqrt(2) * t.
      args.push_back(unary());
    } else {
      fail("expected '(' after " + std::string(id));
    }
    // Checks the count after parsing. sin(1, 2) reports "sin takes 1 argument, not 2", min()
    // reports "min takes at least 1 argument, not 0", and roundTo() reports "roundTo takes 1 or 2
    // arguments, not 0". hypot has no bound that can fail.
    int n = static_cast<int>(args.size());
    if (n < fn->minArgs || (fn->maxArgs >= 0 && n > fn->maxArgs)) {
      std::string want = fn->minArgs == fn->maxArgs ? std::to_string(fn->minArgs)
                         : fn->maxArgs < 0          ? "at least " + std::to_string(fn->minArgs)
                                                    : std::to_string(fn->minArgs) + " or " + std::to_string(fn->maxArgs);
      const bool one = fn->minArgs == 1 && (fn->maxArgs == 1 || fn->maxArgs < 0);
      fail(std::string(id) + " takes " + want + " argument" + (one ? "" : "s") + ", not " +
           std::to_string(n));
    }
    // The first three arguments fill a, b and c, so if(x, y, z) becomes a Cond node just like x ?
    // y : z.
    Formula::Node nd{fn->op};
    if (n > 0) nd.a = args[0];
    if (n > 1) nd.b = args[1];
    if (n > 2) nd.c = args[2];
    // These accept any number of arguments, so eval reads them from args instead of a, b and c.
    if (fn->op == Op::Min || fn->op == Op::Max || fn->op == Op::Hypot) nd.args = std::move(args);
    nd.value = n;  // argument count for the optional-argument functions
    return add(std::move(nd));
  }

  std::string_view s_;
  Formula& f_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// Holds one Const node with value 0 at index 0, matching root_'s initial 0, so a default Formula
// evaluates to 0.
Formula::Formula() : text_("0") { nodes_.push_back(Node{Op::Const}); }

// The default constant node is removed so that node indices start at 0. The parser views f.text_,
// the Formula's own copy, and it is finished before f is returned.
Formula Formula::parse(std::string_view text) {
  if (text.size() > kMaxLength)
    throw FormulaError("Cannot parse formula: it is longer than " + std::to_string(kMaxLength) + " characters");
  Formula f;
  f.nodes_.clear();
  f.text_ = std::string(text);
  FormulaParser p(f.text_, f);
  f.root_ = p.parseAll();
  return f;
}

// On failure *out is left unchanged. Either pointer may be null.
bool Formula::tryParse(std::string_view text, Formula* out, std::string* error) {
  try {
    Formula f = parse(text);
    if (out) *out = std::move(f);
    return true;
  } catch (const FormulaError& e) {
    if (error) *error = e.what();
    return false;
  }
}

// Random also counts as non-constant, because each evaluation can give a different value.
bool Formula::isConstant() const {
  return std::none_of(nodes_.begin(), nodes_.end(), [](const Node& n) {
    return n.op == Op::VarT || n.op == Op::VarTheta || n.op == Op::Random;
  });
}

double Formula::evaluate(double t, double theta) const { return eval(root_, t, theta); }

// Recursive walk from node i. A and B evaluate a child only when they are called, so each case
// decides which children run. Cond, And and Or depend on this.
double Formula::eval(int32_t i, double t, double theta) const {
  const Node& n = nodes_[i];
  auto A = [&] { return eval(n.a, t, theta); };
  auto B = [&] { return eval(n.b, t, theta); };
  if (isUnary(n.op)) {
    double x = A();
    switch (n.op) {
      case Op::Sin: return std::sin(x);
      case Op::Cos: return std::cos(x);
      case Op::Tan: return std::tan(x);
      case Op::Asin: return std::asin(x);
      case Op::Acos: return std::acos(x);
      case Op::Atan: return std::atan(x);
      case Op::Sinh: return std::sinh(x);
      case Op::Cosh: return std::cosh(x);
      case Op::Tanh: return std::tanh(x);
      case Op::Asinh: return std::asinh(x);
      case Op::Acosh: return std::acosh(x);
      case Op::Atanh: return std::atanh(x);
      case Op::Sqrt: return std::sqrt(x);
      case Op::Cbrt: return std::cbrt(x);
      case Op::Ln: return std::log(x);
      case Op::Log2: return std::log2(x);
      case Op::Log10: return std::log10(x);
      case Op::Expm1: return std::expm1(x);
      case Op::Log1p: return std::log1p(x);
      case Op::Abs: return std::fabs(x);
      case Op::Ceil: return std::ceil(x);
      case Op::Floor: return std::floor(x);
      case Op::Round: return roundHalfUp(x);
      case Op::Trunc: return std::trunc(x);
      case Op::Exp: return std::exp(x);
      // Zero, negative zero and NaN are returned unchanged.
      case Op::Sign: return x > 0 ? 1.0 : x < 0 ? -1.0 : x;
      case Op::Gamma: return std::tgamma(x);
      default: return NAN;
    }
  }
  switch (n.op) {
    case Op::Const: return n.value;
    case Op::VarT: return t;
    case Op::VarTheta: return theta;
    case Op::Neg: return -A();
    // Any non-zero value is true, so not 3 is 0 and not 0 is 1. NaN also compares unequal to 0, so
    // not NaN is 0.
    case Op::Not: return A() == 0 ? 1 : 0;
    case Op::Fact: return factorial(A());
    case Op::Add: return A() + B();
    case Op::Sub: return A() - B();
    case Op::Mul: return A() * B();
    case Op::Div: return A() / B();
    // fmod keeps the dividend's sign: -7 % 3 is -1, not 2.
    case Op::Mod: return std::fmod(A(), B());
    case Op::Pow: return std::pow(A(), B());
    case Op::Eq: return A() == B() ? 1 : 0;
    case Op::Ne: return A() != B() ? 1 : 0;
    case Op::Lt: return A() < B() ? 1 : 0;
    case Op::Gt: return A() > B() ? 1 : 0;
    case Op::Le: return A() <= B() ? 1 : 0;
    case Op::Ge: return A() >= B() ? 1 : 0;
    // Short-circuit like the conditional: the other side is not evaluated.
    case Op::And: return A() != 0 && B() != 0 ? 1 : 0;
    case Op::Or: return A() != 0 || B() != 0 ? 1 : 0;
    case Op::Cond: return A() != 0 ? B() : eval(n.c, t, theta);
    // random() has value 0 and draws from [0, 1). random(n) has value 1 and draws from [0, n).
    case Op::Random: return randomUpTo(n.value > 0 ? A() : 1.0);
    // std::min keeps its first argument unless the second is smaller, and NaN is never smaller. A
    // NaN argument is therefore skipped: min(NaN, 2) is 2. Max below behaves the same way.
    case Op::Min: {
      double r = INFINITY;
      for (int32_t a : n.args) r = std::min(r, eval(a, t, theta));
      return r;
    }
    case Op::Max: {
      double r = -INFINITY;
      for (int32_t a : n.args) r = std::max(r, eval(a, t, theta));
      return r;
    }
    // Square root of the sum of squares of any number of arguments: hypot(3, 4) is 5, and hypot()
    // with no arguments is 0.
    case Op::Hypot: {
      double r = 0;
      for (int32_t a : n.args) {
        double v = eval(a, t, theta);
        r += v * v;
      }
      return std::sqrt(r);
    }
    case Op::Atan2: return std::atan2(A(), B());
    // Rounds to a number of decimal digits. The digit count is truncated and clamped to ±300 so
    // that pow stays finite. roundTo(3.14159, 2) scales by 100, rounds 314.159 to 314 and gives
    // 3.14. roundTo(1234, -2) gives 1200. With one argument it rounds to an integer.
    case Op::RoundTo: {
      double digits = n.value > 1 ? std::trunc(B()) : 0;
      double scale = std::pow(10.0, std::clamp(digits, -300.0, 300.0));
      return roundHalfUp(A() * scale) / scale;
    }
    default: return NAN;
  }
}

}  // namespace q::builders
