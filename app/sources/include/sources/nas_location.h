// A share on a network storage device that is searched through its own search
// service. The record only; connecting and checking it belong to the NAS list.
#pragma once

#include <QUuid>
#include <optional>
#include <string>

namespace pw::sources {

struct NASLocation {
  QUuid id;
  std::string name;
  std::string endpoint;                        // base address of the search service
  std::string share;                           // the share's identifier on the service
  std::optional<std::string> mapping;          // canonical local path of the mounted share
  bool offline = false;                        // keep an offline copy of the catalogue
  std::optional<std::string> mappingIdentity;  // identity of the volume behind mapping

  friend bool operator==(const NASLocation&, const NASLocation&) = default;
};

}  // namespace pw::sources
