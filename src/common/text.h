#pragma once
// The program's text rules, in one place for every layer that turns bytes
// into text or cuts text into lines: the list and settings files, the
// check's verdict on a body, the window and the command line. One set of
// rules means that a body and a list file holding the same bytes read as
// the same text.
//
// Text is UTF-8. Bytes become text by their byte-order mark, which is
// dropped:
//   EF BB BF  UTF-8      FF FE  UTF-16 little-endian      FE FF  UTF-16 big-endian
// Without one the bytes are UTF-8 when they form valid UTF-8, and Latin-1
// (the 8-bit code page of this program) otherwise. The text ends at its
// first NUL character.
//
// Lines end at CR LF, at a lone CR or at a lone LF; a break at the very end
// adds no line; an empty line inside the text is a line. Joined lines are
// each followed by CR LF, the last one included.
//
// Trimming removes the characters of code 32 or less. In UTF-8 those are
// single bytes and never part of a longer sequence, so trimming bytes is
// trimming characters; in 8-bit network text it is the same rule.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// ---- bytes and text ----------------------------------------------------------

enum class TextEncoding : unsigned char { Plain, Utf8Bom, Utf16LE, Utf16BE };

// The encoding a byte-order mark at the start of bytes announces (Plain
// when there is none) and the mark's length.
TextEncoding DetectEncoding(std::string_view bytes, std::size_t* bomLength = nullptr);

// Length of the well-formed UTF-8 sequence at bytes[pos] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), 0 when there is
// none; the code point goes to *cp. pos must be inside bytes.
std::size_t Utf8SequenceAt(std::string_view bytes, std::size_t pos, char32_t* cp);

// The UTF-8 form of one code point; the caller keeps surrogates out.
void AppendUtf8(std::string& out, char32_t cp);

bool IsValidUtf8(std::string_view bytes);
// UTF-8 with every byte that starts no well-formed sequence replaced by
// U+FFFD.
std::string SanitizeUtf8(std::string_view bytes);
std::string Latin1ToUtf8(std::string_view bytes);
// Characters beyond U+00FF become replacement.
std::string Utf8ToLatin1(std::string_view text, char replacement = '?');

// Bytes to text by the rules above, cut at the first NUL. After a UTF-8
// mark, ill-formed bytes become U+FFFD; UTF-16 surrogates without their
// partner do too. *nulLine, when given, receives the line the NUL stood on
// (from 1, by the line rules below) or 0 when there was none: a cut hides
// whatever followed, so a reader that must not lose text silently says so.
std::string DecodeText(std::string bytes, std::size_t* nulLine = nullptr);

// As DecodeText but without the NUL cut, reporting the encoding found, so
// that a file edited in place can be written back as it came
// (EncodeText(DecodeTextKeepAll(b, &e, &l), e, l) == b for any b whose
// UTF-16 is well-formed). Bytes without a mark are therefore UTF-8 or
// Latin-1 by all of them, what follows a NUL included, and ill-formed
// bytes after a UTF-8 mark stay as they are.
std::string DecodeTextKeepAll(std::string bytes, TextEncoding* encoding, bool* latin1 = nullptr);
std::string EncodeText(std::string_view text, TextEncoding encoding, bool latin1);

// ---- text shown or written out -------------------------------------------

// A JSON string, quotes included: every character that JSON requires to be
// escaped is, and bytes that are no UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);
// The text with every control character (C0 but the tab, DEL, and the C1
// characters U+0080 to U+009F) replaced by U+FFFD, so that a terminal shows
// it and runs none of it; bytes that are no UTF-8 become U+FFFD as well.
std::string TerminalText(std::string_view text);

// ---- lines -------------------------------------------------------------------

inline constexpr std::string_view kLineBreak = "\r\n";

// Calls visit(line) for each line, in order, without building a list.
template <typename Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  const std::size_t size = text.size();
  while (pos < size) {
    std::size_t end = pos;
    while (end < size && text[end] != '\r' && text[end] != '\n') ++end;
    visit(text.substr(pos, end - pos));
    if (end < size && text[end] == '\r' && end + 1 < size && text[end + 1] == '\n') ++end;
    pos = end + 1;
  }
}

// The lines of a text, as views into it.
std::vector<std::string_view> SplitLineViews(std::string_view text);
std::vector<std::string> SplitLines(std::string_view text);
// The number of lines SplitLines gives: 0 for an empty text.
std::size_t LineCount(std::string_view text);

std::string JoinLines(const std::vector<std::string>& lines);
std::string JoinLines(const std::vector<std::string_view>& lines);
// The lines of a text joined again: every break becomes CR LF and a last
// line without one gets one.
std::string RejoinLines(std::string_view text);

// ---- trimming ----------------------------------------------------------------

std::string_view Trim(std::string_view text);
// At the end only.
std::string_view TrimRight(std::string_view text);

// Spaces and tabs only, from both ends: the blanks a person types around a
// settings key or value, while other control bytes stay part of the text.
std::string_view TrimBlanks(std::string_view text);
// Spaces only, from both ends: a tab stays and spoils a dotted IPv4 part.
std::string_view TrimSpaces(std::string_view text);

// ---- cutting and finding -----------------------------------------------------

// Text before the first occurrence of delimiter; the whole value when it
// does not occur or is empty.
std::string TextBefore(std::string_view value, std::string_view delimiter);
// Text after the first occurrence of delimiter; the whole value when it
// does not occur or is empty.
std::string TextAfter(std::string_view value, std::string_view delimiter);

bool TextStartsWith(std::string_view value, std::string_view prefix);
bool TextContains(std::string_view value, std::string_view part);

// ---- figures -----------------------------------------------------------------

// A span of time as "m:ss", or "h:mm:ss" from an hour on; whole seconds,
// rounded; below zero counts as zero.
std::string FormatDuration(double seconds);
