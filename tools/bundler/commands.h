#pragma once

#include <span>

#include "dispatch.h"

// The bundler's command handlers, in the order of the command table.
std::span<const CommandEntry> command_handlers();
