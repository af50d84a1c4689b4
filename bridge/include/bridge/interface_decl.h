// The one declaration of the core interface: its records, enumerations and
// operations. The core side (the exports behind libparrowind_core) and the
// front-end bindings both expand these lists, each with its own field names and
// handle types, so field order, case order and argument order cannot differ
// between the two sides. The 16-bit interface checksums are folded from the
// same lists: a change of an operation's name, arguments, result or error, or of
// any record or enumeration it carries, changes its checksum.
//
// A side includes this header, defines the aliases `CatalogRef`,
// `SearchSessionRef`, `CancellationRef` (its handle types, each with a
// `kHandleName`) and `NoSelf`, then expands PW_FFI_RECORDS and PW_FFI_OPERATIONS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/text/file_kind.h"

namespace pw::ffi_decl {

// Value types of the interface, spelled the same on both sides.
using Bool = bool;
using U32 = uint32_t;
using U64 = uint64_t;
using I64 = int64_t;
using F32 = float;
using Text = std::string;
using Bytes = std::vector<uint8_t>;
template <typename T>
using Opt = std::optional<T>;
template <typename T>
using List = std::vector<T>;
using FileKind = pw::core::FileKind;
using SortField = pw::core::SortField;

// The result of an operation that returns nothing.
struct Unit {};
// The receiver of a free function or constructor.
struct NoSelf {};

// clang-format off
// Records: F(core name, front-end name, type), in declaration (= wire) order.
#define PW_FFI_SCAN_ROOT_FIELDS(F)            \
  F(exclude, exclude, List<Text>)             \
  F(delegated, delegated, List<Text>)         \
  F(device, device, U64)                      \
  F(inode, inode, U64)

#define PW_FFI_SCAN_STATS_FIELDS(F)           \
  F(extended_text, extendedText, Bool)        \
  F(revision, revision, U64)                  \
  F(items, items, U64)                        \
  F(building, building, Bool)                 \
  F(with_text, withText, Bool)                \
  F(queued, queued, U64)                      \
  F(skipped, skipped, U64)                    \
  F(text_files, textFiles, U64)               \
  F(skipped_text, skippedText, U64)

#define PW_FFI_SEARCH_OPTIONS_FIELDS(F)       \
  F(query, query, Text)                       \
  F(nas_directory, nasDirectory, Opt<Text>)   \
  F(within, within, Opt<Text>)                \
  F(excluded, excluded, List<Text>)           \
  F(sort, sort, SortField)                    \
  F(descending, descending, Bool)             \
  F(kind, kind, Opt<FileKind>)                \
  F(since, since, Opt<U64>)                   \
  F(favorites, favorites, Opt<List<Text>>)    \
  F(offset, offset, U64)                      \
  F(limit, limit, U32)

#define PW_FFI_SEARCH_HIT_FIELDS(F)           \
  F(source_id, sourceId, Text)                \
  F(relative, relative, Text)                 \
  F(bytes, bytes, U64)                        \
  F(modified, modified, I64)                  \
  F(nanos, nanos, U32)                        \
  F(kind, kind, FileKind)                     \
  F(excerpt, excerpt, Opt<Text>)              \
  F(score, score, F32)

#define PW_FFI_SEARCH_PAGE_FIELDS(F)          \
  F(total, total, U64)                        \
  F(hits, hits, List<SearchHit>)              \
  F(offline, offline, List<Text>)             \
  F(warnings, warnings, List<Text>)

#define PW_FFI_COLUMN_PAGE_FIELDS(F)          \
  F(rows, rows, List<SearchHit>)              \
  F(positions, positions, List<U64>)          \
  F(folder_total, folderTotal, U64)

#define PW_FFI_NAS_ACCOUNT_FIELDS(F)          \
  F(id, id, Text)                             \
  F(endpoint, endpoint, Text)                 \
  F(share, share, Text)                       \
  F(token, token, Text)                       \
  F(cache_path, cachePath, Opt<Text>)         \
  F(online_only, onlineOnly, Bool)

// R(record name, field list); a record only refers to records before it.
#define PW_FFI_RECORDS(R)                     \
  R(ScanRoot, PW_FFI_SCAN_ROOT_FIELDS)        \
  R(ScanStats, PW_FFI_SCAN_STATS_FIELDS)      \
  R(SearchOptions, PW_FFI_SEARCH_OPTIONS_FIELDS) \
  R(SearchHit, PW_FFI_SEARCH_HIT_FIELDS)      \
  R(SearchPage, PW_FFI_SEARCH_PAGE_FIELDS)    \
  R(ColumnPage, PW_FFI_COLUMN_PAGE_FIELDS)    \
  R(NasAccount, PW_FFI_NAS_ACCOUNT_FIELDS)

// Enumeration cases: C(core case, front-end case), tag = position from 1.
#define PW_FFI_FILE_KIND_CASES(C) \
  C(Folder, folder) C(Document, document) C(Image, image) C(Video, video) C(Audio, audio) \
  C(Archive, archive)
#define PW_FFI_SORT_FIELD_CASES(C) \
  C(Name, name) C(Kind, kind) C(Size, size) C(Modified, modified) C(Extension, extension) \
  C(Folder, folder) C(Device, device) C(Relevance, relevance)

// Operations, in the order the start-up gate compares their checksums:
// OP(type id, exported suffix, receiver, result, can fail, Arg<"name", type>...).
// Arguments are in C order; the names are those failure messages quote. The
// changed paths of `refresh` are byte strings: they come from the disk as they
// are, and the catalogue counts one that is not UTF-8 as skipped, as its walk
// counts such a name.
#define PW_FFI_OPERATIONS(OP)                                                              \
  OP(FuncCheckNas, "func_check_nas", NoSelf, U64, true,                                    \
     Arg<"account", NasAccount>, Arg<"synchronize", Bool>, Arg<"cancel", CancellationRef>) \
  OP(FuncDocumentPreview, "func_document_preview", NoSelf, List<Text>, true,               \
     Arg<"ext", Text>, Arg<"bytes", Bytes>, Arg<"entry", Opt<U32>>)                        \
  OP(FuncNasThumbnail, "func_nas_thumbnail", NoSelf, Bytes, true,                          \
     Arg<"account", NasAccount>, Arg<"path", Text>)                                        \
  OP(FuncSearchCatalogs, "func_search_catalogs", NoSelf, SearchPage, true,                 \
     Arg<"catalogs", List<CatalogRef>>, Arg<"options", SearchOptions>,                     \
     Arg<"cancel", CancellationRef>)                                                       \
  OP(MethodCancellationCancel, "method_cancellation_cancel", CancellationRef, Unit, false)  \
  OP(MethodCatalogDisableText, "method_catalog_disable_text", CatalogRef, Unit, true,      \
     Arg<"cancel", CancellationRef>)                                                       \
  OP(MethodCatalogProcessBatch, "method_catalog_process_batch", CatalogRef, Unit, true,    \
     Arg<"root", ScanRoot>, Arg<"cancel", CancellationRef>)                                \
  OP(MethodCatalogRebuild, "method_catalog_rebuild", CatalogRef, Unit, true,               \
     Arg<"root", ScanRoot>, Arg<"cancel", CancellationRef>)                                \
  OP(MethodCatalogRefresh, "method_catalog_refresh", CatalogRef, Unit, true,               \
     Arg<"with_text", Bool>, Arg<"files", List<Bytes>>, Arg<"root", ScanRoot>,             \
     Arg<"cancel", CancellationRef>)                                                       \
  OP(MethodCatalogStats, "method_catalog_stats", CatalogRef, ScanStats, false)             \
  OP(MethodCatalogTextIssues, "method_catalog_text_issues", CatalogRef, List<Text>, true)  \
  OP(MethodSearchSessionColumns, "method_searchsession_columns", SearchSessionRef,         \
     ColumnPage, true, Arg<"source", Text>, Arg<"selected", Text>, Arg<"limit", U64>,      \
     Arg<"cancel", CancellationRef>)                                                       \
  OP(MethodSearchSessionIncludeNas, "method_searchsession_include_nas", SearchSessionRef,  \
     Unit, true, Arg<"accounts", List<NasAccount>>)                                        \
  OP(MethodSearchSessionPage, "method_searchsession_page", SearchSessionRef, SearchPage,   \
     true, Arg<"offset", Opt<U64>>, Arg<"limit", Opt<U32>>, Arg<"cancel", CancellationRef>) \
  OP(ConstructorCancellationNew, "constructor_cancellation_new", NoSelf, CancellationRef,  \
     false)                                                                                \
  OP(ConstructorCatalogOpen, "constructor_catalog_open", NoSelf, CatalogRef, true,         \
     Arg<"id", Text>, Arg<"root", Text>, Arg<"directory", Text>, Arg<"legacy", Opt<Text>>, \
     Arg<"cancel", CancellationRef>)                                                       \
  OP(ConstructorSearchSessionNew, "constructor_searchsession_new", NoSelf,                 \
     SearchSessionRef, false, Arg<"catalogs", List<CatalogRef>>,                           \
     Arg<"options", SearchOptions>)                                                        \
  OP(ConstructorSearchSessionAfter, "constructor_searchsession_after", NoSelf,             \
     SearchSessionRef, false, Arg<"previous", SearchSessionRef>,                           \
     Arg<"catalogs", List<CatalogRef>>, Arg<"options", SearchOptions>)
// clang-format on

// The contract version both sides must agree on before any call.
inline constexpr uint32_t kContractVersion = 30;
inline constexpr size_t kOperationCount = 18;

// A string literal usable as a template argument (argument names).
template <size_t N>
struct Name {
  char text[N];
  constexpr Name(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <Name N, typename T>
struct Arg {
  using Type = T;
  static constexpr std::string_view kName = N.view();
};

template <typename... A>
struct ArgList {
  static constexpr size_t kSize = sizeof...(A);
};

// Shape folding: FNV-1a over a canonical description, each token closed by a
// separator so that "ab"+"c" and "a"+"bc" differ.
constexpr uint64_t kShapeSeed = 0xcbf29ce484222325ULL;
constexpr uint64_t fold(uint64_t h, std::string_view token) {
  for (char c : token) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= 0xff;
  h *= 0x100000001b3ULL;
  return h;
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsList : std::false_type {};
template <typename T>
struct IsList<std::vector<T>> : std::true_type {};

template <typename T>
concept Record = requires {
  T::kRecordName;
};
template <typename T>
concept Handle = requires {
  T::kHandleName;
};

template <typename T>
constexpr uint64_t fold_type(uint64_t h) {
  if constexpr (std::is_same_v<T, bool>) {
    return fold(h, "bool");
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return fold(h, "u32");
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return fold(h, "u64");
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return fold(h, "i64");
  } else if constexpr (std::is_same_v<T, float>) {
    return fold(h, "f32");
  } else if constexpr (std::is_same_v<T, Text>) {
    return fold(h, "text");
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return fold(h, "bytes");
  } else if constexpr (std::is_same_v<T, Unit>) {
    return fold(h, "nothing");
  } else if constexpr (std::is_same_v<T, NoSelf>) {
    return fold(h, "no receiver");
  } else if constexpr (std::is_same_v<T, FileKind>) {
    h = fold(h, "enum FileKind");
#define PW_FFI_FOLD_CASE(core_case, front_case) h = fold(h, #core_case);
    PW_FFI_FILE_KIND_CASES(PW_FFI_FOLD_CASE)
    return h;
  } else if constexpr (std::is_same_v<T, SortField>) {
    h = fold(h, "enum SortField");
    PW_FFI_SORT_FIELD_CASES(PW_FFI_FOLD_CASE)
#undef PW_FFI_FOLD_CASE
    return h;
  } else if constexpr (IsOptional<T>::value) {
    return fold_type<typename T::value_type>(fold(h, "optional"));
  } else if constexpr (IsList<T>::value) {
    return fold_type<typename T::value_type>(fold(h, "list"));
  } else if constexpr (Record<T>) {
    return T::fold_shape(h);
  } else if constexpr (Handle<T>) {
    return fold(fold(h, "handle"), T::kHandleName);
  } else {
    static_assert(sizeof(T) == 0, "type not carried by the interface");
  }
}

// The fewest bytes one encoded value of type T takes; decoders use it to cap
// what a count read from outside input may reserve.
template <typename T>
constexpr size_t min_encoded_size() {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint8_t>) {
    return 1;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return std::is_enum_v<T> ? 4 : sizeof(T);
  } else if constexpr (IsOptional<T>::value) {
    return 1;
  } else if constexpr (std::is_same_v<T, Text> || IsList<T>::value) {
    return 4;
  } else if constexpr (Record<T>) {
    size_t n = 0;
    T::visit_types([&n]<typename F>() { n += min_encoded_size<F>(); });
    return n;
  } else {
    return 8;  // a handle
  }
}

template <typename A>
constexpr uint64_t fold_arg(uint64_t h) {
  return fold_type<typename A::Type>(fold(h, A::kName));
}

template <typename Op, typename... A>
constexpr uint16_t checksum_of(ArgList<A...>) {
  uint64_t h = fold(kShapeSeed, Op::kName);
  h = fold_type<typename Op::Self>(h);
  ((h = fold_arg<A>(h)), ...);
  h = fold_type<typename Op::Result>(fold(h, "returns"));
  h = fold(h, Op::kFails ? "fails with IndexError" : "cannot fail");
  return static_cast<uint16_t>(h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48));
}

// The interface checksum of one operation.
template <typename Op>
constexpr uint16_t checksum() {
  return checksum_of<Op>(typename Op::Args{});
}

// Number of cases of an enumeration of the interface.
template <typename E>
constexpr int32_t case_count() {
  int32_t n = 0;
#define PW_FFI_COUNT_CASE(core_case, front_case) ++n;
  if constexpr (std::is_same_v<E, FileKind>) {
    PW_FFI_FILE_KIND_CASES(PW_FFI_COUNT_CASE)
  } else {
    static_assert(std::is_same_v<E, SortField>);
    PW_FFI_SORT_FIELD_CASES(PW_FFI_COUNT_CASE)
  }
#undef PW_FFI_COUNT_CASE
  return n;
}
static_assert(static_cast<size_t>(case_count<FileKind>()) == std::size(pw::core::kAllFileKinds));
static_assert(static_cast<int>(FileKind::Archive) + 1 == case_count<FileKind>());
static_assert(static_cast<int>(SortField::Relevance) + 1 == case_count<SortField>());

template <typename E>
constexpr std::string_view enum_name() {
  return std::is_same_v<E, FileKind> ? "FileKind" : "SortField";
}

}  // namespace pw::ffi_decl

// Expands to one record struct of a side. MEMBER(core, front, type...) declares
// the field under the side's name; VISIT(core, front, type...) hands it to `v`.
#define PW_FFI_DEFINE_RECORD(Name, FIELDS, MEMBER, VISIT)       \
  struct Name {                                                 \
    FIELDS(MEMBER)                                              \
    static constexpr std::string_view kRecordName = #Name;      \
    template <typename Self, typename V>                        \
    static void visit(Self& self, V&& v) {                      \
      FIELDS(VISIT)                                             \
    }                                                           \
    template <typename V>                                       \
    static constexpr void visit_types(V&& v) {                  \
      FIELDS(PW_FFI_VISIT_TYPE)                                 \
    }                                                           \
    static constexpr uint64_t fold_shape(uint64_t h) {          \
      h = ::pw::ffi_decl::fold(h, "record " #Name);             \
      FIELDS(PW_FFI_FOLD_FIELD)                                 \
      return h;                                                 \
    }                                                           \
    friend bool operator==(const Name&, const Name&) = default; \
  };
#define PW_FFI_VISIT_TYPE(core, front, ...) v.template operator()<__VA_ARGS__>();
#define PW_FFI_FOLD_FIELD(core, front, ...) \
  h = ::pw::ffi_decl::fold_type<__VA_ARGS__>(::pw::ffi_decl::fold(h, #core));

// Expands to one operation descriptor of a side.
#define PW_FFI_DEFINE_OPERATION(Id, suffix, SelfType, ResultType, fails, ...) \
  struct Id {                                                                 \
    static constexpr std::string_view kName = suffix;                         \
    using Self = SelfType;                                                    \
    using Result = ResultType;                                                \
    static constexpr bool kFails = fails;                                     \
    using Args = ::pw::ffi_decl::ArgList<__VA_ARGS__>;                        \
  };
