#pragma once
// The program's long-option parser: "--name=value" or "--name value". Options are declared
// with a type; an undefined name, a value that does not convert as a whole to the declared
// type, a missing value and an argument that is no option are all ignored, so such an option
// simply counts as absent. A later occurrence replaces an earlier one.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace cmdline {

using Value = std::variant<int32_t, uint64_t, std::wstring>;

class parser {
 public:
  // Short names, descriptions and the "required" flag are accepted for the declaration's
  // sake; only long names are matched and nothing is ever required.
  template <typename T>
  void add(const std::string& name, char short_name = 0, const std::string& description = "", bool need = false,
           T default_value = T()) {
    (void)short_name;
    (void)description;
    (void)need;
    Declare(name, Value(std::in_place_type<T>, std::move(default_value)));
  }

  // arguments[0] is the program and is skipped. Always true: a bad argument is only ignored.
  bool parse(const std::vector<std::wstring>& arguments);

  bool exist(const std::string& name) const { return present_.count(name) != 0; }

  // The parsed value, or the declared default when absent. T must be the declared type.
  template <typename T>
  T get(const std::string& name) const {
    auto it = present_.find(name);
    if (it != present_.end()) return std::get<T>(it->second);
    return std::get<T>(declared_.at(name));
  }

  size_t declared_count() const { return declared_.size(); }

 private:
  void Declare(const std::string& name, Value default_value);
  // Converts `text` to the type of `name`'s default; false when it does not convert whole.
  bool Convert(const Value& default_value, const std::wstring& text, Value& out) const;

  std::map<std::string, Value> declared_;
  std::map<std::string, Value> present_;
};

// Splits the process's own command line into arguments, program first.
std::vector<std::wstring> ProcessArguments();

}  // namespace cmdline
