/*
 * Gives the process id, and detects a lost parent by getppid() differing from the id recorded at
 * construction.
 */
#include "parent.hpp"

#include <unistd.h>

namespace standin {

long own_pid() { return static_cast<long>(::getpid()); }

ParentWatch::ParentWatch() : parent_(static_cast<long>(::getppid())) {}
ParentWatch::~ParentWatch() = default;
bool ParentWatch::gone() const { return static_cast<long>(::getppid()) != parent_; }

void hang() {
  for (;;) ::pause();
}

}  // namespace standin
