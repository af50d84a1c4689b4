#include "tessivo/schema/value_json.h"

#include <arpa/inet.h>

#include <chrono>

#include <fmt/format.h>

#include "tessivo/schema/json_writer.h"

namespace tessivo {

using pw::json::Value;

std::expected<std::string, std::string> format_rfc3339(DateTime date) {
  using namespace std::chrono;
  // Floor divisions, so that instants before 1970 split correctly.
  int64_t secs = date.nanos / 1'000'000'000;
  int64_t frac = date.nanos % 1'000'000'000;
  if (frac < 0) {
    secs -= 1;
    frac += 1'000'000'000;
  }
  int64_t day_count = secs / 86400;
  int64_t in_day = secs % 86400;
  if (in_day < 0) {
    day_count -= 1;
    in_day += 86400;
  }
  const sys_days day{days{day_count}};
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return std::unexpected("Insufficient or excessive precision in year");
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), in_day / 3600, in_day / 60 % 60, in_day % 60);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::string base64_encode(std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (const size_t rest = b.size() - i; rest > 0) {
    const uint32_t n = (b[i] << 16) | (rest == 2 ? b[i + 1] << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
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
      auto text = format_rfc3339(DateTime{l.i64});
      if (!text) return std::unexpected(text.error());
      return jsonw::string(*text);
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
  return jsonw::null();
}

std::expected<std::string, std::string> owned_value_json_text(const OwnedValue& value) {
  auto j = owned_value_to_json(value);
  if (!j) return std::unexpected(j.error());
  return jsonw::to_text(*j);
}

}  // namespace tessivo
