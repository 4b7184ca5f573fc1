/*
 * Writes the exporter's report as XML. Attributes are built as text ready to append, and each
 * ReportElement writes its opening tag when made and its closing tag when destroyed, so nesting
 * follows scope.
 */
#include "ostrelx/exporter/filter_report.h"

#include "ostrelx/exporter/metrics.h"
#include "ostrelx/platform/directory.h"
#include "ostrelx/utility/string_helpers.h"

namespace {

// XML 1.0 allows no control character but tab, line feed and carriage return, not
// even as a character reference.
bool is_forbidden_in_xml(unsigned char byte) { return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r'; }

// Invalid UTF-8 is escaped first. Each forbidden control byte then becomes a backslash, x and two
// uppercase hex digits (byte 0x1B gives \x1B), and only after that are XML's special characters
// escaped.
std::string xml_safe_text(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string safe;
    for (const char c : ost::sys::escape_invalid_utf8(text)) {
        const auto byte = static_cast<unsigned char>(c);
        if (!is_forbidden_in_xml(byte)) {
            safe += c;
            continue;
        }
        safe += "\\x";
        safe += digits[byte >> 4];
        safe += digits[byte & 0x0F];
    }
    return ost::xml_escape(safe);
}

}  // namespace

std::string xml_attribute(std::string_view name, std::string_view value) {
    // An empty value gives no text, so the attribute is left out rather than written empty. The
    // leading space lets attributes be appended straight after the element name.
    if (value.empty()) return {};
    std::string text = " ";
    text += xml_safe_text(name);
    text += "=\"";
    text += xml_safe_text(value);
    text += '"';
    return text;
}

// Without this overload a string literal would pick the bool overload, because pointer-to-bool is
// a standard conversion and outranks the user-defined conversion to string_view.
std::string xml_attribute(std::string_view name, const char* value) { return xml_attribute(name, std::string_view(value)); }

std::string xml_attribute(std::string_view name, const std::string& value) {
    return xml_attribute(name, std::string_view(value));
}

std::string xml_attribute(std::string_view name, bool value) { return xml_attribute(name, value ? "true" : "false"); }

std::string xml_attribute(std::string_view name, std::int64_t value) {
    return xml_attribute(name, std::to_string(value));
}

std::string xml_attribute(std::string_view name, float value) {
    return xml_attribute(name, st::FloatMetric(static_cast<double>(value)).to_string());
}

void write_report_line(std::ostream& report, std::string_view line) { report << line << std::endl; }

ReportElement::ReportElement(std::ostream& report, std::string name, std::string_view attributes)
    : name_(std::move(name)), report_(report) {
    write_report_line(report_, "<" + name_ + std::string(attributes) + ">");
}

ReportElement::~ReportElement() { write_report_line(report_, "</" + name_ + ">"); }
