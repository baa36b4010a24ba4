// Text helpers that reproduce the exact output conventions of the wire formats
// and messages: quoted strings (%q), duration text, RFC 3339 timestamps, local
// dates, Unicode white-space trimming and UTF-8 validity.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Go's %q: "..." with \a \b \f \n \r \t \v \\ \" escapes, \xNN for invalid
// bytes and other controls (and 0x7F), \uXXXX / \UXXXXXXXX for non-printable
// code points (U+00A0 -> \u00a0); printable Unicode kept as is.
std::string Quote(std::string_view s);

// Duration text: "0s", "500ms", "1.5µs", "100ns", "1.5s", "1m30s", "2m0s", "1h0m0s";
// negative durations get a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses "300ms", "-1.5h", "2h45m", "1m30s", "0"; units ns us µs μs ms s m h.
// Errors read like `time: invalid duration "x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

using SysTime = std::chrono::system_clock::time_point;
// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped, no
// dot for a zero fraction, "Z" suffix: "2026-03-09T10:04:05.12Z".
std::string FormatRFC3339(SysTime t);
// Accepts any offset ("Z", "+08:00") and up to nine fractional digits.
Result<SysTime> ParseRFC3339(std::string_view s);
// The zero time 0001-01-01T00:00:00Z, which means "unknown". The clock counts
// nanoseconds in 64 bits (years 1678 to 2262), so the zero time is represented
// by SysTime::min(); FormatRFC3339 and ParseRFC3339 map it to and from its text.
SysTime ZeroTime();
// Local date of t as YYYY-MM-DD.
std::string LocalDate(SysTime t);

// Removes leading and trailing Unicode white space (U+0009–U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
bool IsUnicodeSpace(char32_t c);

bool IsValidUTF8(std::string_view s);
// Replaces each invalid byte sequence by U+FFFD (one per maximal invalid
// subsequence, as Go's strings.ToValidUTF8 does per byte run).
std::string ToValidUTF8(std::string_view s);
// Largest n <= limit such that s[0:n] does not end inside a multi-byte
// character (cuts a string at a code-point boundary).
size_t Utf8CutPoint(std::string_view s, size_t limit);
// Decodes one code point at s[i]; sets *len to the bytes consumed (1 for an
// invalid byte, which decodes as U+FFFD).
char32_t DecodeRune(std::string_view s, size_t i, size_t* len);
void AppendUTF8(std::string& out, char32_t c);

// Octal without prefix or padding (%o): 644, 600, 4.
std::string Octal(unsigned v);
// Lower-case ASCII.
std::string AsciiLower(std::string_view s);
// Percent-encoding of a URL part: every byte but the unreserved ones
// (ASCII letters and digits, "-", "_", ".", "~") and those in keep becomes
// %XX with upper-case hex digits.
std::string PercentEncode(std::string_view s, std::string_view keep = "");
// Equality ignoring ASCII letter case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace base
