#include "ostrelx/script/scanner.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <vector>

#include "ostrelx/utility/archive.h"

namespace ost::script {
namespace {

constexpr int end_of_input = 0;
constexpr int line_feed = '\n';
// Past the last byte of an archive; unlike end_of_input, no byte of a file has this value.
constexpr int no_more_bytes = -1;

// Only ASCII letters count: bytes above 127 are not letters in any locale here.
constexpr bool is_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
// Looked up in a table: it is asked for every character of every name.
constexpr std::array<bool, 256> identifier_chars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = is_letter(c) || is_digit(c) || c == '_';
    return table;
}();
bool is_identifier_char(int c) {
    return static_cast<unsigned>(c) < identifier_chars.size() && identifier_chars[static_cast<std::size_t>(c)];
}
bool is_white_space(int c) { return c == '\t' || c == line_feed || c == ' '; }

bool is_single_char_token(int c) {
    switch (c) {
        case '%': case '(': case ')': case '*': case '+': case ',': case '-':
        case '.': case '/': case ';': case '{': case '}':
            return true;
        default:
            return false;
    }
}

// How many characters read_chars' default takes from read_char at a time.
constexpr std::size_t window_size = 4096;

// Keywords are two to seven lower-case letters: such a name fits in one word, a
// byte per letter, and no two such names share a word. The scanner looks a name up
// by its word in a sorted copy of the keyword table, built once: a comparison of
// words per step, where the table's own search compares strings at every node.
constexpr std::size_t shortest_keyword = 2;
constexpr std::size_t longest_keyword = 7;

// The word of a name of two to seven lower-case letters; 0 for any other name.
std::uint64_t keyword_word(std::string_view text) {
    if (text.size() < shortest_keyword || text.size() > longest_keyword) return 0;
    std::uint64_t word = 0;
    for (const char c : text) {
        if (c < 'a' || c > 'z') return 0;
        word = word << 8 | static_cast<unsigned char>(c);
    }
    return word;
}

struct KeywordByWord {
    std::uint64_t word;
    int kind;
    bool operator<(const KeywordByWord& other) const { return word < other.word; }
};

const std::vector<KeywordByWord>& keywords_by_word() {
    static const std::vector<KeywordByWord> keywords = [] {
        std::vector<KeywordByWord> sorted;
        for (const auto& [text, kind] : scanner_keyword_table()) sorted.push_back({keyword_word(text), kind});
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }();
    return keywords;
}

int keyword_or_identifier(std::string_view text) {
    const std::uint64_t word = keyword_word(text);
    if (word == 0) return Scanner::IDENTIFIER;
    const std::vector<KeywordByWord>& keywords = keywords_by_word();
    const auto keyword = std::lower_bound(keywords.begin(), keywords.end(), KeywordByWord{word, 0});
    return keyword != keywords.end() && keyword->word == word ? keyword->kind : Scanner::IDENTIFIER;
}

locale_t c_locale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
    return locale;
}

}  // namespace

const ScannerKeywordTable& scanner_keyword_table() {
    static const ScannerKeywordTable table{
        {"if", Scanner::IF_KEYWORD},        {"else", Scanner::ELSE_KEYWORD},     {"object", Scanner::OBJECT_KEYWORD},
        {"number", Scanner::NUMBER_KEYWORD}, {"string", Scanner::STRING_KEYWORD}, {"boolean", Scanner::BOOLEAN_KEYWORD},
        {"import", Scanner::IMPORT_KEYWORD}, {"return", Scanner::RETURN_KEYWORD}, {"and", Scanner::AND_KEYWORD},
        {"or", Scanner::OR_KEYWORD},         {"not", Scanner::NOT_KEYWORD},       {"class", Scanner::CLASS_KEYWORD},
        {"true", Scanner::BOOLEAN_LITERAL},  {"false", Scanner::BOOLEAN_LITERAL}, {"void", Scanner::VOID_KEYWORD},
        {"this", Scanner::THIS_KEYWORD},     {"while", Scanner::WHILE_KEYWORD},   {"for", Scanner::FOR_KEYWORD},
        {"in", Scanner::IN_KEYWORD},
    };
    return table;
}

