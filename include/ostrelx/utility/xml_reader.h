#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/utility/archive.h"

// The character source of one XML text parse: decodes the archive's bytes in one of
// six encodings into code points, turns CR and CR LF into LF and counts lines,
// removes comments, and keeps a pushback stack for look-ahead and for text that a
// macro expansion puts back in front of the input. Each character carries its
// expansion depth: 0 when it came from the archive, n when an expansion of text at
// depth n - 1 put it back. The depth tells a runaway expansion from a long document:
// a macro whose output, read again, expands into more of itself climbs without end,
// even when markup in the output splits it into many separate text runs.
namespace ost {

class XMLReader {
public:
    enum Encoding : std::uint32_t { utf8_bom = 0, byte = 1, utf16le = 2, utf16be = 3, utf32le = 4, utf32be = 5 };

    // Reads `archive` from its current position; the archive must outlive the reader.
    XMLReader(Archive& archive, Encoding encoding);
    XMLReader(const XMLReader&) = delete;
    XMLReader& operator=(const XMLReader&) = delete;

    // The next decoded character, pushback first. 0 means end of input to the parser;
    // running past the end of the archive raises the archive's std::range_error.
    std::uint32_t read_raw();
    // The next character with comments removed.
    std::uint32_t get() {
        // Most characters are plain ASCII bytes waiting in the buffer; they need
        // neither decoding nor the pushback stack.
        if (next_is_plain()) {
            const std::uint8_t b = block_[block_position_];
            ++block_position_;
            if (b == '\n') ++line_;
            depth_ = 0;
            rewind_mark_ = block_position_;
            return b;
        }
        return get_decoded();
    }
    // The next character, left to be read again: what get() and then unget() of it
    // would do. A byte in the buffer that get() returns as it is is looked at where
    // it stands (a line feed excepted, which get() counts and unget() keeps counted).
    std::uint32_t peek() {
        if (next_is_plain() && block_[block_position_] != '\n') {
            depth_ = 0;
            rewind_mark_ = no_rewind;
            return block_[block_position_];
        }
        const std::uint32_t c = get();
        unget(c);
        return c;
    }
    // Makes `c` the next character read (a 0 is kept too), at the depth of the
    // character read last.
    void unget(std::uint32_t c) {
        // The character just taken from the buffer is given back by stepping back over
        // it, which keeps the stack empty and the buffered reads fast. A line feed is
        // pushed instead: its line stays counted, as on the stack.
        if (rewind_mark_ == block_position_ && pushback_.empty() && held_count_ == 0 && c != '\n' &&
            c == block_[block_position_ - 1]) {
            --block_position_;
            rewind_mark_ = no_rewind;
            return;
        }
        pushback_.push_back({c, depth_});
    }
    // Makes the characters of the UTF-8 `text` the next ones read, in order, each at
    // expansion depth `depth`. The text waits as it is, a byte a character, whatever
    // its size.
    void unget_text(std::string text, std::uint32_t depth);
    // The expansion depth of the character read last.
    std::uint32_t depth() const { return depth_; }
    // Whether `literal` comes next; consumes nothing.
    bool peek_literal(std::string_view literal) {
        // The parser mostly asks whether markup that starts with '<' comes next, where
        // the buffer holds '<' and a character that shows at once whether it does.
        const int decided = peek_markup_start(literal);
        if (decided >= 0) {
            depth_ = 0;  // as if the characters had been read from the archive and put back
            return decided == 1;
        }
        return peek_literal_decoded(literal);
    }
    // Reads `c` or fails with "Expected " and the character.
    void expect(std::uint32_t c) {
        if (get() != c) [[unlikely]]
            fail_expected(c);
    }
    // Reads each character of `literal` in turn.
    void expect(std::string_view literal);
    // A name: a letter or '_', then letters, digits, '_' and ':'. Fails with
    // "Expected identifier".
    std::string read_identifier();
    // read_identifier() without a copy: the view holds until the next read.
    std::string_view read_name();
    // Skips tab, line feed and space.
    void skip_whitespace() {
        if (!ends_blanks_in_buffer()) skip_blanks();
    }
    // Skips the blanks (tab, line feed, space) that come next when the buffer shows
    // them followed by '<' and a plain character other than a line feed, '<' or '!':
    // markup that is neither a comment nor a CDATA section. Returns whether it did;
    // otherwise nothing is read. The reader is left as reading the blanks and looking
    // at the '<' would leave it.
    bool skip_blanks_before_markup();
    // The bytes that end a run for take_plain_run, as one table by byte: a caller's
    // stops, the bytes get() does not return as they are (0, CR and '<', which the
    // decoder and the comment removal look at), and the bytes of 0x80 and above,
    // which are looked at one sequence at a time. One look-up per byte decides.
    class PlainRunEnds {
    public:
        // `stops`: the caller's stops among the ASCII characters.
        explicit PlainRunEnds(const std::array<bool, 128>& stops);
        bool ends(std::uint8_t b) const { return table_[b]; }

