#pragma once
// Captures the events the common layers hand to their report port, for tests of code below
// the installer's reporter.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/report_port.h"

namespace test {

struct CapturedEvent {
  std::string name;
  std::map<std::string, std::string> params;
};

// The captured events; the captures below differ only in where they listen.
class CapturedEventLog {
 public:
  std::vector<CapturedEvent> events(const std::string& name = "cgi_monitor") const {
    std::lock_guard lock(mutex_);
    std::vector<CapturedEvent> out;
    for (const auto& event : events_) {
      if (event.name == name) out.push_back(event);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 protected:
  void Add(const std::string& name, const std::map<std::string, std::string>& params) {
    std::lock_guard lock(mutex_);
    events_.push_back({name, params});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// A base class's members outlive the derived class's, so each capture lets go of its source
// before its events are destroyed.
class EventCapture : public CapturedEventLog {
 private:
  base::Seam<report_port::EventSink>::ScopedOverride sink_ = report_port::EventSinkSeam().Override(
      [this](const std::string& name, const report_port::Params& params) { Add(name, params); });
};

}  // namespace test
