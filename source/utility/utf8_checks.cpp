/*
 * Verifies the continuation bytes of a UTF-8 sequence and reports each failing byte through
 * check_failed, giving the test text that matches the sequence length. Strict decoding applies
 * only under the quiltmake flavor.
 */
#include "ostrelx/utility/utf8_checks.h"

#include <array>
#include <string_view>

#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/flavor.h"

namespace ost {
namespace {

constexpr std::string_view not_utf8 = "Archive not utf-8 encoded";

// The top two bits must be 10: 0xA3 & 0xC0 gives 0x80.
bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

bool strict_text_decoding() { return current_flavor() == Flavor::quiltmake; }

void check_utf8_continuations(const std::uint8_t* continuation, std::size_t count) {
    // The texts of the tests as the assertions have always named them, by sequence length.
    static constexpr std::array<std::string_view, 3> tests = {
        "(d&0xC0)==0x80",
        "((d[0]&0xC0)==0x80) && ((d[1]&0xC0)==0x80)",
        "((d[0]&0xc0)==0x80) && ((d[1]&0xc0)==0x80) && ((d[2]&0xc0)==0x80)",
    };
    // Counts outside 1 to 3 are not checked.
    if (count == 0 || count > tests.size()) return;
    for (std::size_t i = 0; i < count; ++i) {
        // The test text is picked by sequence length, so with three bytes every failing byte
        // reports the three-byte text.
        if (!is_continuation(continuation[i])) check_failed(__FILE__, __LINE__, tests[count - 1], not_utf8);
    }
}

void fail_utf8_lead_byte() { check_failed(__FILE__, __LINE__, "false", not_utf8); }

}  // namespace ost
