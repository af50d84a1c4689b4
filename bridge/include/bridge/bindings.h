// The front end's door to the core: the interface's records with their
// front-end field names, the handle classes `Catalog`, `SearchSession` and
// `Cancellation` with their protocols, the four free functions, and the
// start-up gate. Plain C++ (a Qt adapter wraps these for the views).
//
// Every call is synchronous and runs on the calling thread; the bindings add no
// threads or locks. Failing calls throw `IndexError` (the core's own failure,
// whose `what()` is the message to show) or `BridgeInternalError` (the
// interface machinery itself). Handle objects are held by std::shared_ptr:
// copies of the pointer share the one core reference the object owns.
//
// Texts from outside need not be UTF-8: no call hands the core one that is
// not. A refresh's changed paths go as bytes (the catalogue counts one that
// is not UTF-8 as skipped); excluded and delegated paths, excluded folders
// and favourites that are not UTF-8 are left out (no catalogue holds anything
// there); a search within a folder that is not UTF-8 finds nothing in the
// catalogues; the query and NAS folder take U+FFFD for bad bytes; any other
// such text makes the call throw IndexError saying so.
#pragma once

#include <bit>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bridge/ffi_abi.h"
#include "bridge/interface_decl.h"

namespace pw::bindings {

using namespace ::pw::ffi_decl;  // Text, List, Opt, U64, FileKind, SortField, ...

#define PW_FFI_FRONT_MEMBER(core, front, ...) __VA_ARGS__ front{};
#define PW_FFI_FRONT_VISIT(core, front, ...) v(self.front);
#define PW_FFI_FRONT_RECORD(Name, FIELDS) \
  PW_FFI_DEFINE_RECORD(Name, FIELDS, PW_FFI_FRONT_MEMBER, PW_FFI_FRONT_VISIT)
PW_FFI_RECORDS(PW_FFI_FRONT_RECORD)
#undef PW_FFI_FRONT_RECORD

// Hashes a record field by field in declaration order: an optional as a 0 or 1
// marker and its value, a list as its length and items, a bool as 0 or 1, a
// score by its bits with -0 fed as +0, an enumeration by its case position.
struct RecordHash {
  template <Record T>
  size_t operator()(const T& record) const {
    uint64_t h = 0xcbf29ce484222325ULL;
    T::visit(record, [&h](const auto& field) { feed(h, field); });
    return static_cast<size_t>(h);
  }

  static void feed_word(uint64_t& h, uint64_t w) {
    for (int i = 0; i < 8; ++i) {
      h ^= (w >> (8 * i)) & 0xff;
      h *= 0x100000001b3ULL;
    }
  }
  template <typename V>
  static void feed(uint64_t& h, const V& v) {
    if constexpr (std::is_same_v<V, bool>) {
      feed_word(h, v ? 1 : 0);
    } else if constexpr (std::is_integral_v<V>) {
      feed_word(h, static_cast<uint64_t>(v));
    } else if constexpr (std::is_same_v<V, float>) {
      float f = v == 0.0f ? 0.0f : v;  // -0 hashes as +0, as they compare equal
      feed_word(h, std::bit_cast<uint32_t>(f));
    } else if constexpr (std::is_enum_v<V>) {
      feed_word(h, static_cast<uint64_t>(v));
    } else if constexpr (std::is_same_v<V, std::string>) {
      feed_word(h, v.size());
      for (char c : v) {
        h ^= static_cast<uint8_t>(c);
        h *= 0x100000001b3ULL;
      }
    } else if constexpr (IsOptional<V>::value) {
      feed_word(h, v ? 1 : 0);
      if (v) feed(h, *v);
    } else if constexpr (IsList<V>::value) {
      feed_word(h, v.size());
      for (const auto& item : v) feed(h, item);
    } else {
      V::visit(v, [&h](const auto& field) { feed(h, field); });
    }
  }
};

// The core's declared error: case `Failed` with a user-facing message.
class IndexError : public std::exception {
 public:
  explicit IndexError(std::string message) : message_(std::move(message)) {}
  // The message itself: what the front end shows.
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  friend bool operator==(const IndexError& a, const IndexError& b) {
    return a.message_ == b.message_;
  }
  size_t hash() const;

