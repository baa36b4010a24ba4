// fs.readFile: reads a file, or a range of it, and answers its bytes in
// base64 with the file's size and, for a whole-file read, its revision.
//
// The answer streams: everything that can fail before the first byte
// (parameters, open, type, seek, the first read) is answered as an error; the
// data is then read a fixed buffer (a multiple of 3 bytes) at a time, hashed
// and base64-encoded straight into the output, so memory does not depend on
// the file's size. A read error after the answer has started cuts the line
// off with a bare line feed (an undecodable line that clients drop) and
// follows it with an EIO answer for the same id. Reads of anything but a
// regular file need an explicit length and stop after kMaxSpecialRead bytes.
//
// Thread safety: runs on any thread; each call uses its own buffers.
#pragma once

#include <cstdint>

#include "farhand/server/method.h"

namespace farhand::server {

// The most bytes read from a device, pipe or other non-regular file.
inline constexpr int64_t kMaxSpecialRead = 64 << 20;

void ReadFileMethod(const base::Json& params, const Call& call);

}  // namespace farhand::server
