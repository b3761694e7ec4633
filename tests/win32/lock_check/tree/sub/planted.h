// A class whose lock the analysis cannot see: the check must refuse it.
#include <mutex>

class Planted {
  int value_ = 0;  // meant to be guarded
  mutable std::mutex mutex_;
};
