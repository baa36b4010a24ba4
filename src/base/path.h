// Lexical path helpers for slash-separated paths: DirName, BaseName, Join and
// Clean behave like the Go path/filepath functions Dir, Base, Join and Clean on
// Unix. Nothing here touches the file system or follows links.
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// The shortest equivalent path: repeated slashes folded, "." elements
// dropped, each "name/.." removed, ".." at the root dropped, no trailing
// slash (except for "/"). The empty path is ".".
std::string Clean(std::string_view path);

// Everything but the last element, cleaned: "a/b" -> "a", "a" -> ".",
// "/a" -> "/", "a/b/" -> "a/b", "" -> ".".
std::string DirName(std::string_view path);

// The last element, trailing slashes ignored: "a/b" -> "b", "a/b/" -> "b",
// "/" -> "/", "" -> ".".
std::string BaseName(std::string_view path);

// The non-empty elements joined by slashes, then cleaned; "" when every
// element is empty.
std::string JoinElems(std::initializer_list<std::string_view> elems);
template <typename... Elems>
std::string Join(const Elems&... elems) {
  return JoinElems({std::string_view(elems)...});
}

}  // namespace base
