// A database over a real file whose backend counts every call (and can
// fail chosen ones), for tests that check how much I/O an operation does.
#pragma once

#include <fcntl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db.h"
#include "support/test_backends.h"
#include "tree_store/page_store/file_backend.h"

namespace velk::testing {

struct CountedDatabase {
  std::unique_ptr<Database> db;
  // Owned by the database; valid while it is open.
  FaultInjectingBackend* backend = nullptr;
  std::shared_ptr<FaultInjectingBackend::Counters> counters;
};

// Opens (creating) the file at `path` with a page cache of `cache` bytes.
inline CountedDatabase open_counted(const std::string& path, size_t cache) {
  CountedDatabase out;
  out.counters = std::make_shared<FaultInjectingBackend::Counters>();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  EXPECT_GE(fd, 0);
  auto backend = std::make_unique<FaultInjectingBackend>(FileBackend::from_file(fd), out.counters);
  out.backend = backend.get();
  Builder builder;
  builder.set_cache_size(cache);
  auto db = builder.create_with_backend(std::move(backend));
  EXPECT_TRUE(db) << db.error().to_string();
  if (db) out.db = std::move(*db);
  return out;
}

}  // namespace velk::testing
