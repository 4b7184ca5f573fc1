#include "ostrelx/utility/xml_reader.h"

#include <algorithm>
#include <array>
#include <string>

#include "ostrelx/utility/debug_channels.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/utf8_checks.h"
#include "ostrelx/utility/xml_diagnostics.h"

namespace ost {
namespace {

constexpr std::uint32_t carriage_return = 13;
constexpr std::uint32_t line_feed = 10;

// Name characters by byte: 1 for those that may start a name, 2 for those that may
// only follow.
constexpr std::array<std::uint8_t, 128> name_classes = [] {
    std::array<std::uint8_t, 128> classes{};
    for (int c = 'A'; c <= 'Z'; ++c) classes[c] = classes[c + 'a' - 'A'] = 1;
    classes['_'] = 1;
    for (int c = '0'; c <= '9'; ++c) classes[c] = 2;
    classes[':'] = 2;
    return classes;
}();

bool is_name_start(std::uint32_t c) { return c < 128 && name_classes[c] == 1; }

bool is_name_char(std::uint32_t c) { return c < 128 && name_classes[c] != 0; }

bool is_blank(std::uint32_t c) { return c == '\t' || c == '\n' || c == ' '; }

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence that starts at `at` (a byte of 0x80 or
// more) and lies whole before `end`, or 0. Decoded and encoded again, such a sequence
// gives back its own bytes: overlong forms (one of which decodes to the 0 that ends
// the input) and values past the last code point are left to the decoder.
// Surrogate values are taken, as the encoder writes them like any other.
std::size_t well_formed_utf8_length(const std::uint8_t* at, const std::uint8_t* end) {
    const std::uint8_t lead = at[0];
    const auto available = static_cast<std::size_t>(end - at);
    if (lead >= 0xC2 && lead <= 0xDF) return available >= 2 && is_continuation(at[1]) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (available < 3 || !is_continuation(at[1]) || !is_continuation(at[2])) return 0;
        return lead == 0xE0 && at[1] < 0xA0 ? 0 : 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (available < 4 || !is_continuation(at[1]) || !is_continuation(at[2]) || !is_continuation(at[3])) return 0;
        if (lead == 0xF0 && at[1] < 0x90) return 0;
        if (lead == 0xF4 && at[1] >= 0x90) return 0;
        return 4;
    }
    return 0;
}

// quiltmake checks what the other programs take on trust. A malformed sequence is
// a parse error, so the message names the file and the line it is on.
bool strict_decoding() { return strict_text_decoding(); }

// quiltmake tells when a pattern without a byte-order mark decided the encoding
// and the text does not start with "<?".
void warn_guessed_encoding(const Archive& archive, std::string_view encoding) {
    if (current_flavor() != Flavor::quiltmake) return;
    debug_channel(DebugChannel::warning) << "[XMLDocument:parse_prolog]Unexpected token the beginning of "
                                         << archive.name() << " setting encoding to " << encoding << std::endl;
}

std::string utf8_of(std::uint32_t c) {
    char bytes[4];
    char* end = utf8_encode(static_cast<std::int32_t>(c), bytes);
    return std::string(bytes, end);
}

}  // namespace

XMLReader::XMLReader(Archive& archive, Encoding encoding) : encoding_(encoding), archive_(archive) {}

void XMLReader::refill() {
    const std::uint64_t remaining = archive_.position() < archive_.size() ? archive_.size() - archive_.position() : 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, remaining));
    block_.resize(std::max<std::size_t>(want, 1));
    // At the end of the data this read raises the archive's own range error, the
    // same one a character-by-character reader would meet. An archive that
    // delivers nothing without raising (no store, or a growable one) reads as 0.
    const std::uint32_t got = archive_.checked_read(block_.data(), static_cast<std::uint32_t>(block_.size()));
    if (got == 0) {
        block_.assign(1, 0);
    } else {
        block_.resize(got);
    }
    block_position_ = 0;
    rewind_mark_ = no_rewind;
}