float number_literal_value(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size() && is_digit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == 0) return 0.0f;
    const std::size_t integer_end = end;
    if (end < text.size() && text[end] == '.') {
        ++end;
        while (end < text.size() && is_digit(static_cast<unsigned char>(text[end]))) ++end;
    }
    // A whole number of up to seven digits, with no digit after a full stop, is
    // below 2^24: single precision holds it exactly, so it needs no rounding.
    if (integer_end <= 7 && end <= integer_end + 1) {
        int whole = 0;
        for (std::size_t i = 0; i < integer_end; ++i) whole = whole * 10 + (text[i] - '0');
        return static_cast<float>(whole);
    }
    // The prefix is plain decimal, so the C library's conversion (correctly rounded,
    // infinity on overflow) reads exactly it.
    const std::string number(text.substr(0, end));
    return strtof_l(number.c_str(), nullptr, c_locale());
}

std::string Scanner::file_name() const { return {}; }

int Scanner::char_after_window() {
    if (source_ended_) return end_of_input;
    // The window starts empty before the source is asked: should reading fail
    // part-way, the characters it did deliver are the ones handed out next.
    window_.clear();
    window_index_ = 0;
    read_chars(window_);
    if (window_.empty()) {
        source_ended_ = true;
        return end_of_input;
    }
    return static_cast<unsigned char>(window_[window_index_++]);
}

void Scanner::read_chars(std::string& characters) {
    characters.clear();
    while (characters.size() < window_size) {
        const int c = read_char();
        if (c == end_of_input) break;
        characters += static_cast<char>(c);
    }
}

void Scanner::count_columns(std::size_t count) {
    constexpr int highest = std::numeric_limits<int>::max();
    column_ = count >= static_cast<std::size_t>(highest - column_) ? highest : column_ + static_cast<int>(count);
}

void Scanner::unget_char(int c) { pushback_.push_back(c); }

void Scanner::raise_error(std::string_view message) const {
    const std::string name = file_name();
    std::string text;
    if (line_ <= 0) {
        text = message;
    } else if (name.empty()) {
        text = "(" + std::to_string(line_) + "): " + std::string(message);
    } else {
        text = name + "(" + std::to_string(line_) + "): " + std::string(message);
    }
    throw ScannerError(text);
}

Scanner::Token Scanner::next_token() {
    Token token;
    scan_token(token);
    return token;
}

void Scanner::scan_token(Token& token) {
    for (;;) {
        int c = get_char();
        while (is_white_space(c)) c = get_char();

        if (c == end_of_input) {
            token.text.clear();
            token.line = line_;
            token.column = column_;
            token.kind = END_OF_INPUT;
            return;
        }

        if (c == '/') {
            const int d = get_char();
            if (d == '/') {
                skip_line_comment();
                continue;
            }
            if (d == '*') {
                skip_block_comment();
                continue;
            }
            // The slash token keeps the position reached after reading d.
            unget_char(d);
        }

        const int line = line_;
        const int column = column_;
        int kind = STRING_LITERAL;
        if (is_letter(c) || c == '_') {
            kind = scan_identifier(c, token.text);
        } else if (c == '"') {
            const int d = get_char() & 0xFF;
            const int e = get_char() & 0xFF;
            if (d == '"' && e == '"') {
                scan_long_string(token.text);
            } else {
                unget_char(e);
                unget_char(d);
                scan_quoted_string('"', token.text);
            }
        } else if (c == '\'') {
            scan_quoted_string('\'', token.text);
        } else if (is_digit(c)) {
            kind = NUMBER_LITERAL;
            scan_number(c, token.text);
        } else {
            kind = scan_operator(c, token.text);
        }
        token.line = line;
        token.column = column;
        // Set last: a token whose scanning throws keeps the kind it had.
        token.kind = kind;
        return;
    }
}

