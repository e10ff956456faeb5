#pragma once
// Pass sizes of ISF effects: "WIDTH" and "HEIGHT" of a pass are expressions in the source's
// width ("$WIDTH"), height ("$HEIGHT") and the current values of the effect's numeric inputs
// ("$name"), with the usual functions (floor, ceil, round, pow, mod, min, max, clamp, abs, sqrt,
// ...). An expression is compiled once, when the effect's plane is built, and evaluated before
// every pass. A result is clamped to 1 ... the GPU's largest texture side; an expression that does
// not compile, or gives no finite number, gives the source's size instead.
//
// Threads: the render queue (one plane's objects at a time); no shared state.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mu {
class Parser;
}

namespace tolvane {

struct IsfSize {
  double width = 0.0;
  double height = 0.0;
  bool operator==(const IsfSize&) const = default;
};

// One compiled expression over variables owned by the caller (they must outlive it).
class ISFEquationParser {
 public:
  struct Variable {
    std::string name;  // as the expression names it after the rewriting ("kivWidth", "level")
    double* value;
  };
  // Rewrites "$WIDTH" to "kivWidth", "$HEIGHT" to "kivHeight" and "$name" to "name", then
  // compiles. A failure is logged once as "Can't compile equation:<text>".
  ISFEquationParser(const std::string& equation, const std::vector<Variable>& variables);
  ~ISFEquationParser();
  ISFEquationParser(const ISFEquationParser&) = delete;
  ISFEquationParser& operator=(const ISFEquationParser&) = delete;

  bool compiled() const { return parser_ != nullptr; }
  // The value for the variables' current values; nothing when it did not compile, fails or is not
  // a finite number.
  std::optional<double> evaluate() const;

  static std::string rewrite(const std::string& equation);

 private:
  std::unique_ptr<mu::Parser> parser_;
};

class ISFDynamicCGSize {
 public:
  // inputNames: the numeric inputs the expressions may read (others are unknown to them).
  ISFDynamicCGSize(const std::string& widthEquation, const std::string& heightEquation,
                   const std::vector<std::string>& inputNames = {});
  ~ISFDynamicCGSize();

  // An input's value for the next evaluation; unknown names are ignored.
  void setInputValue(const std::string& name, double value);
  // Evaluates both expressions for this source size, clamps (see above) and stores the result.
  IsfSize setSize(double sourceWidth, double sourceHeight, double maxSide);
  IsfSize getSize() const { return size_; }
  bool widthCompiled() const { return width_->compiled(); }
  bool heightCompiled() const { return height_->compiled(); }

 private:
  // Addresses the parsers hold: the map's nodes never move.
  double sourceWidth_ = 0.0;
  double sourceHeight_ = 0.0;
  std::map<std::string, double> inputs_;
  std::unique_ptr<ISFEquationParser> width_;
  std::unique_ptr<ISFEquationParser> height_;
  IsfSize size_;
};

// Pass sizes bounded by memory, not only by the GPU's largest side: what an effect's passes draw
// into stays within 4 x the bytes of the picture the chain renders (RGBA8: 4 bytes a pixel).
//   - The targets the plane keeps (temporary, persistent, float; each name counted once, at the
//     largest pass that draws it; 16 bytes a pixel for a float target, 4 otherwise) together
//     within the budget; over it, every pass into a kept target is scaled by one factor, the same
//     for both sides, so the targets keep their proportions.
//   - A pass into the chain's own buffers (no target, or "resultImage") alone within the budget;
//     over it, that pass is scaled by a factor of its own.
// A scaled side never goes below 1 (the other side then takes the whole reduction). Sides are
// counted as the buffers are made: truncated to whole pixels. Pure; any thread.
struct IsfPassBuffer {
  IsfSize size;
  std::string target;       // a kept target's name; empty for the chain's buffers
  bool floatingPoint = false;
};
inline constexpr double kIsfPassBudgetPictures = 4.0;
// Scales the sizes in place; true when some size was scaled.
bool fitIsfPassSizesToMemory(std::vector<IsfPassBuffer>& passes, double renderWidth, double renderHeight);
// The bytes a buffer of this size takes.
double isfPassBytes(const IsfSize& size, bool floatingPoint);

}  // namespace tolvane