 private:
  std::string message_;
};

// Failures of the interface machinery rather than of the core's logic.
class BridgeInternalError : public std::exception {
 public:
  enum class Kind {
    bufferOverflow,
    incompleteData,
    unexpectedOptionalTag,
    unexpectedEnumCase,
    unexpectedNullPointer,
    unexpectedCallStatusCode,
    unexpectedCallError,
    coreFailure,
  };
  // The case with its fixed description; for coreFailure the message.
  BridgeInternalError(Kind kind, std::string description = {});
  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  std::string description_;
};

// Stops the process unless the core library answers contract version 29 and
// the seventeen interface checksums of this build. Computed once per process,
// by whichever thread gets there first; cheap afterwards.
void ensureCoreInitialized();

class Cancellation;

class CancellationProtocol {
 public:
  virtual ~CancellationProtocol() = default;
  virtual void cancel() = 0;
};

class CatalogProtocol {
 public:
  virtual ~CatalogProtocol() = default;
  virtual void disableText(Cancellation& cancel) = 0;
  virtual void processBatch(const ScanRoot& root, Cancellation& cancel) = 0;
  virtual void rebuild(const ScanRoot& root, Cancellation& cancel) = 0;
  virtual void refresh(bool withText, const std::vector<std::string>& files, const ScanRoot& root,
                       Cancellation& cancel) = 0;
  virtual ScanStats stats() = 0;
  virtual std::vector<std::string> textIssues() = 0;
};

class SearchSessionProtocol {
 public:
  virtual ~SearchSessionProtocol() = default;
  virtual ColumnPage columns(const std::string& source, const std::string& selected, uint64_t limit,
                             Cancellation& cancel) = 0;
  virtual void includeNas(const std::vector<NasAccount>& accounts) = 0;
  virtual SearchPage page(std::optional<uint64_t> offset, std::optional<uint32_t> limit,
                          Cancellation& cancel) = 0;
};

// Selects the constructor that takes over a raw core reference.
struct UnsafeFromRawPointer {};

// Common part of the handle classes: the one core reference an object owns
// (or null for an object made with NoPointer), released on destruction.
// Neither copies nor moves: share the object through std::shared_ptr.
class HandleBase {
 public:
  HandleBase(const HandleBase&) = delete;
  HandleBase& operator=(const HandleBase&) = delete;
  void* pointer() const { return pointer_; }

 protected:
  using FreeFn = void (*)(void*, ::CallStatus*);
  HandleBase(void* pointer, FreeFn free) : pointer_(pointer), free_(free) {}
  ~HandleBase();
  // One more core reference to the same object; fatal if the core refuses.
  void* clone_with(void* (*clone)(void*, ::CallStatus*)) const;

 private:
  void* const pointer_;
  FreeFn free_;
};

class Cancellation : public CancellationProtocol, public HandleBase {
 public:
  static constexpr std::string_view kHandleName = "Cancellation";
  struct NoPointer {};

  // A new, clear flag in the core; any failure is fatal.
  Cancellation();
  // Takes over `pointer`, one core reference; not checked for null.
  Cancellation(UnsafeFromRawPointer, void* pointer);
  explicit Cancellation(NoPointer);
  ~Cancellation() override = default;

  void* clonePointer() const;
  // Sets the flag; loops of running calls that were given it stop.
  void cancel() override;
};

class Catalog : public CatalogProtocol, public HandleBase {
 public:
  static constexpr std::string_view kHandleName = "Catalog";
  struct NoPointer {};

  Catalog(UnsafeFromRawPointer, void* pointer);
  explicit Catalog(NoPointer);
  ~Catalog() override = default;

  // Opens or creates the catalogue `id` of folder `root`, its database in
  // `directory`, importing `legacy` into a new one. Throws IndexError.
  static std::shared_ptr<Catalog> open(const std::string& id, const std::string& root,
                                       const std::string& directory,
                                       const std::optional<std::string>& legacy,
                                       Cancellation& cancel);

  void* clonePointer() const;
  void disableText(Cancellation& cancel) override;
  void processBatch(const ScanRoot& root, Cancellation& cancel) override;
  void rebuild(const ScanRoot& root, Cancellation& cancel) override;
  void refresh(bool withText, const std::vector<std::string>& files, const ScanRoot& root,
               Cancellation& cancel) override;
  // Never throws: a failure is fatal.
  ScanStats stats() override;
  std::vector<std::string> textIssues() override;
};

class SearchSession : public SearchSessionProtocol, public HandleBase {
 public:
  static constexpr std::string_view kHandleName = "SearchSession";
  struct NoPointer {};

  // A session over `catalogs` (one new reference each) and `options`; any
  // failure is fatal.
  SearchSession(const std::vector<std::shared_ptr<Catalog>>& catalogs,
                const SearchOptions& options);
  // The same, the next search of a window after `previous`: the two share
  // the memory of hits from which a query that extends the previous one is
  // answered (with the results of a search of every record).
  SearchSession(const std::vector<std::shared_ptr<Catalog>>& catalogs, const SearchOptions& options,
                const SearchSession& previous);
  SearchSession(UnsafeFromRawPointer, void* pointer);
  explicit SearchSession(NoPointer);
  ~SearchSession() override = default;

  void* clonePointer() const;
  ColumnPage columns(const std::string& source, const std::string& selected, uint64_t limit,
                     Cancellation& cancel) override;
  void includeNas(const std::vector<NasAccount>& accounts) override;
  SearchPage page(std::optional<uint64_t> offset, std::optional<uint32_t> limit,
                  Cancellation& cancel) override;
};

// Checks that a NAS share answers and returns its number of entries.
uint64_t checkNas(const NasAccount& account, bool synchronize, Cancellation& cancel);
// Preview text lines of a document or archive (member `entry`).
std::vector<std::string> documentPreview(const std::string& ext, std::span<const uint8_t> bytes,
                                         std::optional<uint32_t> entry);
// The thumbnail image bytes of `path` on the share.
std::vector<uint8_t> nasThumbnail(const NasAccount& account, const std::string& path);
// One page of a one-off session over `catalogs`.
SearchPage searchCatalogs(const std::vector<std::shared_ptr<Catalog>>& catalogs,
                          const SearchOptions& options, Cancellation& cancel);

}  // namespace pw::bindings
