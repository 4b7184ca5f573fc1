#pragma once

#include <string>

// A float as the atlas program writes it in mapping files and reports: six significant
// digits in the shorter of fixed and scientific form, the exponent with at least three
// digits ("6.10352e-005", "1e+006").
std::string format_float6(float value);
