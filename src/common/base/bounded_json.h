#pragma once
// One way to read JSON that comes from outside the process: a server's reply, another process's
// message, the command line, or a file, store or registry value a user can write. The JSON
// library parses any depth, but copying a tree and writing it out as text recurse once per
// level on the stack, and a reply of some tens of kilobytes nested deep enough ends the
// process there, and a long text costs its reader many times its length in memory and time. Such
// text is measured first and refused before a tree is made of it.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base {

// Deeper than any message, reply or store of the product, and far below what the stack holds.
inline constexpr size_t kMaxJsonDepth = 64;
// The longest text any reader hands over: an IPC message (at most 4 MiB); a server's reply is
// refused past 1 MiB before it gets here, and a store's value past 4 MiB is not read.
inline constexpr size_t kMaxJsonBytes = size_t{4} << 20;

// Offset of the first '[' or '{' that opens a level beyond `limit`, counted outside strings;
// std::string_view::npos when the text stays within it. Not a validation: the parser judges
// the rest.
size_t JsonDepthExceededAt(std::string_view text, size_t limit);

// The parsed text, once it is no longer than kMaxJsonBytes and its nesting no deeper than
// kMaxJsonDepth. A longer or deeper text is logged and thrown as the JSON library's parse_error
// (id 101), so every caller's handling of malformed text takes it; malformed text throws as the
// library's parse does.
nlohmann::json ParseBoundedJson(std::string_view text);

}  // namespace base