std::span<const std::uint8_t> XMLReader::buffered_bytes(std::size_t count) {
    if (block_position_ >= block_.size()) refill();
    return std::span<const std::uint8_t>(block_).subspan(block_position_,
                                                         std::min(count, block_.size() - block_position_));
}

std::uint8_t XMLReader::next_byte() {
    if (held_count_ > 0) return held_[--held_count_];
    if (block_position_ >= block_.size()) refill();
    return block_[block_position_++];
}

void XMLReader::put_back(const std::uint8_t* bytes, std::size_t count) {
    for (std::size_t i = count; i > 0; --i) held_[held_count_++] = bytes[i - 1];
}

std::uint32_t XMLReader::next_unit16() {
    const std::uint8_t first = next_byte();
    const std::uint8_t second = next_byte();
    return encoding_ == utf16le ? (std::uint32_t{second} << 8 | first) : (std::uint32_t{first} << 8 | second);
}

std::uint32_t XMLReader::next_unit32() {
    std::uint8_t b[4];
    for (auto& byte : b) byte = next_byte();
    if (encoding_ == utf32le)
        return std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[1]} << 8 | b[0];
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::uint32_t XMLReader::decode_utf8(std::uint8_t lead) {
    int continuation = 0;
    std::uint32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        continuation = 1;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        continuation = 2;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        continuation = 3;
        value = lead & 0x07;
    } else {
        // A stray continuation byte or 11111xxx: the end of input to the parser.
        if (strict_decoding()) fail("Archive not utf-8 encoded");
        return 0;
    }
    for (int i = 0; i < continuation; ++i) {
        const std::uint8_t next = next_byte();
        if (strict_decoding() && (next & 0xC0) != 0x80) fail("Archive not utf-8 encoded");
        value = value << 6 | (next & 0x3F);
    }
    return value;
}

std::uint32_t XMLReader::read_raw() {
    rewind_mark_ = no_rewind;
    if (!pushback_.empty()) {
        const Pending pending = pushback_.back();
        if (pending.depth == text_put_back) return next_of_text_put_back();
        pushback_.pop_back();
        depth_ = pending.depth;
        return pending.character;
    }
    depth_ = 0;
    switch (encoding_) {
        case byte:
        case utf8_bom: {
            const std::uint8_t b = next_byte();
            if (b >= 0x80) return encoding_ == byte ? b : decode_utf8(b);
            if (b == carriage_return) {
                const std::uint8_t after = next_byte();
                if (after != line_feed) put_back(&after, 1);
                ++line_;
                return line_feed;
            }
            if (b == line_feed) ++line_;
            return b;
        }
        case utf16le:
        case utf16be: {
            const std::uint32_t unit = next_unit16();
            if (unit == carriage_return) {
                const std::uint8_t after[2] = {next_byte(), next_byte()};
                const std::uint32_t after_unit =
                    encoding_ == utf16le ? (std::uint32_t{after[1]} << 8 | after[0]) : (std::uint32_t{after[0]} << 8 | after[1]);
                if (after_unit != line_feed) put_back(after, 2);
                ++line_;
                return line_feed;
            }
            if (unit == line_feed) ++line_;
            if ((unit & 0xFC00) == 0xD800) {
                const std::uint32_t low = next_unit16();
                if (strict_decoding() && (low & 0xFC00) != 0xDC00)
                    fail(encoding_ == utf16le ? "Archive not utf-16le encoded" : "Archive not utf-16be encoded");
                return (((unit & 0x3FF) << 10) | (low & 0x3FF)) + 0x10000;
            }
            // A low surrogate alone is taken as the character it is.
            return unit;
        }
        case utf32le:
        case utf32be:
            // UTF-32 counts no lines and keeps carriage returns as they are.
            return next_unit32();
    }
    return 0;
}

