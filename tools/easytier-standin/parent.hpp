// The stand-ins' view of their own process: its id, and whether the process
// that started it has ended.
#pragma once

namespace standin {

long own_pid();

// Remembers the parent at construction.
class ParentWatch {
 public:
  ParentWatch();
  ~ParentWatch();
  ParentWatch(const ParentWatch&) = delete;
  ParentWatch& operator=(const ParentWatch&) = delete;
  bool gone() const;

 private:
  long parent_ = 0;
  void* handle_ = nullptr;  // Windows: the parent's process handle
};

// Blocks for ever (a stand-in told to hang).
[[noreturn]] void hang();

}  // namespace standin