void Scanner::skip_line_comment() {
    int c = get_char();
    while (c != line_feed && c != end_of_input) c = get_char();
}

// Block comments nest. Characters are taken in pairs once a slash or asterisk is
// met, so the second character of a pair never opens a pair of its own: "**/"
// does not close a comment. Sources have always compiled this way.
void Scanner::skip_block_comment() {
    int depth = 1;
    for (;;) {
        int a = get_char();
        while (a != '/' && a != '*' && a != end_of_input) a = get_char();
        const int b = get_char();
        if (a == '/' && b == '*') {
            ++depth;
        } else if (a == '*' && b == '/') {
            --depth;
        }
        if (depth == 0) return;
        if (a == end_of_input) raise_error("Unexpected end of file - */ expected");
    }
}

int Scanner::scan_identifier(int first, std::string& text) {
    text.assign(1, static_cast<char>(first));
    for (;;) {
        // The part of the name that lies in the window is taken whole; a name holds
        // no line feed, so only the column moves.
        if (pushback_.empty()) {
            const std::size_t start = window_index_;
            std::size_t end = start;
            while (end < window_.size() && is_identifier_char(static_cast<unsigned char>(window_[end]))) ++end;
            text.append(window_, start, end - start);
            count_columns(end - start);
            window_index_ = end;
        }
        const int c = get_char();
        if (!is_identifier_char(c)) {
            unget_char(c);
            break;
        }
        text += static_cast<char>(c);
    }
    return keyword_or_identifier(text);
}

void Scanner::scan_number(int first, std::string& text) {
    text.assign(1, static_cast<char>(first));
    int c = get_char();
    while (is_digit(c)) {
        text += static_cast<char>(c);
        c = get_char();
    }
    if (c == '.') {
        text += '.';
        c = get_char();
        while (is_digit(c)) {
            text += static_cast<char>(c);
            c = get_char();
        }
    }
    unget_char(c);
}

void Scanner::scan_quoted_string(char quote, std::string& text) {
    text.clear();
    for (;;) {
        int c = get_char();
        if (c == quote) return;
        if (c == end_of_input) raise_error("Unexpected end of file - \" expected");
        if (c == line_feed) raise_error("Can't have strings over multiple lines \" expected");
        if (c == '\\') {
            c = get_char();
            switch (c) {
                case '\\': c = '\\'; break;
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                case end_of_input:
                    // A source that ends right after the backslash: the string is
                    // unterminated, and a zero byte has no place in a message.
                    raise_error("Unexpected end of file - \" expected");
                default:
                    if (c != quote) {
                        raise_error(std::string("Unrecognized escape sequence \"\\") + static_cast<char>(c) + "\"");
                    }
                    break;
            }
        }
        text += static_cast<char>(c);
    }
}

void Scanner::scan_long_string(std::string& text) {
    text.clear();
    for (;;) {
        const int c = get_char();
        if (c == end_of_input) raise_error("Unexpected end of file - \"\"\" expected");
        if (c == '"') {
            const int f = get_char();
            const int g = get_char();
            if (f == '"' && g == '"') return;
            unget_char(g);
            unget_char(f);
        }
        text += static_cast<char>(c);
    }
}

int Scanner::scan_operator(int c, std::string& text) {
    const auto token = [&text](int kind, std::string_view characters) {
        text.assign(characters);
        return kind;
    };
    if (is_single_char_token(c)) {
        text.assign(1, static_cast<char>(c));
        return c;
    }
    switch (c) {
        case '=':
            return token(EQUAL, "=");
        case '<': {
            const int d = get_char();
            if (d == '=') return token(LESS_EQUAL, "<=");
            if (d == '>') return token(NOT_EQUAL, "<>");
            unget_char(d);
            return token(LESS, "<");
        }
        case '>': {
            const int d = get_char();
            if (d == '=') return token(GREATER_EQUAL, ">=");
            unget_char(d);
            return token(GREATER, ">");
        }
        case ':': {
            const int d = get_char();
            if (d == '=') return token(ASSIGN, ":=");
            unget_char(d);
            return token(':', ":");
        }
        default:
            raise_error("Unrecognized token");
    }
}