std::uint32_t XMLReader::get_decoded() {
    std::uint32_t c = read_raw();
    if (!skip_comments) return c;
    static constexpr std::uint32_t opener[3] = {'!', '-', '-'};
    while (c == '<') {
        const std::uint32_t opener_depth = depth_;
        Pending seen[3];
        std::size_t matched = 0;
        for (; matched < 3; ++matched) {
            seen[matched].character = read_raw();
            seen[matched].depth = depth_;
            if (seen[matched].character != opener[matched]) break;
        }
        if (matched < 3) {
            // Read again in order: the matched characters, then the one that did not match.
            for (std::size_t i = matched + 1; i > 0; --i) pushback_.push_back(seen[i - 1]);
            depth_ = opener_depth;
            return '<';
        }
        int dashes = 0;
        for (;;) {
            if (skip_buffered_comment(dashes)) break;
            const std::uint32_t inside = read_raw();
            if (inside == 0) fail("XML parser: expected -->");
            if (inside == '>' && dashes >= 2) break;
            dashes = inside == '-' ? dashes + 1 : 0;
        }
        c = read_raw();  // comments in a row vanish together
    }
    return c;
}

bool XMLReader::skip_buffered_comment(int& dashes) {
    if (!reads_bytes_directly()) return false;
    rewind_mark_ = no_rewind;
    depth_ = 0;
    const std::uint8_t* const bytes = block_.data();
    const std::size_t end = block_.size();
    std::size_t position = block_position_;
    bool ended = false;
    for (; position < end; ++position) {
        const std::uint8_t b = bytes[position];
        if (b >= 0x80 || b == 0 || b == carriage_return) break;
        if (b == '>' && dashes >= 2) {
            ++position;
            ended = true;
            break;
        }
        if (b == line_feed) ++line_;
        dashes = b == '-' ? dashes + 1 : 0;
    }
    block_position_ = position;
    return ended;
}

void XMLReader::unget_text(std::string text, std::uint32_t depth) {
    if (text.empty()) return;
    texts_put_back_.push_back({std::move(text), 0, depth});
    pushback_.push_back({0, text_put_back});
}

std::uint32_t XMLReader::next_of_text_put_back() {
    TextPutBack& text = texts_put_back_.back();
    const char* const position = text.characters.data() + text.position;
    const char* const end = text.characters.data() + text.characters.size();
    std::int32_t code_point = 0;
    const char* next = utf8_decode(position, end, code_point);
    if (next == position) {
        // Not a sequence our encoder writes; keep the byte as it is.
        code_point = static_cast<unsigned char>(*position);
        next = position + 1;
    }
    depth_ = text.depth;
    text.position = static_cast<std::size_t>(next - text.characters.data());
    if (text.position >= text.characters.size()) {
        texts_put_back_.pop_back();
        pushback_.pop_back();
    }
    return static_cast<std::uint32_t>(code_point);
}

template <typename Plain>
std::size_t XMLReader::take_buffered(std::string* out, Plain plain) {
    if (!reads_bytes_directly()) return 0;
    const std::uint8_t* const start = block_.data() + block_position_;
    const std::uint8_t* const end = block_.data() + block_.size();
    const std::uint8_t* position = start;
    std::int32_t lines = 0;
    for (; position < end && plain(*position); ++position) lines += *position == line_feed ? 1 : 0;
    const auto taken = static_cast<std::size_t>(position - start);
    if (taken > 0) take_bytes(out, taken, lines);
    return taken;
}

void XMLReader::take_bytes(std::string* out, std::size_t count, std::int32_t lines) {
    if (out) out->append(reinterpret_cast<const char*>(block_.data() + block_position_), count);
    block_position_ += count;
    line_ += lines;
    depth_ = 0;  // characters from the archive
}

XMLReader::PlainRunEnds::PlainRunEnds(const std::array<bool, 128>& stops) {
    for (std::size_t b = 0; b < table_.size(); ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        table_[b] = byte >= 0x80 || !is_plain_byte(byte) || stops[b];
    }
}

