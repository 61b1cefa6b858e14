#pragma once
// The resume index kept beside a partial download: the transfer's identity and how far each
// slice got. The file lies in a folder the caller chose and may have been changed by anyone
// who could write there, so reading validates every line and every range.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace teemo::detail {

struct SliceRecord {
  int64_t begin = 0;
  int64_t end = 0;  // inclusive
  int64_t written = 0;
};

struct IndexRecord {
  std::string url;
  int64_t size = 0;
  std::string validator;
  std::vector<SliceRecord> slices;
};

std::string FormatIndex(const IndexRecord& record);
// nullopt for anything malformed: unknown header, missing field, slices that overlap, leave
// gaps, exceed the size or claim more than their length.
std::optional<IndexRecord> ParseIndex(const std::string& text);

}  // namespace teemo::detail
