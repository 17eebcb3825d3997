// The pins a tune applies (to the CPU the thread runs on, to a CPU kept apart), each undone
// on its own and in any order: the thread's affinity from before the first pin is kept
// until the last is undone, and undoing one while the other holds leaves the other's CPU.
#pragma once

#include <array>
#include <functional>

namespace platform {

template <typename Affinity>
class TPins {
 public:
  // get reads the thread's affinity, set makes it so (false, with errno, if refused); pin
  // makes the affinity of one CPU.
  TPins(std::function<bool(Affinity*)> get, std::function<bool(const Affinity&)> set,
        std::function<Affinity(int cpu)> pin)
      : get_(std::move(get)), set_(std::move(set)), pin_(std::move(pin)) {}

  // Pin k (0 or 1) to cpu; false if the affinity could not be read or set.
  bool Apply(int k, int cpu) {
    if (!Any() && !get_(&original_)) return false;
    if (!set_(pin_(cpu))) return false;
    cpus_[static_cast<std::size_t>(k)] = cpu;
    return true;
  }

  void Undo(int k) {
    if (cpus_[static_cast<std::size_t>(k)] < 0) return;
    cpus_[static_cast<std::size_t>(k)] = -1;
    const int other = cpus_[static_cast<std::size_t>(1 - k)];
    set_(other >= 0 ? pin_(other) : original_);
  }

 private:
  bool Any() const { return cpus_[0] >= 0 || cpus_[1] >= 0; }
  std::function<bool(Affinity*)> get_;
  std::function<bool(const Affinity&)> set_;
  std::function<Affinity(int)> pin_;
  Affinity original_{};
  std::array<int, 2> cpus_{-1, -1};
};

}  // namespace platform