bool XMLReader::take_plain_run(std::string& out, const PlainRunEnds& ends) {
    if (!reads_bytes_directly()) return false;
    const std::uint8_t* const start = block_.data() + block_position_;
    const std::uint8_t* const end = block_.data() + block_.size();
    const bool utf8 = encoding_ == utf8_bom;
    const std::uint8_t* position = start;
    std::int32_t lines = 0;
    while (position < end) {
        const std::uint8_t b = *position;
        if (!ends.ends(b)) {
            lines += b == line_feed ? 1 : 0;
            ++position;
            continue;
        }
        // An ASCII end, or the lead byte of a sequence that goes in whole when it is
        // well formed.
        const std::size_t length = b >= 0x80 && utf8 ? well_formed_utf8_length(position, end) : 0;
        if (length == 0) break;
        position += length;
    }
    const auto taken = static_cast<std::size_t>(position - start);
    if (taken == 0) return false;
    take_bytes(&out, taken, lines);
    return true;
}

int XMLReader::peek_buffered(std::string_view literal) const {
    if (!reads_bytes_directly()) return -1;
    const std::uint8_t* const bytes = block_.data() + block_position_;
    const std::size_t available = block_.size() - block_position_;
    static constexpr char opener[3] = {'!', '-', '-'};
    // A character that get() would change, or read ahead over, in a way that shows
    // (a line end counted early, a comment removed, a multi-byte character) leaves
    // the decision to get() itself.
    auto changes = [](std::uint8_t b) { return !is_plain_byte(b) && b != '<'; };
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (i >= available || changes(bytes[i]) || bytes[i] == line_feed) return -1;
        if (bytes[i] == '<') {
            // get() compares what follows with "!--" up to the first difference.
            for (std::size_t k = 0; k < 3; ++k) {
                if (i + 1 + k >= available) return -1;
                const std::uint8_t next = bytes[i + 1 + k];
                if (changes(next) || next == line_feed) return -1;
                if (next != static_cast<std::uint8_t>(opener[k])) break;
                if (k == 2) return -1;  // a comment
            }
        }
        if (bytes[i] != static_cast<unsigned char>(literal[i])) return 0;
    }
    return 1;
}

bool XMLReader::peek_literal_decoded(std::string_view literal) {
    const int buffered = peek_buffered(literal);
    if (buffered >= 0) {
        depth_ = 0;  // as if the characters had been read from the archive and put back
        return buffered == 1;
    }
    // The literals the parser looks for are short; the characters read are kept
    // without allocating.
    constexpr std::size_t kept = 16;
    std::array<Pending, kept> read_here;
    std::vector<Pending> read_long;
    std::size_t count = 0;
    bool matched = true;
    for (const char expected : literal) {
        const std::uint32_t c = get();
        if (count < kept) {
            read_here[count] = {c, depth_};
        } else {
            if (read_long.empty()) read_long.assign(read_here.begin(), read_here.end());
            read_long.push_back({c, depth_});
        }
        ++count;
        if (c != static_cast<unsigned char>(expected)) {
            matched = false;
            break;
        }
    }
    const Pending* const read = count <= kept ? read_here.data() : read_long.data();
    for (std::size_t i = count; i > 0; --i) pushback_.push_back(read[i - 1]);
    return matched;
}

void XMLReader::fail_expected(std::uint32_t c) const { fail("Expected " + utf8_of(c)); }

void XMLReader::expect(std::string_view literal) {
    for (const char c : literal) expect(static_cast<unsigned char>(c));
}

std::string XMLReader::read_identifier() { return std::string(read_name()); }

std::string_view XMLReader::read_name() {
    // A name that lies whole in the buffer, followed there by a plain character that
    // is no line feed, is read where it stands: reading that character and putting
    // it back, as the character-by-character loop does, would change nothing.
    if (reads_bytes_directly()) {
        const std::uint8_t* const start = block_.data() + block_position_;
        const std::uint8_t* const end = block_.data() + block_.size();
        const std::uint8_t* position = start;
        if (position < end && is_name_start(*position)) {
            for (++position; position < end && is_name_char(*position);) ++position;
            if (position < end && is_plain_byte(*position) && *position != line_feed) {
                block_position_ += static_cast<std::size_t>(position - start);
                depth_ = 0;
                rewind_mark_ = no_rewind;
                return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(position - start)};
            }
        }
    }
    std::uint32_t c = get();
    if (!is_name_start(c)) fail("Expected identifier");
    std::string& name = name_storage_;
    name.clear();
    while (is_name_char(c)) {
        name += static_cast<char>(c);
        take_buffered(&name, [](std::uint8_t b) { return is_name_char(b); });
        c = get();
    }
    unget(c);
    return name;
}

