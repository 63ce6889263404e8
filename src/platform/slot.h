// A process-wide instance of a platform interface: installed at start-up (or by a test fixture),
// read from any thread. Installing nothing puts the fallback back.
#pragma once

#include <atomic>
#include <memory>

namespace qm::platform {

template <class Interface, class Fallback>
class ProcessSlot {
 public:
  static std::shared_ptr<Interface> get() { return std::atomic_load(&cell()); }
  static void set(std::shared_ptr<Interface> p) {
    std::atomic_store(&cell(), p ? std::move(p) : std::make_shared<Fallback>());
  }

 private:
  // Never freed: readers may run until the process ends.
  static std::shared_ptr<Interface>& cell() {
    static auto* p = new std::shared_ptr<Interface>(std::make_shared<Fallback>());
    return *p;
  }
};

}  // namespace qm::platform
