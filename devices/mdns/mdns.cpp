#include "devices/mdns/mdns.hpp"

#include <iostream>

#include "devices/mdns/mdns_collector.hpp"
#include "devices/mdns/mdns_query_engine.hpp"
#include "devices/mdns/mdns_txt_filter.hpp"

// Each query has its own collector behind its own handler, so queries never share state.
std::vector<MdnsService> mdns_discover(const std::string& service_type, const TxtFilter& filter, int timeout_ms) {
  // A bad pattern fails before anything is sent.
  mdns::MdnsCollector collector(std::cout, service_type, mdns::CompiledTxtFilter(filter));
  mdns::run_query(service_type, timeout_ms, [&collector](const mdns::MdnsEvent& event) { collector.handle(event); });
  return collector.services();
}
