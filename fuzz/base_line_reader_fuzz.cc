// Fuzz target: the line reader at its limits. The first two bytes choose the
// line limit (1..64) and the initial buffer (1..16); the rest is the input,
// written to a pipe. The lines read must be exactly what a plain split gives:
// line feeds removed, one carriage return before them (or at the end of the
// input) dropped, a line that does not fit with its line feed ends the reader
// with "token too long", and errors are final.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/line_reader.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "line_reader_fuzz: %s\n", what);
    abort();
  }
}

// The expected lines, then "<EOF>" or "<too long>".
std::vector<std::string> Model(const std::string& in, size_t max_line) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t nl = in.find('\n', pos);
    size_t end = nl == std::string::npos ? in.size() : nl;
    std::string raw = in.substr(pos, end - pos);
    if (raw.size() + 1 > max_line) {
      out.push_back("<too long>");
      return out;
    }
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    out.push_back(raw);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  out.push_back("<EOF>");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 60000) return 0;  // the whole input fits in the pipe
  const size_t max_line = data[0] % 64 + 1;
  const size_t initial = data[1] % 16 + 1;
  std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

  base::UniqueFd r, w;
  Check(!base::MakePipe(&r, &w), "pipe");
  Check(!base::WriteAll(w.get(), input, base::Background()), "write");
  w.Reset();

  base::LineReader reader(r.get(), max_line, initial);
  std::vector<std::string> got;
  for (;;) {
    base::Result<std::string> line = reader.ReadLine(base::Background());
    if (!line.ok()) {
      if (line.error() == base::EndOfFile()) {
        got.push_back("<EOF>");
      } else if (line.error() == base::LineTooLong()) {
        got.push_back("<too long>");
      } else {
        got.push_back("<" + line.error().message() + ">");
      }
      Check(reader.ReadLine(base::Background()).error() == line.error(), "error not final");
      break;
    }
    Check(got.size() < input.size() + 2, "more lines than bytes");
    got.push_back(*line);
  }
  Check(got == Model(input, max_line), "lines differ from a plain split");
  return 0;
}