bool XMLReader::skip_blanks_before_markup() {
    if (!reads_bytes_directly()) return false;
    const std::uint8_t* const start = block_.data() + block_position_;
    const std::uint8_t* const end = block_.data() + block_.size();
    const std::uint8_t* position = start;
    std::int32_t lines = 0;
    for (; position < end && is_blank(*position); ++position) lines += *position == line_feed ? 1 : 0;
    if (end - position < 2 || position[0] != '<') return false;
    if (!opens_plain_markup(position[1])) return false;
    take_bytes(nullptr, static_cast<std::size_t>(position - start), lines);
    rewind_mark_ = no_rewind;
    return true;
}

void XMLReader::skip_blanks() {
    for (;;) {
        take_buffered(nullptr, [](std::uint8_t b) { return is_blank(b); });
        if (ends_blanks_in_buffer()) return;
        const std::uint32_t c = get();
        if (!is_blank(c)) {
            unget(c);
            return;
        }
    }
}

void XMLReader::fail(std::string_view message) const { throw ErrorWithCStack(failure_text(message)); }

std::string XMLReader::failure_text(std::string_view message) const {
    return archive_.name() + " (" + std::to_string(line_) + "): " + std::string(message) + xml_parse_positions();
}

XMLReader::Encoding detect_encoding(Archive& archive) { return detect_encoding(archive, {}); }

XMLReader::Encoding detect_encoding(Archive& archive, std::span<const std::uint8_t> leading) {
    if (archive.size() < 4) throw ErrorWithCStack("Archive " + archive.name() + " empty");
    std::uint8_t b[4] = {0, 0, 0, 0};
    if (leading.size() >= 4) {
        std::copy_n(leading.begin(), 4, b);
    } else {
        const std::uint64_t position = archive.position();
        archive.set_position(0, Archive::from_start);
        archive.checked_read(b, 4);
        archive.set_position(position, Archive::from_start);
    }

    // The first row that matches decides. A pattern without a byte-order mark is a
    // guess, unless the text starts with '<' (and '?' for UTF-16).
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) throw ErrorWithCStack("Error in archive " + archive.name());
    if (b[0] == 0 && b[1] == 0 && b[2] == 0) {
        if (b[3] != '<') warn_guessed_encoding(archive, "UTF-32be");
        return XMLReader::utf32be;
    }
    if (b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) return XMLReader::utf32be;
    if (b[0] == 0 && b[1] != 0 && b[2] == 0) {
        if (b[1] != '<' || b[3] != '?') warn_guessed_encoding(archive, "UTF-16be");
        return XMLReader::utf16be;
    }
    if (b[0] == 0xFF && b[1] == 0xFE) return b[2] == 0 && b[3] == 0 ? XMLReader::utf32le : XMLReader::utf16le;
    if (b[0] == 0xFE && b[1] == 0xFF) return XMLReader::utf16be;
    if (b[0] == 0xEF && b[1] == 0xBB) return b[2] == 0xBF ? XMLReader::utf8_bom : XMLReader::byte;
    if (b[0] != 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) {
        if (b[0] != '<') warn_guessed_encoding(archive, "UTF-32le");
        return XMLReader::utf32le;
    }
    if (b[1] == 0 && b[3] == 0) {
        if (b[0] != '<' || b[2] != '?') warn_guessed_encoding(archive, "UTF-16le");
        return XMLReader::utf16le;
    }
    if (b[0] == 0x4C && b[1] == 0x6F && b[2] == 0xA7 && b[3] == 0x94)
        throw ErrorWithCStack("Error in archive " + archive.name() + " EBCDIC not supported");
    return XMLReader::byte;
}

}  // namespace ost
