#pragma once
// Graphics facts that the product's other programs measured and stored under the product's
// environment key; read once per process.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class GraphicInfoDetector {
 public:
  static GraphicInfoDetector& Instance();

  // Tests read the facts of a given environment key.
  explicit GraphicInfoDetector(std::wstring env_key);

  void FetchOpenglInfo();
  // The facts are final after construction: nothing to wait for.
  void WaitOpenglInfo() {}

  bool ready = false;
  int32_t opengl_major = 0;
  int32_t opengl_minor = 0;
  std::string opengl_vendor;
  std::string opengl_renderer;
  std::string opengl_version = "0.0.0";
  std::string vendor_name;
  std::string opengl_driver_version;
  std::string opengl_driver_publish_date;
  std::string second_vendor;
  std::string second_renderer;
  std::string second_driver_version;
  std::string second_driver_publish_date;
  uint64_t graphic_card_count = 0;
  std::mutex load_mutex;
  std::condition_variable ready_condition;
  bool valid = true;

 private:
  void LoadOpengl();
  void LoadSecondCard();
  std::string ReadGraphicInfoString(const std::wstring& name, bool dxdiag) const;
  int64_t ReadGraphicInfoQword(const std::wstring& name, bool dxdiag) const;
  std::wstring Key(bool dxdiag) const;

  std::wstring env_key_;
};

// "NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft" or "UNKNOWN".
std::string GetGraphicVendorName(const std::string& vendor, const std::string& renderer);
