#pragma once
// Discovery methods: each "autoconnect" entry of the configuration names one by its "id".
#include <stop_token>

#include <nlohmann/json.hpp>

#include "config/config_document.hpp"
#include "config/json_utils.hpp"

// Runs one "autoconnect" entry and returns its device collection, or null when it found nothing or
// the entry's "id" names no discovery method. "uart-*" lists the FTDI chips and asks each board for
// its identity; "net-discovery" asks mDNS and clears "$HOSTNAME" and "$IP", setting them when exactly
// one module answered. An entry whose "id" or parameters cannot be read raises ConnectionParamError.
// A stop request ends the method early (within a board's answer time or 50 ms of the mDNS query),
// with null.
nlohmann::json discover_devices(ConfigDocument& config, VariableTable& variables, const nlohmann::json& entry,
                                std::stop_token stop = {});