    private:
        std::array<bool, 256> table_{};
    };

    // Appends to `out` the characters that come next while they are plain ASCII
    // (not 0, CR or '<') and not one of the caller's stops, or in UTF-8 well-formed
    // multi-byte characters; returns whether it took any. Reads what get() would
    // read, in one pass over the buffered bytes; takes nothing while characters wait
    // on the pushback stack or the encoding is not a byte encoding.
    bool take_plain_run(std::string& out, const PlainRunEnds& ends);

    // Up to `count` bytes that the reader reads next, brought into its buffer when it
    // holds none: before the first character is read, the start of the data. Decoding
    // does not come into it.
    std::span<const std::uint8_t> buffered_bytes(std::size_t count);

    // Throws the parse error "<archive name> (<line>): <message>".
    [[noreturn]] void fail(std::string_view message) const;
    // The text of that error, for an error of another kind raised at the same place.
    std::string failure_text(std::string_view message) const;
    // fail() with "Expected " and the character.
    [[noreturn]] void fail_expected(std::uint32_t c) const;

    std::int32_t line() const { return line_; }
    Encoding encoding() const { return encoding_; }
    void set_encoding(Encoding encoding) { encoding_ = encoding; }
    const Archive& archive() const { return archive_; }
    // Characters waiting on the pushback stack, a text put back counting as one.
    std::size_t pending() const { return pushback_.size(); }

    bool skip_comments = true;

private:
    // The archive is read in blocks of this size: one system call per character
    // would make large files crawl.
    static constexpr std::size_t block_size = 64 * 1024;
    static constexpr std::size_t no_rewind = ~std::size_t{0};

    // A byte that get() returns as it is, in a byte encoding and with nothing pushed
    // back: ASCII, and not 0 (the end to the parser), CR (a line end to translate) or
    // '<' (which may open a comment). A line feed is plain; it is counted.
    static bool is_plain_byte(std::uint8_t b) { return b != 0 && b < 0x80 && b != '\r' && b != '<'; }
    // Whether a '<' followed in the buffer by `second` is markup that the two bytes show
    // at once: `second` is plain, and neither a line feed (which get() counts) nor '!'
    // (which could open a comment or a CDATA section).
    static bool opens_plain_markup(std::uint8_t second) {
        return is_plain_byte(second) && second != '\n' && second != '!';
    }
    // Whether a '<' whose next byte is at `position` in the buffer is plain: the byte
    // is there and shows that no comment opens, and get() reading it ahead to find
    // out would neither count a line, decode a sequence nor read past the buffer.
    bool opens_no_comment(std::size_t position) const {
        if (!skip_comments) return true;
        if (position >= block_.size()) return false;
        const std::uint8_t next = block_[position];
        return next < 0x80 && next != '!' && next != '\r' && next != '\n';
    }
    // Whether the next character is a byte in the buffer that get() returns as it is:
    // a plain byte, or a '<' that opens no comment.
    bool next_is_plain() const {
        if (!reads_bytes_directly() || block_position_ >= block_.size()) return false;
        const std::uint8_t b = block_[block_position_];
        return is_plain_byte(b) || (b == '<' && opens_no_comment(block_position_ + 1));
    }
    // get() for every character that is not a plain byte in the buffer.
    std::uint32_t get_decoded();
    // Reads on in a comment over the plain bytes that the buffer holds (ASCII other
    // than 0 and CR), as reading them one at a time would, `dashes` counting the
    // dashes in a row; returns whether it read the '>' that ends the comment. Large
    // comments are skipped at the speed of a scan.
    bool skip_buffered_comment(int& dashes);
    // Whether the buffer shows that the next character is plain and no blank, so
    // that blanks end before it. It is left where it stands, as reading and putting
    // it back would do.
    bool ends_blanks_in_buffer() {
        if (!next_is_plain()) return false;
        const std::uint8_t b = block_[block_position_];
        if (b == '\t' || b == '\n' || b == ' ') return false;
        depth_ = 0;
        rewind_mark_ = no_rewind;
        return true;
    }
    // skip_whitespace() past what the buffer shows at once.
    void skip_blanks();

