// The failure of one system call of the file layers: the errno it left.
#pragma once

#include <string>

namespace pw::platform {

struct SysError {
  int code = 0;  // errno value; ECANCELED when a copy was stopped by its observer

  // The system's description of the code ("No such file or directory (os error 2)").
  std::string text() const;
  friend bool operator==(const SysError&, const SysError&) = default;
};

}  // namespace pw::platform
