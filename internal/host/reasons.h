// The reason of a failure as people read it in a sentence of ours: the
// kit's, under the name the runner's modules know it by.
#pragma once

#include "internal/base/reason.h"

namespace varnel::runner {

using varnel::firstLine;

}  // namespace varnel::runner
