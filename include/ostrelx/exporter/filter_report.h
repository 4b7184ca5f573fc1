#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

// The pieces of the XML text that the measuring filters write to the filter report.
// Every line ends with a line feed and is flushed at once, so what a filter wrote
// before it failed is in the stream.

// " name=\"value\"" with the value escaped for XML; nothing at all for an empty value.
// Names and values come from the scene, so bytes that no XML text may hold (control
// characters, broken UTF-8) are written as \xHH and the report stays well formed.
std::string xml_attribute(std::string_view name, std::string_view value);
std::string xml_attribute(std::string_view name, const char* value);
std::string xml_attribute(std::string_view name, const std::string& value);
// "true" or "false".
std::string xml_attribute(std::string_view name, bool value);
// Decimal, "-" in front of a negative value.
std::string xml_attribute(std::string_view name, std::int64_t value);
// Six significant digits in general notation, as a float metric prints.
std::string xml_attribute(std::string_view name, float value);

// Writes one line to the report: the text and a line feed, then flushes.
void write_report_line(std::ostream& report, std::string_view line);

// An element of the report around what a filter writes: the opening line when made,
// the closing line when the scope ends, also when an exception leaves it.
class ReportElement {
public:
    // `attributes` is text made by xml_attribute.
    ReportElement(std::ostream& report, std::string name, std::string_view attributes);
    ~ReportElement();
    ReportElement(const ReportElement&) = delete;
    ReportElement& operator=(const ReportElement&) = delete;

private:
    std::string name_;
    std::ostream& report_;
};
