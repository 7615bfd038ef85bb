/*
 * Exercises Formula::parse and evaluation with a table of expressions that pins operator
 * precedence, associativity, unary operators, factorials, logic, conditionals and every built-in
 * function. Further checks cover random() range and isConstant, lazy evaluation of conditional
 * branches, error messages that quote the formula and name the problem, hostile inputs that must
 * throw FormulaError, and a seeded random token mix that must either parse or throw. A Formula is
 * called with t and optionally theta.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/builders/formula.hpp"

namespace q::builders {
namespace {

struct Case {
  const char* text;
  double expected;
};

// Evaluated at t = 2, theta = 0.5.
TEST(Formula, EvaluatesOperatorsPrecedenceAndFunctions) {
  // Several rows fix rules that differ between languages: "-7 % 4" is −3, with the sign of the
  // dividend as in fmod; "2 ^ 3 ^ 2" is 512 (right-associative); "-2 ^ 2" is −4 (unary minus binds
  // looser than ^); "3!!" is (3!)! = 720; "round(-2.5)" is −2, rounding halves up, unlike
  // std::round; "1 or 0 and 0" is 1 because and binds tighter; "sqrt 4 * t" is sqrt(4) × 2 = 4,
  // since a function without parentheses takes only the next operand.
  const Case cases[] = {
      // arithmetic and precedence
      {"1 + 2 * 3", 7}, {"(1 + 2) * 3", 9}, {"10 - 4 - 3", 3}, {"12 / 4 / 3", 1}, {"7 % 4", 3},
      {"-7 % 4", -3}, {"2 ^ 3 ^ 2", 512}, {"-2 ^ 2", -4}, {"2 ^ -1", 0.5}, {"+t", 2}, {"--t", 2},
      {"1.5e2 + .5", 150.5}, {"2e1", 20}, {"1e-1", 0.1},
      // variables and constants
      {"t * theta", 1}, {"PI", M_PI}, {"E", M_E}, {"true + true", 2}, {"false", 0},
      // factorial (postfix binds tightest, gamma beyond the integers)
      {"3!", 6}, {"0!", 1}, {"3!!", 720}, {"2 * 3!", 12}, {"-3!", -6}, {"fac(4)", 24}, {"0.5!", std::tgamma(1.5)},
      // comparisons and logic
      {"t == 2", 1}, {"t != 2", 0}, {"t < 3", 1}, {"t > 3", 0}, {"t <= 2", 1}, {"t >= 2.5", 0},
      {"1 < 2 == 1", 1}, {"1 and 0", 0}, {"1 and 2", 1}, {"0 or 3", 1}, {"not 0", 1}, {"not t", 0},
      {"1 or 0 and 0", 1}, {"1 + 1 == 2 and t > 1", 1},
      // conditional (right-associative, lowest precedence)
      {"t > 1 ? 10 : 20", 10}, {"t > 5 ? 10 : t > 1 ? 30 : 40", 30}, {"if(t < 1, 5, 6)", 6},
      {"1 ? 2 : 3 + 4", 2},
      // functions
      {"sin(PI / 2)", 1}, {"cos(0)", 1}, {"tan(0)", 0}, {"asin(1)", M_PI / 2}, {"acos(1)", 0}, {"atan(1)", M_PI / 4},
      {"sinh(0)", 0}, {"cosh(0)", 1}, {"tanh(0)", 0}, {"asinh(0)", 0}, {"acosh(1)", 0}, {"atanh(0)", 0},
      {"sqrt(16)", 4}, {"cbrt(27)", 3}, {"log(E)", 1}, {"ln(E^2)", 2}, {"log2(8)", 3}, {"lg(1000)", 3},
      {"log10(100)", 2}, {"expm1(0)", 0}, {"log1p(0)", 0}, {"abs(-3)", 3}, {"ceil(1.2)", 2}, {"floor(-1.2)", -2},
      {"round(2.5)", 3}, {"round(-2.5)", -2}, {"trunc(-1.7)", -1}, {"exp(0)", 1}, {"sign(-4)", -1}, {"sign(0)", 0},
      {"gamma(5)", 24}, {"min(3, t, 5)", 2}, {"max(3, t, 5)", 5}, {"hypot(3, 4)", 5}, {"pyt(3, 4, 12)", 13},
      {"pow(2, 10)", 1024}, {"atan2(1, 1)", M_PI / 4}, {"roundTo(3.14159, 2)", 3.14}, {"roundTo(2.5)", 3},
      {"sin t", std::sin(2.0)}, {"sqrt 4 * t", 4}, {"cos(theta) * 0.5", std::cos(0.5) * 0.5},
      {"  1+\t2 ", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Formula f = Formula::parse(c.text);
    // Every case runs with t = 2 and theta = 0.5 and must match to within 1e-9.
    EXPECT_NEAR(f(2, 0.5), c.expected, 1e-9);
  }
}

TEST(Formula, RandomStaysInRangeAndIsNotConstant) {
  Formula r = Formula::parse("random(10)");
  Formula unit = Formula::parse("random()");
  // random makes a formula non-constant, while an expression of constants alone is constant.
  EXPECT_FALSE(r.isConstant());
  EXPECT_TRUE(Formula::parse("2 * PI").isConstant());
  for (int i = 0; i < 100; ++i) {
    double v = r(0), u = unit(0);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 10);
    EXPECT_GE(u, 0);
    EXPECT_LT(u, 1);
  }
}

TEST(Formula, ConditionalAndLogicEvaluateOnlyTheTakenSide) {
  // A lazy conditional keeps 1/0 from leaking into a finite result.
  EXPECT_EQ(Formula::parse("t == 0 ? 0 : 1 / t")(0), 0);
  EXPECT_EQ(Formula::parse("if(t == 0, 0, ln(t))")(0), 0);
}

TEST(Formula, ParseErrorsNameTheFormulaAndTheProblem) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty"},
      {"   ", "empty"},
      {"1 +", "unexpected end"},
      {"(1 + 2", "expected ')'"},
      {"1 + 2)", "unexpected ')'"},
      {"x + 1", "unknown name 'x'"},
      {"foo(1)", "unknown name 'foo'"},
      {"sin()", "sin takes 1 argument, not 0"},
      {"atan2(1)", "atan2 takes 2 arguments, not 1"},
      {"min()", "min takes at least 1 argument, not 0"},
      {"2E", "unexpected 'E'"},
      {"1 ? 2", "expected ':'"},
      {"2 $ 3", "unexpected '$'"},
      {"max 1", "expected '(' after max"},
      {".", "lone '.'"},
      {"1 2", "unexpected '2'"},
  };
  for (auto [text, why] : cases) {
    SCOPED_TRACE(text);
    try {
      Formula::parse(text);
      ADD_FAILURE() << "parsed";
    } catch (const FormulaError& e) {
      std::string msg = e.what();
      // Each message must contain the formula in double quotes as well as the reason text.
      EXPECT_NE(msg.find("\"" + std::string(text) + "\""), std::string::npos) << msg;
      EXPECT_NE(msg.find(why), std::string::npos) << msg;
    }
  }
  std::string error;
  // tryParse reports failure through its return value and the error string instead of throwing,
  // and the message still quotes the text.
  EXPECT_FALSE(Formula::tryParse("sin(", nullptr, &error));
  EXPECT_NE(error.find("sin("), std::string::npos);
}

TEST(Formula, HostileInputFailsCleanly) {
  // 5000 nested parentheses, a 20000-digit number and 3000 leading minus signs must all end in
  // FormulaError.
  EXPECT_THROW(Formula::parse(std::string(5000, '(') + "1" + std::string(5000, ')')), FormulaError);
  EXPECT_THROW(Formula::parse(std::string(20000, '1')), FormulaError);
  EXPECT_THROW(Formula::parse(std::string(3000, '-') + "1"), FormulaError);
  // Maths that has no value gives NaN or infinity, never a crash.
  EXPECT_TRUE(std::isnan(Formula::parse("sqrt(-1)")(0)));
  EXPECT_TRUE(std::isinf(Formula::parse("1 / t")(0)));
  EXPECT_TRUE(std::isnan(Formula::parse("(-1)!")(0)));
}

}  // namespace
}  // namespace q::builders

namespace q::builders {
namespace {

// Random strings over the language's own tokens: each either parses and
// evaluates (to any double) or fails with FormulaError.
TEST(Formula, RandomTokenSoupParsesOrFailsCleanly) {
  // Tokens are joined without separators, so pairs such as "1" followed by "e3", or "." next to
  // digits, form new lexemes too.
  const char* tokens[] = {"t", "theta", "1", "2.5", "+", "-", "*", "/", "%", "^", "!", "(", ")", ",", "?", ":",
                          "==", "<", ">=", "and", "or", "not", "sin", "min", "if", "roundTo", "PI", " ", "e3", "."};
  // A fixed seed makes the 3000 strings the same on every run.
  uint32_t seed = 7;
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // A linear congruential step that wraps modulo 2^32 in uint32_t; shifting by 8 drops the low
    // bits, which cycle with short periods.
    seed = seed * 1664525u + 1013904223u;
    // Each string has 1 to 12 tokens.
    int n = 1 + int((seed >> 8) % 12);
    for (int i = 0; i < n; ++i) {
      seed = seed * 1664525u + 1013904223u;
      text += tokens[(seed >> 8) % std::size(tokens)];
    }
    try {
      Formula f = Formula::parse(text);
      (void)f(0.5, 1.5);
      ++parsed;
    } catch (const FormulaError&) {
    }
  }
  EXPECT_GT(parsed, 20);  // the soup is not all rejected
}

}  // namespace
}  // namespace q::builders
