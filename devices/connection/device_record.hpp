#pragma once
// Device records and collections. A device record is a device's identity plus "model" and
// "connections"; a device collection maps model names to device records.
#include <nlohmann/json.hpp>

// A copy of the identity in which a "web" member that is not an object holding "fw" becomes
// {"fw": previous value}, so that every component reports its version the same way.
nlohmann::json normalize_device_identity(const nlohmann::json& identity);

// Adds the record to the collection under its "model". A second record of a model already there
// is merged into the first (merge_into: its identity members replace, its connections are
// appended), so that two devices of one model leave two connections of one kind in one record
// and the search refuses to guess which of them the user means.
void add_device_record(nlohmann::json& collection, nlohmann::json record);

// The first description of the record's "connections" that has an "id" equal to `id`; nullptr
// when the record has none (or no "connections" array).
const nlohmann::json* find_record_connection(const nlohmann::json& record, const nlohmann::json& id);
