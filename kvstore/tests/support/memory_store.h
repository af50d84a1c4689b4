// A page store for tests that work below the database: opened over a
// backend (an in-memory file by default), optionally with fresh allocators
// in which every page but the header's is free, as a test sets up a store
// without opening a database on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tree_store/page_store/page_manager.h"

namespace velk::testing {

// The page store over `backend` in the `sharing` mode; fails the test and
// answers null when it cannot be opened.
inline std::shared_ptr<TransactionalMemory> open_store(
    std::unique_ptr<StorageBackend> backend = std::make_unique<InMemoryBackend>(),
    ProcessSharing sharing = ProcessSharing::Exclusive) {
  TransactionalMemory::Options options;
  options.sharing = sharing;
  auto mem = TransactionalMemory::create(std::move(backend), options);
  if (!mem) {
    ADD_FAILURE() << mem.error().to_string();
    return nullptr;
  }
  return *mem;
}

// open_store with fresh allocators installed, ready for writes.
inline std::shared_ptr<TransactionalMemory> open_store_with_allocators(
    std::unique_ptr<StorageBackend> backend = std::make_unique<InMemoryBackend>(),
    ProcessSharing sharing = ProcessSharing::Exclusive) {
  auto mem = open_store(std::move(backend), sharing);
  if (mem) mem->install_allocators(Allocators(mem->get_layout()));
  return mem;
}

}  // namespace velk::testing
