#include "console_output.h"

namespace quorvane {

// A terminal is given the bytes as they are, and its locale shows them.
void use_utf8_console_output() {}

}  // namespace quorvane
