#pragma once

#include <functional>
#include <vector>

#include "tools/devstore/command_error.hpp"
#include "tools/devstore/document.hpp"

namespace vantrel::devstore {

// One stage of an aggregation pipeline, applied to the documents of the previous one.
using Stage = std::function<Outcome<std::vector<DocPtr>>(std::vector<DocPtr>)>;

// $group: documents grouped by an _id that is a field path ("$header.txnType"), a constant,
// or a document of those; accumulators $sum, $avg, $count, $min, $max, $first, $last and
// $push over field paths or constants. Groups come out in the order their first document
// came in. Anything else (other operators, expressions, $$variables) is refused by name.
[[nodiscard]] Outcome<Stage> GroupStage(const DocSpan& group);

}  // namespace vantrel::devstore
