#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/script/script_errors.h"

namespace ost {
class Archive;
}

// The scanner of the script language: it turns the text of a script source into
// tokens for the parser. The scanning logic lives in Scanner, which takes its
// characters a window at a time from a virtual operation so that any source can
// feed it without a call per character; ArchiveScanner reads a script file
// through an archive.
namespace ost::script {

// A scanner error: the message carries the source's file name and line.
class ScannerError : public QSBaseError {
public:
    using QSBaseError::QSBaseError;
};

// Keyword text to token code, exact and case-sensitive ("If" is an identifier).
using ScannerKeywordTable = std::map<std::string, int, std::less<>>;

// The process-wide keyword table with its 19 entries, built on first use and only
// read after that.
const ScannerKeywordTable& scanner_keyword_table();

// The value of a number literal as the parser takes it: the decimal number at the
// start of the text (digits, an optional full stop and more digits), correctly
// rounded to single precision; too large a number gives infinity. Only decimal
// forms count: a text that does not start with a digit gives 0 (no hexadecimal,
// "inf" or "nan").
float number_literal_value(std::string_view text);

class Scanner {
public:
    // Token codes. A single-character token uses the character's own code
    // ('%', '(', ')', '*', '+', ',', '-', '.', '/', ':', ';', '{', '}').
    enum TokenKind : int {
        NO_TOKEN = -1,  // the token buffer is empty
        END_OF_INPUT = 0,
        IDENTIFIER = 258,
        STRING_LITERAL = 259,
        NUMBER_LITERAL = 260,
        VOID_KEYWORD = 261,
        BOOLEAN_LITERAL = 262,  // "true" and "false"
        CLASS_KEYWORD = 263,
        OBJECT_KEYWORD = 264,
        NUMBER_KEYWORD = 265,
        STRING_KEYWORD = 266,
        BOOLEAN_KEYWORD = 267,
        THIS_KEYWORD = 268,
        NOT_EQUAL = 269,      // "<>"
        EQUAL = 270,          // "="
        LESS = 271,           // "<"
        LESS_EQUAL = 272,     // "<="
        GREATER_EQUAL = 273,  // ">="
        GREATER = 274,        // ">"
        AND_KEYWORD = 275,
        OR_KEYWORD = 276,
        NOT_KEYWORD = 277,
        ASSIGN = 278,  // ":="
        IF_KEYWORD = 279,
        ELSE_KEYWORD = 280,
        IMPORT_KEYWORD = 281,
        RETURN_KEYWORD = 282,
        WHILE_KEYWORD = 283,
        FOR_KEYWORD = 284,
        IN_KEYWORD = 285,
        // Handed to the grammar by the parser's token reader in place of a token
        // that the scanner rejected; the scanner never produces it.
        SCAN_ERROR = 286,
    };

    struct Token {
        int kind = NO_TOKEN;
        // The characters as written; a string literal's decoded contents without
        // its delimiters; empty at the end of input.
        std::string text;
        // Where the token's first character was read (see next_token).
        int line = 0;
        int column = 0;
    };

    Scanner() = default;
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;
    virtual ~Scanner() = default;

    // The name of the source, for error messages; empty unless a source names itself.
    virtual std::string file_name() const;
    // The next character of the source as a value 1 to 255, or 0 at its end (and
    // again on every later call).
    virtual int read_char() = 0;

    // The next character: the last one given back, if any (the counters stay), or
    // the next one of the source, which moves the line and column counters.
    int get_char() {
        if (!pushback_.empty()) {
            const int c = pushback_.back();
            pushback_.pop_back();
            return c;
        }
        const int c = window_index_ < window_.size() ? static_cast<unsigned char>(window_[window_index_++])
                                                     : char_after_window();
        if (c == '\n') {
            count_up(line_);
            column_ = 0;
        } else {
            count_up(column_);
        }
        return c;
    }
    // Gives a character back; characters given back are read again last-in first-out.
    void unget_char(int c);

