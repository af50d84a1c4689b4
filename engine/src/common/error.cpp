/*
 * Turns the library's error values into text in two styles: to_string gives a message for people,
 * while debug_string gives a constructor-like form that names the kind. Except for DataCorruption,
 * which has optional parts instead, the types carry a kind, and a switch on it decides which
 * fields or which payload_ alternative to read. Kind and stored data must therefore agree, since
 * std::get by type throws std::bad_variant_access on a mismatch. TessivoError is the outer layer:
 * it wraps the text of the nested error in its own prefix, and source() hands out the underlying
 * cause separately for a few kinds.
 */
#include "tessivo/common/error.h"

#include <fmt/format.h>

#include "base/json_text.h"
#include "tessivo/common/byte_count.h"

namespace tessivo {

using pw::json::debug_quote;

// The file part appears only when filepath is set. With a comment of `bad footer` and no path the
// result is `Data corruption: bad footer.`; the closing period is added here, so a comment that
// ends in one gets two.
std::string DataCorruption::debug_string() const {
  std::string out = "Data corruption";
  if (filepath) out += fmt::format(" (in file `{}`)", debug_quote(*filepath));
  out += ": ";
  out += comment;
  out += ".";
  return out;
}

// The message for people. The kind decides which members count: text for the first three kinds,
// limit and current for the two limit kinds.
std::string AggregationError::to_string() const {
  switch (kind) {
    case Kind::InternalError:
      // Quoted even in the readable form, so an empty text still shows up as a pair of quotes.
      return "InternalError: " + debug_quote(text);
    case Kind::InvalidRequest:
      return "InvalidRequest: " + debug_quote(text);
    case Kind::DateHistogramParseError:
      return "Date histogram parse error: " + text;
    // Memory figures go through ByteCount to be printed in readable units, whereas the bucket
    // limit below is a plain count and is printed as a number.
    case Kind::MemoryExceeded:
      return fmt::format(
          "Aborting aggregation because memory limit was exceeded. Limit: {}, Current: {}",
          ByteCount{limit}.human_readable(), ByteCount{current}.human_readable());
    case Kind::BucketLimitExceeded:
      return fmt::format(
          "Aborting aggregation because bucket limit was exceeded. Limit: {}, Current: {}", limit,
          current);
  }
  // Reached only if kind holds a value outside the enumerators. The switch has no default, which
  // lets compilers that check enum switches warn when a new kind lacks a case.
  return {};
}

// Struct-like form of the same data, used by TessivoError::debug_string for its nested payload.
// Doubled braces in the format strings are fmt escapes for one literal brace.
std::string AggregationError::debug_string() const {
  switch (kind) {
    case Kind::InternalError:
      return fmt::format("InternalError({})", debug_quote(text));
    case Kind::InvalidRequest:
      return fmt::format("InvalidRequest({})", debug_quote(text));
    case Kind::DateHistogramParseError:
      // Inserted as it stands, without the quoting that the two text kinds above get.
      return fmt::format("DateHistogramParseError({})", text);
    case Kind::MemoryExceeded:
      return fmt::format("MemoryExceeded {{ limit: {}, current: {} }}",
                         ByteCount{limit}.human_readable(), ByteCount{current}.human_readable());
    case Kind::BucketLimitExceeded:
      return fmt::format("BucketLimitExceeded {{ limit: {}, current: {} }}", limit, current);
  }
  return {};
}

// Looks the name up by the enumerator's numeric value, so the table must list the names in the
// order of ValueType: value 0 gives `Null`, value 2 gives `U64` and value 13 gives `JSONObject`. A
// new enumerator needs its name at the matching position.
const char* value_type_name(ValueType t) {
  static constexpr const char* kNames[] = {"Null",      "String", "U64",    "I64",       "F64",
                                           "DateTime",  "Facet",  "Bytes",  "IpAddr",    "Bool",
                                           "PreTokStr", "Array",  "Object", "JSONObject"};
  // There is no range check here; the caller must pass a value from 0 to 13.
  return kNames[static_cast<size_t>(t)];
}

// Reads only the members that belong to the kind: expected for an unsupported type, expected and
// actual for a mismatch, io_error for a corrupted value, message for a custom error, and the two
// version numbers otherwise.
std::string DeserializeError::to_string() const {
  switch (kind) {
    case Kind::UnsupportedType:
      return fmt::format("Unsupported Type: {} cannot be deserialized from the given visitor",
                         value_type_name(expected));
    case Kind::TypeMismatch:
      return fmt::format("Type Mismatch: Expected {} but found {}", value_type_name(expected),
                         value_type_name(actual));
    case Kind::CorruptedValue:
      // io_error is dereferenced unchecked, so whoever builds a CorruptedValue error must set it.
      return fmt::format("The value could not be read: {}", io_error->to_string());
    case Kind::Custom:
      return message;
    case Kind::UnsupportedVersion:
      return fmt::format("Version {}, Max version supported: {}", version, max_version);
  }
  return {};
}

// Mirrors to_string kind by kind, so a new kind needs a case in both. The I/O cause is rendered
// through its own debug_string, which keeps its code and kind visible.
std::string DeserializeError::debug_string() const {
  switch (kind) {
    case Kind::UnsupportedType:
      return fmt::format("UnsupportedType({})", value_type_name(expected));
    case Kind::TypeMismatch:
      return fmt::format("TypeMismatch {{ expected: {}, actual: {} }}", value_type_name(expected),
                         value_type_name(actual));
    case Kind::CorruptedValue:
      return fmt::format("CorruptedValue({})", io_error->debug_string());
    case Kind::Custom:
      // Quoting marks where the free text begins and ends inside the parentheses; to_string
      // returns the same message bare.
      return fmt::format("Custom({})", debug_quote(message));
    case Kind::UnsupportedVersion:
      return fmt::format("UnsupportedVersion({}, {})", version, max_version);
  }
  return {};
}

namespace {

// Tells a missing string from an empty one: no value gives `None`, an empty string gives
// `Some(...)` around a pair of quotes.
std::string optional_debug(const std::optional<std::string>& s) {
  return s ? fmt::format("Some({})", debug_quote(*s)) : std::string("None");
}

}  // namespace

// Message for people. Several kinds embed the debug form of their payload between quotes, so
// rewording a nested debug_string also changes the text produced here.
std::string TessivoError::to_string() const {
  switch (kind_) {
    case Kind::AggregationError:
      return std::get<tessivo::AggregationError>(payload_).to_string();
    case Kind::OpenDirectoryError:
      return fmt::format("Failed to open the directory: '{}'",
                         open_directory_error().debug_string());
    case Kind::OpenReadError:
      return fmt::format("Failed to open file for read: '{}'", open_read_error().debug_string());
    case Kind::OpenWriteError:
      return fmt::format("Failed to open file for write: '{}'", open_write_error().debug_string());
    case Kind::IndexAlreadyExists:
      return "Index already exists";
    case Kind::LockFailure: {
      // The lock failure payload pairs the error with an optional message; optional_debug prints
      // the latter as `Some(...)` or `None`, so the sentence keeps its second part in both cases.
      const auto& p = std::get<LockFailurePayload>(payload_);
      return fmt::format("Failed to acquire Lockfile: {}. {}", p.error.debug_string(),
                         optional_debug(p.message));
    }
    case Kind::IoError:
      // io_error() is dereferenced with an arrow and no check, so an IoError kind must carry its
      // cause. It uses the readable form here and the debug form in debug_string.
      return fmt::format("An IO error occurred: '{}'", io_error()->to_string());
    case Kind::DataCorruption:
      return fmt::format("Data corrupted: '{}'", data_corruption().debug_string());
    case Kind::Poisoned:
      return "A thread holding the locked panicked and poisoned the lock";
    case Kind::FieldNotFound:
      return fmt::format("The field does not exist: '{}'", text());
    case Kind::InvalidArgument:
      return fmt::format("An invalid argument was passed: '{}'", text());
    case Kind::ErrorInThread:
      return fmt::format("An error occurred in a thread: '{}'", text());
    case Kind::IndexBuilderMissingArgument:
      return fmt::format("Missing required index builder argument when open/create index: '{}'",
                         text());
    case Kind::SchemaError:
      return fmt::format("Schema error: '{}'", text());
    case Kind::SystemError:
      return fmt::format("System error.'{}'", text());
    case Kind::IncompatibleIndex:
      // Passed through without a prefix; the debug form below wraps the same text in
      // `IncompatibleIndex(...)`.
      return incompatibility().debug_string();
    case Kind::InternalError:
      return fmt::format("Internal error: '{}'", text());
    case Kind::DeserializeError:
      return "Deserialize error: " + std::get<tessivo::DeserializeError>(payload_).to_string();
  }
  return {};
}

// Constructor-like form: the kind's name with its payload in parentheses, or the bare name for
// kinds without a payload. For a FieldNotFound with text `title` it gives `FieldNotFound(...)`
// around the quoted title. It must cover the same kinds as to_string.
std::string TessivoError::debug_string() const {
  switch (kind_) {
    case Kind::AggregationError:
      return fmt::format("AggregationError({})",
                         std::get<tessivo::AggregationError>(payload_).debug_string());
    case Kind::OpenDirectoryError:
      return fmt::format("OpenDirectoryError({})", open_directory_error().debug_string());
    case Kind::OpenReadError:
      return fmt::format("OpenReadError({})", open_read_error().debug_string());
    case Kind::OpenWriteError:
      return fmt::format("OpenWriteError({})", open_write_error().debug_string());
    case Kind::IndexAlreadyExists:
      return "IndexAlreadyExists";
    case Kind::LockFailure: {
      const auto& p = std::get<LockFailurePayload>(payload_);
      return fmt::format("LockFailure({}, {})", p.error.debug_string(), optional_debug(p.message));
    }
    case Kind::IoError:
      return fmt::format("IoError({})", io_error()->debug_string());
    case Kind::DataCorruption:
      return fmt::format("DataCorruption({})", data_corruption().debug_string());
    case Kind::Poisoned:
      return "Poisoned";
    case Kind::FieldNotFound:
      return fmt::format("FieldNotFound({})", debug_quote(text()));
    case Kind::InvalidArgument:
      return fmt::format("InvalidArgument({})", debug_quote(text()));
    case Kind::ErrorInThread:
      return fmt::format("ErrorInThread({})", debug_quote(text()));
    case Kind::IndexBuilderMissingArgument:
      return fmt::format("IndexBuilderMissingArgument({})", debug_quote(text()));
    case Kind::SchemaError:
      return fmt::format("SchemaError({})", debug_quote(text()));
    case Kind::SystemError:
      return fmt::format("SystemError({})", debug_quote(text()));
    case Kind::IncompatibleIndex:
      return fmt::format("IncompatibleIndex({})", incompatibility().debug_string());
    case Kind::InternalError:
      return fmt::format("InternalError({})", debug_quote(text()));
    case Kind::DeserializeError:
      return fmt::format("DeserializeError({})",
                         std::get<tessivo::DeserializeError>(payload_).debug_string());
  }
  return {};
}

// Returns the text of the cause beneath this error, or nullopt if none is exposed. The three open
// errors always have one. IoError yields nullopt, as its cause is already part of to_string.
std::optional<std::string> TessivoError::source() const {
  switch (kind_) {
    case Kind::OpenDirectoryError:
      return open_directory_error().to_string();
    case Kind::OpenReadError:
      return open_read_error().to_string();
    case Kind::OpenWriteError:
      return open_write_error().to_string();
    case Kind::AggregationError: {
      const auto& a = std::get<tessivo::AggregationError>(payload_);
      // Of the aggregation errors only a date histogram parse failure has a cause to report; a
      // limit or request error is itself the origin.
      if (a.kind == tessivo::AggregationError::Kind::DateHistogramParseError) return a.text;
      return std::nullopt;
    }
    // With this default a newly added kind reports no source until it gets its own case, and a
    // compiler that checks enum switches may stay silent about it.
    default:
      return std::nullopt;
  }
}

}  // namespace tessivo
