#pragma once
// DNS messages built byte by byte for the mDNS tests: well-formed answers like a responder's and
// the hostile ones that a stranger on the network can send.
#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace mdns_test {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

inline void put32(Bytes& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value >> 16));
  put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Dotted text as uncompressed labels ("a.b." -> 1 'a' 1 'b' 0).
inline Bytes labels(const std::string& dotted) {
  Bytes out;
  std::string label;
  for (char c : dotted) {
    if (c == '.') {
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      label.clear();
    } else {
      label += c;
    }
  }
  if (!label.empty()) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

inline Bytes pointer(std::uint16_t offset) {
  return {static_cast<std::uint8_t>(0xC0 | (offset >> 8)), static_cast<std::uint8_t>(offset & 0xFF)};
}

// A response header: identifier 0, flags 0x8400 (answer, authoritative).
inline Bytes header(std::uint16_t questions, std::uint16_t answers, std::uint16_t authorities,
                    std::uint16_t additionals) {
  Bytes out;
  put16(out, 0);
  put16(out, 0x8400);
  put16(out, questions);
  put16(out, answers);
  put16(out, authorities);
  put16(out, additionals);
  return out;
}

inline Bytes record(const Bytes& name, std::uint16_t type, std::uint16_t rclass, std::uint32_t ttl, const Bytes& data) {
  Bytes out = name;
  put16(out, type);
  put16(out, rclass);
  put32(out, ttl);
  put16(out, static_cast<std::uint16_t>(data.size()));
  append(out, data);
  return out;
}

inline Bytes txt_data(std::initializer_list<std::string> strings) {
  Bytes out;
  for (const auto& s : strings) {
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

inline Bytes srv_data(std::uint16_t priority, std::uint16_t weight, std::uint16_t port, const Bytes& target) {
  Bytes out;
  put16(out, priority);
  put16(out, weight);
  put16(out, port);
  append(out, target);
  return out;
}

inline constexpr const char* service_type = "_netaudio-cmc._udp.local.";

// What one device sends back: PTR in the answer section, then SRV, TXT and A as additional records.
// With `ttl_zero` every record has TTL 0: the device's goodbye.
inline Bytes device_answer(const std::string& instance, const std::string& host, std::initializer_list<std::string> txt,
                           bool ttl_zero = false) {
  const auto ttl = [&](std::uint32_t normal) { return ttl_zero ? 0u : normal; };
  Bytes out = header(0, 1, 0, 3);
  const std::string instance_name = instance + "." + service_type;
  append(out, record(labels(service_type), 12, 1, ttl(4500), labels(instance_name)));
  append(out, record(labels(instance_name), 33, 0x8001, ttl(120), srv_data(0, 0, 4440, labels(host))));
  append(out, record(labels(instance_name), 16, 0x8001, ttl(4500), txt_data(txt)));
  append(out, record(labels(host), 1, 0x8001, ttl(120), Bytes{10, 213, 7, 1}));
  return out;
}

// SRV and TXT records of an instance without its PTR answer, as a stranger would send them.
inline Bytes srv_and_txt_only(const std::string& instance, const std::string& host, std::initializer_list<std::string> txt) {
  Bytes out = header(0, 0, 0, 2);
  const std::string instance_name = instance + "." + service_type;
  append(out, record(labels(instance_name), 33, 0x8001, 120, srv_data(0, 0, 4440, labels(host))));
  append(out, record(labels(instance_name), 16, 0x8001, 4500, txt_data(txt)));
  return out;
}

// Single records of an instance of the service type, for messages put together by hand.
inline std::string instance_name(const std::string& instance) { return instance + "." + service_type; }
inline Bytes ptr_record(const std::string& instance, const std::string& owner = service_type) {
  return record(labels(owner), 12, 1, 4500, labels(instance_name(instance)));
}
// An SRV record; the host "." is the root name, a single zero byte.
inline Bytes srv_record(const std::string& instance, const std::string& host) {
  return record(labels(instance_name(instance)), 33, 0x8001, 120, srv_data(0, 0, 4440, host == "." ? Bytes{0} : labels(host)));
}
inline Bytes txt_record(const std::string& instance, std::initializer_list<std::string> txt) {
  return record(labels(instance_name(instance)), 16, 0x8001, 4500, txt_data(txt));
}
inline Bytes a_record(const std::string& host, const std::string& address) {
  Bytes data(4);
  inet_pton(AF_INET, address.c_str(), data.data());
  return record(labels(host), 1, 0x8001, 120, data);
}
inline Bytes aaaa_record(const std::string& host, const std::string& address) {
  Bytes data(16);
  inet_pton(AF_INET6, address.c_str(), data.data());
  return record(labels(host), 28, 0x8001, 120, data);
}

// A response with these records in its answer and additional sections.
inline Bytes response(const std::vector<Bytes>& answers, const std::vector<Bytes>& additionals = {}) {
  Bytes out = header(0, static_cast<std::uint16_t>(answers.size()), 0, static_cast<std::uint16_t>(additionals.size()));
  for (const auto& r : answers) append(out, r);
  for (const auto& r : additionals) append(out, r);
  return out;
}

// The message with its QR bit cleared: a query (carrying known answers) instead of a response.
inline Bytes as_query(Bytes message) {
  message[2] &= 0x7F;
  return message;
}

}  // namespace mdns_test
