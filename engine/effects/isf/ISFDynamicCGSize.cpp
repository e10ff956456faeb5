/*
 * Compiles the size expressions of ISF passes with muParser and keeps pass sizes within memory.
 * ISFEquationParser rewrites "$" names, defines helper functions in the manner of GLSL and
 * variables owned by the caller, compiles once, and evaluates to a finite number or to nothing.
 * ISFDynamicCGSize owns the variables that its two parsers point at, the source size and an input
 * map. setInputValue and setSize therefore change what the next evaluation reads, and setSize
 * falls back to the source size and clamps the result. fitIsfPassSizesToMemory scales all kept
 * targets by one shared factor and each chain-buffer pass by its own factor.
 */
#include "engine/effects/isf/ISFDynamicCGSize.h"

#include <muParser.h>

#include <algorithm>
#include <cmath>

#include "engine/platform/Log.h"

namespace tolvane {

namespace {

// Longer equations are refused before the parser sees them.
constexpr size_t kMaxEquationBytes = 1024;

double isfFloor(double v) { return std::floor(v); }
double isfCeil(double v) { return std::ceil(v); }
double isfRound(double v) { return std::round(v); }
double isfTrunc(double v) { return std::trunc(v); }
// Like GLSL's fract, this is non-negative for negative input: -1.25 - floor(-1.25) = -1.25 + 2 =
// 0.75.
double isfFract(double v) { return v - std::floor(v); }
double isfPow(double a, double b) { return std::pow(a, b); }
// GLSL's mod: x - y * floor(x / y).
double isfMod(double a, double b) { return a - b * std::floor(a / b); }
// When lo > hi, the result is hi.
double isfClamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

bool isAscii(const std::string& text) {
  // Accepts only bytes below 0x80 and rejects NUL.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\0'; });
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  // The search resumes after the inserted text, so a replacement is never rescanned. With an empty
  // replacement it resumes at the same spot, so "$$a" becomes "a".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

std::string ISFEquationParser::rewrite(const std::string& equation) {
  std::string text = equation;
  // The order matters: removing plain "$" first would turn "$WIDTH" into "WIDTH", a name that is
  // never defined. Here "$level" becomes "level".
  replaceAll(text, "$WIDTH", "kivWidth");
  replaceAll(text, "$HEIGHT", "kivHeight");
  replaceAll(text, "$", "");
  return text;
}

ISFEquationParser::ISFEquationParser(const std::string& equation, const std::vector<Variable>& variables) {
  // On refusal parser_ stays null, so compiled() is false and evaluate() gives nothing. The log
  // shows at most 64 bytes.
  if (equation.size() > kMaxEquationBytes || !isAscii(equation)) {
    LogFormat("Can't compile equation:%s", isAscii(equation) ? equation.substr(0, 64).c_str() : "(not ASCII)");
    return;
  }
  auto parser = std::make_unique<mu::Parser>();
  try {
    parser->DefineFun("floor", isfFloor);
    parser->DefineFun("ceil", isfCeil);
    parser->DefineFun("round", isfRound);
    parser->DefineFun("trunc", isfTrunc);
    parser->DefineFun("fract", isfFract);
    parser->DefineFun("pow", isfPow);
    parser->DefineFun("mod", isfMod);
    parser->DefineFun("clamp", isfClamp);
    for (const auto& variable : variables) {
      // A name the library cannot take (not an identifier) is simply not known to the equation.
      try {
        // A name the parser rejects is skipped and the other variables are still defined. An
        // expression that uses the rejected name then fails to compile below.
        parser->DefineVar(variable.name, variable.value);
      } catch (const mu::Parser::exception_type&) {
      }
    }
    parser->SetExpr(rewrite(equation));
    // Evaluating here makes syntax errors and unknown names fail in the constructor rather than at
    // each evaluation.
    parser->Eval();  // parses and compiles to byte code once
  } catch (const mu::Parser::exception_type& e) {
    LogFormat("Can't compile equation:%s (%s)", equation.c_str(), e.GetMsg().c_str());
    return;
  }
  // parser_ is set only after compilation has succeeded.
  parser_ = std::move(parser);
}

ISFEquationParser::~ISFEquationParser() = default;

std::optional<double> ISFEquationParser::evaluate() const {
  if (!parser_) return std::nullopt;
  try {
    double value = parser_->Eval();
    // Division by zero or an overflow, for example $WIDTH/0, gives nothing instead of an infinity.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
  } catch (const mu::Parser::exception_type&) {
    return std::nullopt;
  }
}

ISFDynamicCGSize::ISFDynamicCGSize(const std::string& widthEquation, const std::string& heightEquation,
                                   const std::vector<std::string>& inputNames) {
  // The parsers hold these member addresses. An input named kivWidth or kivHeight is skipped so
  // that it cannot shadow the source size.
  std::vector<ISFEquationParser::Variable> variables{{"kivWidth", &sourceWidth_}, {"kivHeight", &sourceHeight_}};
  for (const auto& name : inputNames) {
    if (name == "kivWidth" || name == "kivHeight") continue;
    auto [it, added] = inputs_.emplace(name, 0.0);
    // Defines a repeated name only once. The address of the map value stays valid because std::map
    // nodes do not move on insertion.
    if (added) variables.push_back({name, &it->second});
  }
  width_ = std::make_unique<ISFEquationParser>(widthEquation, variables);
  height_ = std::make_unique<ISFEquationParser>(heightEquation, variables);
}

ISFDynamicCGSize::~ISFDynamicCGSize() = default;

void ISFDynamicCGSize::setInputValue(const std::string& name, double value) {
  auto it = inputs_.find(name);
  if (it != inputs_.end()) it->second = value;
}

IsfSize ISFDynamicCGSize::setSize(double sourceWidth, double sourceHeight, double maxSide) {
  // Stored before evaluation because both parsers read these members.
  sourceWidth_ = sourceWidth;
  sourceHeight_ = sourceHeight;
  auto side = [maxSide](std::optional<double> value, double source) {
    double v = value.value_or(source);
    if (!std::isfinite(v)) v = 1.0;
    // A missing result falls back to the source side, and a non-finite one becomes 1. The result
    // is then clamped to [1, max(1, maxSide)]: 5000 with maxSide 4096 gives 4096, and maxSide 0
    // gives 1.
    return std::clamp(v, 1.0, std::max(1.0, maxSide));
  };
  size_ = IsfSize{side(width_->evaluate(), sourceWidth), side(height_->evaluate(), sourceHeight)};
  return size_;
}

double isfPassBytes(const IsfSize& size, bool floatingPoint) {
  // Sides are floored and held at 1 or more. For example, 1920.7 x 1080 as floating point gives
  // 1920 * 1080 * 16 bytes.
  return std::max(1.0, std::floor(size.width)) * std::max(1.0, std::floor(size.height)) * (floatingPoint ? 16.0 : 4.0);
}

bool fitIsfPassSizesToMemory(std::vector<IsfPassBuffer>& passes, double renderWidth, double renderHeight) {
  // The budget is four RGBA8 pictures of the render size: 1920 x 1080 gives 4 * 1920 * 1080 * 4 =
  // 33,177,600 bytes.
  const double budget = kIsfPassBudgetPictures * std::max(1.0, std::floor(renderWidth)) *
                        std::max(1.0, std::floor(renderHeight)) * 4.0;
  // Both sides by the factor; a side that would go below 1 stays 1 and the other takes the whole
  // reduction of the area.
  auto scale = [](IsfSize& size, double factor) {
    const double area = size.width * size.height * factor * factor;
    const double width = size.width * factor;
    const double height = size.height * factor;
    // For example, 1000 x 2 with factor 0.25 gives a width of 250 and a height of 0.5. Because the
    // height falls below 1, the size becomes {area 125, 1}.
    if (width < 1.0)
      size = {1.0, std::max(1.0, area)};
    else if (height < 1.0)
      size = {std::max(1.0, area), 1.0};
    else
      size = {width, height};
  };
  // sqrt(budget / bytes) shrinks both sides so that the area fits; truncation only takes off more.
  auto factorFor = [budget](double bytes) { return std::sqrt(budget / bytes); };
  bool scaled = false;
  std::map<std::string, double> kept;  // bytes per kept target, its largest pass
  for (const auto& pass : passes) {
    if (pass.target.empty()) continue;
    // operator[] starts each new name at 0, and the map keeps the largest byte count seen for that
    // target.
    double& bytes = kept[pass.target];
    bytes = std::max(bytes, isfPassBytes(pass.size, pass.floatingPoint));
  }
  double keptBytes = 0.0;
  for (const auto& [name, bytes] : kept) keptBytes += bytes;
  if (keptBytes > budget) {
    // For example, kept targets totalling twice the budget give a factor of sqrt(0.5) ≈ 0.707 per
    // side, which halves the area.
    const double factor = factorFor(keptBytes);
    // Every pass into a kept target is scaled, including passes smaller than that target's
    // largest.
    for (auto& pass : passes)
      if (!pass.target.empty()) scale(pass.size, factor);
    scaled = true;
  }
  for (auto& pass : passes) {
    if (!pass.target.empty()) continue;
    const double bytes = isfPassBytes(pass.size, pass.floatingPoint);
    // Each pass without a target is compared alone against the whole budget.
    if (bytes <= budget) continue;
    scale(pass.size, factorFor(bytes));
    scaled = true;
  }
  return scaled;
}

}  // namespace tolvane
