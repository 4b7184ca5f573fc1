#pragma once

#include <vector>

#include "ostrelx/script/script_value.h"

namespace ost::script {

// Releases values that a holder lets go of as it is freed or emptied: an object's
// members, a container's elements, an engine object's tag.
//
// Releasing such a value can free another holder, whose values are released in
// turn, so a chain of objects or nested containers would otherwise be freed by
// one nested call per link and overflow the stack. Here the outermost call works
// through a list: a holder freed while the list is being worked on adds its values
// to it and returns, and the loop releases them one at a time.
void release_values(std::vector<ScriptValue> values);
// The same for one value, which is left void.
void release_value(ScriptValue& value);

}  // namespace ost::script
