#pragma once
// Pictures the window fetched from the network (the carousel's slides, the app's logo): one the
// decoder refuses would leave its place blank without a word, so its refusal is logged with
// where it came from. The host alone: the rest of a URL may carry a query with anything in it.

#include <string>

// The host a URL names ("a.example" of "https://u:p@a.example:8443/x?y"); "(no host)" when it
// names none.
std::string UrlHostForLog(const std::string& url);

// Reads the picture fetched from `url` into `path` as the window will, and logs why the
// decoder refuses it ("<what> picture from <host> refused: <why>"). True when it decodes.
bool CheckFetchedPicture(const char* what, const std::string& url, const std::wstring& path);