    // Scans the next token. Its position is the line and column reached once its
    // first character was read. Throws ScannerError; the characters read so far
    // stay consumed, so scanning can go on after the offending ones.
    Token next_token();
    // The buffered token, scanning one first when the buffer is empty. It stays
    // valid until the next advance.
    const Token& peek() {
        if (current_.kind < 0) advance();
        return current_;
    }
    // Replaces the buffered token by the next one. When scanning fails the buffer
    // is left empty, so the token that was buffered is not handed out again.
    void advance() {
        // Empty the buffer first: when scanning throws, the token that was buffered has
        // been handed out already and must not come back. The token is scanned in
        // place, so its text keeps the room it had.
        current_.kind = NO_TOKEN;
        scan_token(current_);
    }

    // Throws ScannerError with the message, prefixed by the file name and the
    // current line when there are such.
    [[noreturn]] void raise_error(std::string_view message) const;

    // The line of the last character read (from 1) and the characters read on it.
    int line() const { return line_; }
    int column() const { return column_; }

protected:
    // Replaces `characters` with the source's next characters, just as read_char
    // would deliver them one by one; leaves it empty once the source has ended.
    // This one takes them from read_char; a source that can hand over many at
    // once overrides it.
    virtual void read_chars(std::string& characters);

private:
    // Counters saturate: a line of more than two thousand million characters keeps
    // the highest column instead of wrapping.
    static void count_up(int& counter) {
        if (counter < std::numeric_limits<int>::max()) ++counter;
    }
    // Moves the column counter past `count` characters of one line.
    void count_columns(std::size_t count);
    // The source's next character once the window is used up: the first one of a
    // new window, or 0 at the end of the source.
    int char_after_window();

    // Scans the next token into `token`, whose kind is set last: when scanning
    // throws, the kind stays as it was.
    void scan_token(Token& token);
    void skip_line_comment();
    void skip_block_comment();
    // These put the token's text into `text` and give its kind.
    int scan_identifier(int first, std::string& text);
    void scan_number(int first, std::string& text);
    // A string delimited by `quote`; the opening one has been read.
    void scan_quoted_string(char quote, std::string& text);
    // A string opened by three double quotes, which have been read.
    void scan_long_string(std::string& text);
    int scan_operator(int c, std::string& text);

    Token current_;
    int line_ = 1;
    int column_ = 0;
    std::vector<int> pushback_;
    // The source's characters not handed out yet are those of window_ from window_index_ on.
    std::string window_;
    std::size_t window_index_ = 0;
    // read_chars gave no more: the source is not asked again.
    bool source_ended_ = false;
};

// Reads a script source through an archive, line by line: each line, the last one
// and empty ones included, is delivered with a line feed at its end, whatever
// line end the file had.
class ArchiveScanner : public Scanner {
public:
    // The archive is not owned and must outlive the scanner.
    explicit ArchiveScanner(Archive& archive);

    // The path under which the archive was opened.
    std::string file_name() const override;
    int read_char() override;

protected:
    // A block's worth of characters at a time.
    void read_chars(std::string& characters) override;

private:
    // Source bytes are read ahead in blocks of this size: one read serves many lines.
    static constexpr std::uint32_t block_size = 65536;

    // The next byte of the archive, or -1 past its end.
    int next_byte();
    // The byte that next_byte will return, without taking it.
    int peek_byte();
    // Reads the block at the archive's position; false at its end or without a store.
    bool read_block();
    // How many bytes of the block from block_index_ on are neither a zero byte nor
    // a carriage return: read_char gives them back as they are, line feeds included.
    std::size_t unchanged_run() const;

    Archive* archive_;
    std::string block_;
    // Index of the next byte of block_.
    std::size_t block_index_ = 0;
    // A line has begun and its line feed is still to be delivered.
    bool inside_line_ = false;
};

}  // namespace ost::script