    std::uint8_t next_byte();
    // Puts bytes back so that they are read next, in the given order.
    void put_back(const std::uint8_t* bytes, std::size_t count);
    std::uint32_t next_unit16();
    std::uint32_t next_unit32();
    std::uint32_t decode_utf8(std::uint8_t lead);
    void refill();
    // Whether the buffered bytes can be read directly: nothing pushed back or held,
    // and one byte per ASCII character.
    bool reads_bytes_directly() const {
        return pushback_.empty() && held_count_ == 0 && (encoding_ == byte || encoding_ == utf8_bom);
    }
    // Takes the buffered bytes from the current position while `plain` accepts them,
    // counting line feeds; appends them to `out` when it is not null. Returns how
    // many it took.
    template <typename Plain>
    std::size_t take_buffered(std::string* out, Plain plain);
    // Takes the next `count` buffered bytes, which hold `lines` line feeds; appends
    // them to `out` when it is not null.
    void take_bytes(std::string* out, std::size_t count, std::int32_t lines);
    // The peek of a literal that starts with '<', decided from the buffer's next two
    // bytes when they are '<' and a plain character other than a line feed, '<' or
    // '!' (which could open a comment): 1 when the literal is those two, 0 when the
    // second differs, -1 when it cannot be told so.
    int peek_markup_start(std::string_view literal) const {
        if (literal.size() < 2 || literal[0] != '<' || !reads_bytes_directly()) return -1;
        if (block_position_ + 1 >= block_.size() || block_[block_position_] != '<') return -1;
        const std::uint8_t second = block_[block_position_ + 1];
        if (!opens_plain_markup(second)) return -1;
        if (second != static_cast<unsigned char>(literal[1])) return 0;
        return literal.size() == 2 ? 1 : -1;
    }
    // peek_literal() past the look at the markup start.
    bool peek_literal_decoded(std::string_view literal);
    // The peek of a literal decided from the buffered bytes alone, when they show
    // the result without a character that get() would change: 1 for a match, 0 for
    // none, -1 when it cannot be told so.
    int peek_buffered(std::string_view literal) const;

    struct Pending {
        std::uint32_t character;
        std::uint32_t depth;
    };
    // A text that unget_text put back, read from `position` on. It stands on the
    // pushback stack as one entry of this depth, which no character has: expansions
    // nest a few thousand levels at most.
    static constexpr std::uint32_t text_put_back = ~std::uint32_t{0};
    struct TextPutBack {
        std::string characters;
        std::size_t position;
        std::uint32_t depth;
    };
    // read_raw() of the next character of the text put back last.
    std::uint32_t next_of_text_put_back();

    std::int32_t line_ = 1;
    Encoding encoding_;
    Archive& archive_;
    std::vector<Pending> pushback_;
    // The texts put back that the pushback stack refers to, the last one on top.
    std::vector<TextPutBack> texts_put_back_;
    std::uint32_t depth_ = 0;

    std::vector<std::uint8_t> block_;
    std::size_t block_position_ = 0;
    // The buffer position after a character that get() took straight from the buffer,
    // while it is the last character read; unget() can then step back over it.
    std::size_t rewind_mark_ = no_rewind;
    // A name read character by character, which read_name() returns a view of.
    std::string name_storage_;
    // Bytes given back by a look-ahead that did not match (the byte after a CR),
    // read before the block; the last one is read first.
    std::array<std::uint8_t, 4> held_{};
    std::size_t held_count_ = 0;
};

// Decides the encoding from the first four bytes at position 0 and puts the
// position back. Fails with "Archive <name> empty" for one to three bytes, "Error
// in archive <name>" for four zero bytes and "... EBCDIC not supported".
XMLReader::Encoding detect_encoding(Archive& archive);
// As detect_encoding, from the archive's first bytes as `leading` holds them (read
// from the archive only when it holds fewer than four).
XMLReader::Encoding detect_encoding(Archive& archive, std::span<const std::uint8_t> leading);

}  // namespace ost
