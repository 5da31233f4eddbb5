#pragma once
// The registry of shared state objects: at most one object per type.

#include <any>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace pixmoor::shell {

std::string readable_type_name(const std::type_info& type);

class StateRegistry {
 public:
  // Registering a type twice is a programming error: it throws std::logic_error.
  template <class T>
  void manage(T value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted)
      throw std::logic_error("state for type '" + readable_type_name(typeid(T)) +
                             "' is already being managed");
  }

  // The registered object, or null. Objects are never removed, so the pointer
  // stays valid for the life of the registry.
  template <class T>
  const T* get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace pixmoor::shell
