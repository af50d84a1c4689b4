/*
 * Converts typed field values to JSON text and holds the text codecs for byte strings and IP
 * addresses. owned_value_json_text builds a JSON tree through owned_value_to_json, which calls
 * itself for array elements and object members, and then prints that tree. Errors travel back as
 * std::expected, so a failure deep inside a nested value ends the whole conversion. The parsing
 * functions work in the other direction and return nullopt for text they reject.
 */
#include "tessivo/schema/value_json.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "tessivo/schema/json_writer.h"

namespace tessivo {

using pw::json::Value;

std::string base64_encode(std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (const size_t rest = b.size() - i; rest > 0) {
    // A single byte 0x4D gives n = 0x4D0000, whose top sextets are 19 and 16, so the text is TQ==.
    // The second byte is read only when it exists.
    const uint32_t n = (b[i] << 16) | (rest == 2 ? b[i + 1] << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts only in the last group, and a = in third place only with another in fourth. A
    // = anywhere else reaches sextet, which returns -1 and rejects the text.
    const size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int v = k >= 4 - pad ? 0 : sextet(text[i + k]);
      if (v < 0) return std::nullopt;
      n = (n << 6) | static_cast<uint32_t>(v);
    }
    // TR== gives n = 0x4D1000 and the same byte 0x4D as TQ==, so the check on the low bits below
    // refuses it.
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    // Bits below the last whole byte must be zero, so that every byte
    // string has exactly one text.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
  }
  return out;
}

std::optional<Ipv6Addr> parse_ip_addr(std::string_view text) {
  const std::string s(text);  // inet_pton reads a terminated string
  Ipv6Addr ip{};
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  uint8_t v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) != 1) return std::nullopt;
  ip[10] = ip[11] = 0xFF;
  std::copy(v4, v4 + 4, ip.begin() + 12);
  return ip;
}

std::string ip_addr_text(const Ipv6Addr& ip) {
  bool mapped = ip[10] == 0xFF && ip[11] == 0xFF;
  for (int i = 0; i < 10; ++i) mapped = mapped && ip[static_cast<size_t>(i)] == 0;
  if (mapped) return fmt::format("{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

std::expected<Value, std::string> owned_value_to_json(const OwnedValue& v) {
  using K = OwnedValue::Kind;
  // leaf() is called only on leaf shapes; arrays and objects get an empty leaf that their cases
  // never read.
  const ReferenceValueLeaf l = v.shape() == ValueShape::Leaf ? v.leaf() : ReferenceValueLeaf{};
  switch (v.kind()) {
    case K::Null:
      return jsonw::null();
    case K::Str:
      return jsonw::string(l.text);
    case K::PreTokStr:
      return l.pre_tok->to_json();
    case K::U64:
      return jsonw::u64(l.u64);
    case K::I64:
      return jsonw::i64(l.i64);
    case K::F64:
      return jsonw::f64(l.f64);
    case K::Bool:
      return jsonw::boolean(l.boolean);
    case K::Date: {
      // Dates use the same i64 slot as K::I64, counted in nanoseconds.
      return jsonw::string(DateTime::from_timestamp_nanos(l.i64).debug_string());
    }
    case K::Facet:
      return jsonw::string(Facet::from_encoded(std::string(l.text)).to_path_string());
    case K::Bytes:
      return jsonw::string(base64_encode(l.bytes));
    case K::IpAddr:
      return jsonw::string(ip_addr_text(l.ip));
    case K::Array: {
      Value out = jsonw::array();
      for (const auto& e : v.elements()) {
        auto j = owned_value_to_json(e);
        if (!j) return j;
        out.items.push_back(std::move(*j));
      }
      return out;
    }
    case K::Object: {
      Value out = jsonw::object();
      for (const auto& [k, e] : v.members()) {
        auto j = owned_value_to_json(e);
        if (!j) return j;
        jsonw::add(out, k, std::move(*j));
      }
      return out;
    }
  }
  // Reached only if kind() matches no case above, since each case returns.
  return jsonw::null();
}

std::expected<std::string, std::string> owned_value_json_text(const OwnedValue& value) {
  auto j = owned_value_to_json(value);
  if (!j) return std::unexpected(j.error());
  return jsonw::to_text(*j);
}

}  // namespace tessivo
