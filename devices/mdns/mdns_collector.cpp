/*
 * Joins mDNS record events into service instances. handle() passes an event to the handler for its
 * kind, which builds a lower-case key, gets the instance from obtain(), stores what the record
 * says and calls settle(). settle() moves the instance from m_pending to m_kept, drops it, or
 * leaves it waiting and has trim_pending() evict the oldest. Addresses go separately into m_hosts
 * and meet the instances only in services(), so A and AAAA records may come before or after the
 * SRV record that names their host.
 */
#include "devices/mdns/mdns_collector.hpp"

#include <algorithm>
#include <numeric>
#include <ostream>

#include "devices/mdns/mdns_wire_text.hpp"

namespace mdns {
namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string with_trailing_dot(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

// "fe80::1%eth0" and "fe80::1" name the same address.
std::string_view without_scope(std::string_view address) { return address.substr(0, address.find('%')); }

// True when the name is "<instance>.<service type>", compared in lower case.
bool names_instance_of(const std::string& name_key, const std::string& type_key) {
  // The size test demands at least one byte before the dot, so the bare service type is no
  // instance and the index below cannot wrap around. With the type "_x._udp.local." the name
  // "cam._x._udp.local." passes, while "cam_x._udp.local." fails for want of the dot.
  return name_key.size() > type_key.size() + 1 && name_key.ends_with(type_key) &&
         name_key[name_key.size() - type_key.size() - 1] == '.';
}

bool is_ipv6(std::string_view address) { return address.find(':') != std::string_view::npos; }

// What an undecided instance costs, roughly: its texts and a fixed share for the containers.
std::size_t footprint_of(const std::string& sender, const std::string& name, const std::optional<std::string>& host,
                         const std::optional<std::map<std::string, std::string>>& txt) {
  constexpr std::size_t node_cost = 96;
  // Sender and name count twice because the key is held both in m_pending and in m_pending_order.
  // An 11-byte sender, a 20-byte name and a 9-byte host without TXT come to 96 + 62 + 9 = 167.
  std::size_t bytes = node_cost + 2 * (sender.size() + name.size()) + (host ? host->size() : 0);
  if (txt) {
    for (const auto& [key, value] : *txt) bytes += node_cost + key.size() + value.size();
  }
  return bytes;
}

}  // namespace

std::string first_word(std::string_view text) {
  const auto end = std::find_if(text.begin(), text.end(), is_white_space);
  const std::string_view word = text.substr(0, static_cast<std::size_t>(end - text.begin()));
  return std::string(word.substr(0, utf8_cut_length(word, max_kept_text)));
}

MdnsCollector::MdnsCollector(std::ostream& echo, std::string_view service_type, CompiledTxtFilter filter)
    : m_echo(echo), m_type_key(ascii_lower(with_trailing_dot(service_type))), m_filter(std::move(filter)) {}

void MdnsCollector::handle(const MdnsEvent& event) {
  switch (event.kind) {
    case EventKind::ptr:
      on_ptr(event);
      break;
    case EventKind::srv:
      on_srv(event);
      break;
    case EventKind::txt_entry:
      on_txt(event);
      break;
    case EventKind::address:
      on_address(event);
      break;
    default:
      break;
  }
  m_echo << echo_prefix << event.line << std::flush;
}

void MdnsCollector::on_ptr(const MdnsEvent& event) {
  const std::string target = ascii_lower(event.target);
  if (event.section != DnsSection::answer || ascii_lower(event.name) != m_type_key ||
      !names_instance_of(target, m_type_key)) {
    return;
  }
  const Key key{event.sender_address, target};
  if (event.ttl == 0) {
    forget(key);
    return;
  }
  Instance* instance = obtain(key);
  // Only the first PTR answer sets the order, so repeated answers leave an instance's place in
  // services() unchanged. The pre-increment keeps 0 free to mean that none has come.
  if (instance != nullptr && instance->ptr_order == 0) {
    instance->ptr_order = ++m_sequence;
    settle(key);
  }
}

void MdnsCollector::on_srv(const MdnsEvent& event) {
  const Key key{event.sender_address, ascii_lower(event.name)};
  if (!names_instance_of(key.second, m_type_key)) return;
  if (event.ttl == 0) {
    forget(key);
    return;
  }
  if (Instance* instance = obtain(key)) {
    // A later SRV record overwrites the host, even in an instance already kept. on_address()
    // shortens host names the same way, which lets both sides meet under one key in m_hosts.
    instance->host = first_word(event.target);
    settle(key);
  }
}

void MdnsCollector::on_txt(const MdnsEvent& event) {
  if (event.txt_record.empty()) return;  // the record came whole with its first entry
  const Key key{event.sender_address, ascii_lower(event.name)};
  if (!names_instance_of(key.second, m_type_key)) return;
  if (event.ttl == 0) {
    forget(key);
    return;
  }
  Instance* instance = obtain(key);
  if (instance == nullptr) return;
  // A newer TXT record replaces the older; inside one record the first of a repeated key counts.
  std::map<std::string, std::string> entries;
  // The limit counts distinct keys, since try_emplace() adds nothing for a repeated one. "Path=/a
  // b" followed by "path=/c" is stored as path with the value /a; an entry without a value is
  // stored with an empty one.
  for (const TxtEntry& entry : event.txt_record) {
    if (entries.size() >= max_txt_keys) break;
    entries.try_emplace(ascii_lower(first_word(entry.key)), first_word(entry.value.value_or("")));
  }
  instance->txt = std::move(entries);
  settle(key);
}

void MdnsCollector::on_address(const MdnsEvent& event) {
  const Key key{event.sender_address, ascii_lower(first_word(event.name))};
  auto host = m_hosts.find(key);
  if (event.ttl == 0) {
    // A goodbye withdraws this one address; the host's entry stays, even with empty lists, and
    // still counts towards max_hosts.
    if (host != m_hosts.end()) {
      auto& list = event.ipv6 ? host->second.ipv6 : host->second.ipv4;
      std::erase(list, event.address);
    }
    return;
  }
  if (host == m_hosts.end()) {
    if (m_hosts.size() >= max_hosts) return;
    host = m_hosts.emplace(key, HostAddresses{}).first;
  }
  auto& list = event.ipv6 ? host->second.ipv6 : host->second.ipv4;
  if (list.size() < max_host_addresses && std::find(list.begin(), list.end(), event.address) == list.end()) {
    list.push_back(event.address);
  }
}

// The pointer leads into m_kept or m_pending, and settle() may erase or move the instance behind
// it, so callers finish writing through it before they call settle().
MdnsCollector::Instance* MdnsCollector::find(const Key& key) {
  const auto kept = std::find_if(m_kept.begin(), m_kept.end(), [&](const auto& entry) { return entry.first == key; });
  if (kept != m_kept.end()) return &kept->second;
  const auto pending = m_pending.find(key);
  return pending == m_pending.end() ? nullptr : &pending->second;
}

MdnsCollector::Instance* MdnsCollector::obtain(const Key& key) {
  if (Instance* known = find(key)) return known;
  Instance instance;
  // The creation number goes into both the instance and its queue entry. It tells a re-created
  // instance from an earlier one with the same key, whose entry may still be in the queue.
  instance.created = ++m_sequence;
  m_pending_order.emplace_back(instance.created, key);
  return &m_pending.emplace(key, std::move(instance)).first->second;
}

// Leaves the entry in m_pending_order behind; trim_pending() recognises it as stale by the missing
// key or a different creation number.
void MdnsCollector::forget(const Key& key) {
  std::erase_if(m_kept, [&](const auto& entry) { return entry.first == key; });
  if (const auto pending = m_pending.find(key); pending != m_pending.end()) {
    m_pending_bytes -= pending->second.footprint;
    m_pending.erase(pending);
  }
}

void MdnsCollector::settle(const Key& key) {
  const auto kept = std::find_if(m_kept.begin(), m_kept.end(), [&](const auto& entry) { return entry.first == key; });
  if (kept != m_kept.end()) {
    // A kept instance can still be lost: a newer TXT record that fails the filter removes it.
    if (kept->second.txt && !m_filter.passes(*kept->second.txt)) m_kept.erase(kept);
    return;
  }
  const auto pending = m_pending.find(key);
  if (pending == m_pending.end()) return;
  Instance& instance = pending->second;
  if (instance.txt || m_filter.empty()) {
    const bool passes = m_filter.passes(instance.txt.value_or(std::map<std::string, std::string>{}));
    // max_services matters only for an instance that could move now; one that passes but has no
    // PTR answer goes on waiting below.
    if (!passes || (instance.ptr_order != 0 && m_kept.size() >= max_services)) {
      forget(key);
      return;
    }
    if (instance.ptr_order != 0) {
      // Its bytes leave the total before the move, so m_pending_bytes remains the sum of the
      // footprints in m_pending. The map entry is erased last because instance refers into it.
      m_pending_bytes -= instance.footprint;
      instance.footprint = 0;
      m_kept.emplace_back(key, std::move(instance));
      m_pending.erase(pending);
      return;
    }
  }
  const std::size_t footprint = footprint_of(key.first, key.second, instance.host, instance.txt);
  m_pending_bytes = m_pending_bytes - instance.footprint + footprint;
  instance.footprint = footprint;
  trim_pending();
}

void MdnsCollector::trim_pending() {
  // The queue runs from oldest to newest, so eviction follows creation, not last use, and may hit
  // the very instance just settled. Stale entries are popped without freeing anything, and the
  // loop goes on until both limits hold.
  while (!m_pending_order.empty() && (m_pending.size() > max_pending || m_pending_bytes > max_pending_bytes)) {
    const auto [created, key] = m_pending_order.front();
    m_pending_order.pop_front();
    const auto pending = m_pending.find(key);
    // If a key was created as 5, forgotten and created again as 9, its entry for 5 must not evict
    // the newer instance.
    if (pending != m_pending.end() && pending->second.created == created) {
      m_pending_bytes -= pending->second.footprint;
      m_pending.erase(pending);
    }
  }
  // Entries of instances decided meanwhile are stale; drop them before they outgrow the pending.
  if (m_pending_order.size() > 4 * max_pending) {
    std::erase_if(m_pending_order, [&](const auto& entry) {
      const auto pending = m_pending.find(entry.second);
      return pending == m_pending.end() || pending->second.created != entry.first;
    });
  }
}

const MdnsCollector::HostAddresses* MdnsCollector::addresses(const std::string& sender,
                                                             const std::string& host_key) const {
  const auto found = m_hosts.find({sender, host_key});
  return found == m_hosts.end() ? nullptr : &found->second;
}

// Two senders are one host when each one's own address records for the host name the other.
bool MdnsCollector::same_host(const Key& a, const Instance& first, const Key& b, const Instance& second) const {
  if (a.second != b.second || a.first == b.first || !first.host || !second.host) return false;
  const std::string host_key = ascii_lower(*first.host);
  if (host_key != ascii_lower(*second.host)) return false;
  // The scope is cut from the other sender's address because the text of an address record carries
  // none.
  const auto names = [&](const std::string& sender, const std::string& address) {
    const HostAddresses* known = addresses(sender, host_key);
    if (known == nullptr) return false;
    const auto& list = is_ipv6(address) ? known->ipv6 : known->ipv4;
    return std::any_of(list.begin(), list.end(), [&](const std::string& a) { return a == without_scope(address); });
  };
  return names(a.first, b.first) && names(b.first, a.first);
}

std::vector<MdnsService> MdnsCollector::services() const {
  std::vector<const std::pair<Key, Instance>*> listed;
  for (const auto& entry : m_kept) {
    if (!entry.second.host || *entry.second.host != ".") listed.push_back(&entry);
  }
  // m_kept is in the order of decisions, not of PTR answers: an instance whose TXT record came
  // late is stored behind one announced after it.
  std::sort(listed.begin(), listed.end(),
            [](const auto* a, const auto* b) { return a->second.ptr_order < b->second.ptr_order; });
  // Each entry joins the group of the first earlier entry that is the same host.
  std::vector<std::size_t> group(listed.size());
  std::iota(group.begin(), group.end(), std::size_t{0});
  for (std::size_t i = 0; i < listed.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Only group leaders, entries with group[j] == j, are compared, so a group value names its
      // leader directly and no chain has to be followed.
      if (group[j] == j && same_host(listed[j]->first, listed[j]->second, listed[i]->first, listed[i]->second)) {
        group[i] = j;
        break;
      }
    }
  }
  std::vector<MdnsService> out;
  for (std::size_t leader = 0; leader < listed.size(); ++leader) {
    if (group[leader] != leader) continue;
    const std::pair<Key, Instance>* source = listed[leader];
    std::string ipv4;
    // Members never come before their leader, so the search starts there. The first IPv4 sender
    // also becomes the source, so host and TXT come from the responder whose address is reported.
    for (std::size_t i = leader; i < listed.size() && ipv4.empty(); ++i) {
      if (group[i] == leader && !is_ipv6(listed[i]->first.first)) {
        source = listed[i];
        ipv4 = listed[i]->first.first;
      }
    }
    // With no IPv4 sender in the group, the first member that gave an A record for its host
    // supplies the address; source stays the leader.
    for (std::size_t i = leader; i < listed.size() && ipv4.empty(); ++i) {
      const auto& [key, instance] = *listed[i];
      if (group[i] != leader || !instance.host) continue;
      const HostAddresses* known = addresses(key.first, ascii_lower(*instance.host));
      if (known != nullptr && !known->ipv4.empty()) ipv4 = known->ipv4.front();
    }
    MdnsService service;
    service.address = ipv4.empty() ? source->first.first : ipv4;
    service.ipv6_only = ipv4.empty();
    service.host = source->second.host.value_or("");
    service.txt = source->second.txt.value_or(std::map<std::string, std::string>{});
    out.push_back(std::move(service));
  }
  return out;
}

}  // namespace mdns
