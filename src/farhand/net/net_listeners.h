// Discovery of listening TCP sockets from the Linux process file system: the
// tables "net/tcp" and "net/tcp6" give port, address and socket inode; the
// descriptor links of every process ("<pid>/fd/*" -> "socket:[inode]") name
// the owner, whose "comm", "cmdline" and "stat" (with the boot time from
// "stat") fill in the owner's details. Whatever cannot be read is left out.
//
// The root of the process file system is a parameter, so tests run against a
// prepared directory tree.
//
// Thread safety: pure functions over files; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace farhand::server {

struct Listener {
  int Port = 0;
  std::string Address;
  std::string ProcessName;
  int64_t Pid = 0;
  std::string Command;
  int64_t StartedAt = 0;  // ms since the Unix epoch
  std::string Inode;      // parse-time only; not part of the answer
};

// Parses one table file ("net/tcp" or "net/tcp6"): its listening sockets in
// file order.
std::vector<Listener> ParseProcNetListeners(std::string_view table);

// Decodes a table address (8 or 32 hexadecimal digits, 32-bit words in
// little-endian order) into its text form; nullopt when malformed.
std::optional<std::string> ParseProcAddress(std::string_view hex);

// Text of a 4- or 16-byte address: dotted decimal for IPv4 and IPv4-mapped
// IPv6, otherwise the compressed IPv6 form (longest run of two or more zero
// groups as "::", lower-case hex without leading zeros).
std::string FormatIP(const uint8_t* bytes, size_t len);

// All listeners under proc_root ("/proc" on a live system), sorted by port.
std::vector<Listener> FindListeners(const std::string& proc_root);

// {"port", "address", then "process", "pid", "command", "startedAt" when set}.
base::OJson ListenerJson(const Listener& l);

}  // namespace farhand::server
