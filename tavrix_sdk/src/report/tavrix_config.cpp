#include "report/tavrix_config_store.h"

namespace tavrix {

TavrixConfig& StoredTavrixConfig() {
  // Function-local: reached through the executable's exports too, where static
  // constructors of this image have not run.
  static TavrixConfig config;
  return config;
}

}  // namespace tavrix
