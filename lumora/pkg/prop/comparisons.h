// The generic engine behind `FitnessDistance` and `MergeConstraints`.
//
// Property values travel tagged with their type, constraint objects by their common base, and the
// kind of a constraint is found at run time (in the order Int, Float, Duration, FrameFormat,
// String, Bool). The typed fields of `MediaConstraints` never produce a mismatch; these checks
// guard the untyped path and stop the process when it is misused:
//   "unsupported constraint type"  a desired entry that is empty or of none of the six kinds
//   "wrong type of actual value"   an actual value that does not match its constraint's kind
//   "unsupported property type"    a constraint of none of the six kinds given to
//   `setFromConstraint`
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lumora/pkg/prop/prop.h"

namespace lumora::prop {

// A `Format` as a property value, kept apart from a plain string.
struct FormatValue {
  frame::Format name;
};
using Actual = std::variant<int64_t, float, Duration, FormatValue, std::string, bool>;

// An ordered list of (desired, actual) pairs.
class comparisons {
 public:
  void add(ConstraintPtr desired, Actual actual) {
    pairs_.emplace_back(std::move(desired), std::move(actual));
  }
  // The sum of the distances, in list order; {0, false} at the first rejecting pair, whose
  // successors are not looked at. An empty list gives {0, true}.
  [[nodiscard]] Fitness fitnessDistance() const;

 private:
  std::vector<std::pair<ConstraintPtr, Actual>> pairs_;
};

// A field of a `Media` that a constraint's value may be stored into.
struct FormatField {
  frame::Format* field;
};
using Field = std::variant<int64_t*, float*, Duration*, FormatField, std::string*, bool*>;

// The setter of `MergeConstraints`: stores the value that `c` names into `target`; leaves it
// unchanged when `c` names none. A bool constraint always stores.
void setFromConstraint(const Field& target, const Constraint& c);

}  // namespace lumora::prop
