// Values the program hands to its commands through the shell: one per type, kept for the shell's
// life and read from any thread.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace qm::platform {

class SharedState {
 public:
  // Returns false (and keeps the value already there) when the type is taken.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.try_emplace(std::type_index(typeid(T)), std::any(std::move(value))).second;
  }
  // The value of type T, or nullptr when none was handed over.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::any> values_;
};

}  // namespace qm::platform