ArchiveScanner::ArchiveScanner(Archive& archive) : archive_(&archive) {}

std::string ArchiveScanner::file_name() const { return archive_->name(); }

int ArchiveScanner::read_char() {
    // Most bytes are none of the three that end a line (zero, line feed, carriage return).
    if (block_index_ < block_.size()) {
        const auto plain = static_cast<unsigned char>(block_[block_index_]);
        if (plain > '\r') {
            ++block_index_;
            inside_line_ = true;
            return plain;
        }
    }
    const int byte = next_byte();
    if (byte == no_more_bytes) {
        // The last line has a line feed even when the file does not end with one.
        if (!inside_line_) return end_of_input;
        inside_line_ = false;
        return line_feed;
    }
    // A zero byte ends a line just as a line feed does; a carriage return is dropped
    // only right before a line feed.
    if (byte == '\n' || byte == '\0' || (byte == '\r' && peek_byte() == '\n')) {
        if (byte == '\r') next_byte();
        inside_line_ = false;
        return line_feed;
    }
    inside_line_ = true;
    return byte;
}

void ArchiveScanner::read_chars(std::string& characters) {
    characters.clear();
    while (characters.size() < block_size) {
        // Line feeds are delivered as they are, so a run goes on across lines; a
        // source with neither zero bytes nor carriage returns is one run per block.
        const std::size_t run = std::min(unchanged_run(), block_size - characters.size());
        if (run > 0) {
            characters.append(block_, block_index_, run);
            block_index_ += run;
            inside_line_ = block_[block_index_ - 1] != '\n';
            continue;
        }
        // A zero byte, a carriage return, or the end of the block or of the archive: read_char knows them.
        const int c = ArchiveScanner::read_char();
        if (c == end_of_input) return;
        characters += static_cast<char>(c);
    }
}

std::size_t ArchiveScanner::unchanged_run() const {
    // Eight bytes at a time while none of them is zero or a carriage return: a
    // word has a zero byte exactly when the test is non-zero, and a byte equal to
    // the carriage return becomes zero under the exclusive or. Then byte by byte up
    // to the one that is.
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t high_bits = 0x8080808080808080u;
    const auto has_zero_byte = [](std::uint64_t lanes) { return ((lanes - ones) & ~lanes & high_bits) != 0; };
    std::size_t end = block_index_;
    while (block_.size() - end >= sizeof(std::uint64_t)) {
        std::uint64_t lanes = 0;
        std::memcpy(&lanes, block_.data() + end, sizeof lanes);
        if (has_zero_byte(lanes) || has_zero_byte(lanes ^ (ones * '\r'))) break;
        end += sizeof lanes;
    }
    while (end < block_.size() && block_[end] != '\0' && block_[end] != '\r') ++end;
    return end - block_index_;
}

int ArchiveScanner::next_byte() {
    const int byte = peek_byte();
    if (byte != no_more_bytes) ++block_index_;
    return byte;
}

int ArchiveScanner::peek_byte() {
    if (block_index_ == block_.size() && !read_block()) return no_more_bytes;
    return static_cast<unsigned char>(block_[block_index_]);
}

bool ArchiveScanner::read_block() {
    const std::uint64_t position = archive_->position();
    if (!archive_->has_store() || position >= archive_->size()) return false;
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(block_size, archive_->size() - position));
    // Bytes the store does not deliver stay zero, and a zero byte ends a line; the
    // archive moves past them as it does past bytes read.
    block_.assign(count, '\0');
    const std::uint32_t got = archive_->checked_read(block_.data(), count);
    if (got < count) archive_->set_position(count - got, Archive::from_current);
    block_index_ = 0;
    return true;
}

}  // namespace ost::script
