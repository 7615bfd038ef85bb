// The ribbon's formula language: arithmetic expressions over `t` and
// `theta`, parsed once into a small tree and evaluated many times.
//
// Grammar, loosest first: a ? b : c; or; and; == != < > <= >=; + -;
// * / %; unary - + not; ^ (right-assoc, binds tighter than unary minus, so
// -2^2 is -4); postfix ! (factorial); numbers, names, calls, parentheses.
// Comparisons and logic give 1 or 0; anything non-zero counts as true.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/builders/build_error.hpp"

namespace q::builders {

class FormulaError : public BuildError {
 public:
  using BuildError::BuildError;
};

class Formula {
 public:
  // Throws FormulaError naming the formula and what is wrong with it.
  static Formula parse(std::string_view text);
  // Returns false with the message in *error instead of throwing.
  static bool tryParse(std::string_view text, Formula* out, std::string* error);

  Formula();  // the constant 0
  double evaluate(double t, double theta = 0) const;
  double operator()(double t, double theta = 0) const { return evaluate(t, theta); }
  const std::string& text() const { return text_; }
  // True when neither variable is used (the value never changes).
  bool isConstant() const;

  enum class Op : uint8_t;
  struct Node {
    Op op;
    double value = 0;                 // constants
    int32_t a = -1, b = -1, c = -1;   // child node indices
    std::vector<int32_t> args;        // variadic functions
  };

 private:
  double eval(int32_t node, double t, double theta) const;
  std::string text_;
  std::vector<Node> nodes_;
  int32_t root_ = 0;
  friend class FormulaParser;
};

}  // namespace q::builders
